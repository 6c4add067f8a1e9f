// The reconnect: lookups on a virtual clock, and the probe walk through a
// scripted USB tree.

#include "isp_fixture.h"

namespace padflash::testing {
namespace {

using fakes::FakeHid;
using fakes::FakePort;
using fakes::FakeUsbHub;
using fakes::FakeUsbHubNode;

// Builds a port with the fake's default fields; the walk tables below expect a port built this way
// to be probed as a device.
FakePort device() { return FakePort{}; }

// Sets only the connection status. The walk tables show that ports with status 0 or 2 are skipped
// and get no probe.
FakePort withStatus(std::uint32_t status) {
    FakePort p;
    p.connectionStatus = status;
    return p;
}

// Marks the port as leading to a hub named name. The walk descends into that hub, and the hub's
// own port gets no probe. The walk still descends when status is 0, as HubFlagSetButNotConnected
// shows, so descent follows the hub flag rather than the status.
FakePort hubPort(std::u16string name, std::uint32_t status = 1) {
    FakePort p;
    p.deviceIsHub = true;
    p.hubName = std::move(name);
    p.connectionStatus = status;
    return p;
}

// Ports are numbered from 1 in probes, so ports[0] is reported as port 1.
FakeUsbHubNode hubWith(std::vector<FakePort> ports) {
    FakeUsbHubNode h;
    h.ports = std::move(ports);
    return h;
}

// "\\.\NAME:port" for each probe, in order.
std::vector<std::string> probedPorts(const FakeUsbHub& hub) {
    std::vector<std::string> out;
    // p.hub already carries the "\\.\" prefix, so these strings compare directly with at().
    // Non-ASCII names arrive here already narrowed to '?'.
    for (const auto& p : hub.probes()) out.push_back(p.hub + ":" + std::to_string(p.port));
    return out;
}

// The C++ literal "\\\\.\\" is the four characters \\.\, so at("R0", 3) yields \\.\R0:3.
std::string at(const std::string& hubName, int port) { return "\\\\.\\" + hubName + ":" + std::to_string(port); }

class Reconnect : public IspFixture {
protected:
    // One controller, a root hub with one device on port 1.
    void simpleTree() {
        // Index n is the controller opened as \\.\HCDn. Going by the walk table, the first flag
        // lets it open, the string names its root hub, and the last flag lets that name be read.
        hub.controllers[0] = {true, u"ROOT0", true};
        hub.hubs[u"ROOT0"] = hubWith({device()});
    }
};

TEST_F(Reconnect, DevicePresentAtOnceNeedsNoProbeAndNoPause) {
    simpleTree();
    addIspDevice();
    // The first lookup finds the device, so the reconnect returns before any controller is opened,
    // any probe is sent or any pause is taken.
    EXPECT_EQ(isp->USBReconnect(), 0);
    EXPECT_TRUE(hub.probes().empty());
    EXPECT_TRUE(hub.pauses().empty());
    EXPECT_EQ(hub.calls(FakeUsbHub::Op::Open), 0);
    EXPECT_EQ(hid.calls(FakeHid::Op::OpenDeviceList), 1);
    expectNothingOpen();
}

TEST_F(Reconnect, DeviceNeverComingUpWaitsThirtyOneSeconds) {
    simpleTree();
    int lookupsAtProbe = -1;
    hub.onProbe = [&](const auto&) { lookupsAtProbe = hid.calls(FakeHid::Op::OpenDeviceList); };

    // Return value 1 means the device was never found.
    EXPECT_EQ(isp->USBReconnect(), 1);
    // There are 31 pauses of 1000 ms each on the virtual clock, so nowMs() ends at 31000.
    EXPECT_EQ(hub.pauses(), std::vector<std::uint32_t>(31, 1000));
    EXPECT_EQ(hub.nowMs(), 31000u);
    // The count is 32 because there is one lookup before the probe and one after each of the 31
    // pauses.
    EXPECT_EQ(hid.calls(FakeHid::Op::OpenDeviceList), 32);
    EXPECT_EQ(hub.probes().size(), 1u);
    EXPECT_EQ(lookupsAtProbe, 1); // probed once, right after the first lookup
    expectNothingOpen();
}

// The device comes up past the cap of 20 interfaces: the reconnect says so
// once and ends, instead of waiting out its 31 seconds for nothing.
TEST_F(Reconnect, DeviceUpPastTheCapEndsTheWaitWithTheMessage) {
    simpleTree();
    // These 20 HID devices with empty caps fill the cap. The ISP device added on the probe
    // therefore becomes the 21st and lies past it.
    for (int i = 0; i < 20; ++i) {
        fakes::FakeHidDevice d;
        d.path = "o" + std::to_string(i);
        d.caps = {};
        hid.devices.push_back(d);
    }
    // The device appears only once the probe runs, so the first lookup misses it and the lookup
    // after the first pause sees it past the cap. The expected pause list therefore holds a single
    // entry.
    hub.onProbe = [&](const auto&) { addIspDevice(); };

    EXPECT_EQ(isp->USBReconnect(), 1);
    EXPECT_EQ(hub.pauses(), std::vector<std::uint32_t>{1000});
    ASSERT_EQ(output.messages.size(), 1u);
    // rfind(prefix, 0) == 0 is a starts-with check.
    EXPECT_EQ(output.messages[0].rfind(isp::MsgIspBeyondCapPrefix, 0), 0u) << output.messages[0];
    expectNothingOpen();
}

// The device appears during pause k: found by the lookup right after it.
class ReconnectAppearsTable : public Reconnect, public ::testing::WithParamInterface<int> {};

TEST_P(ReconnectAppearsTable, FoundAfterThePauseItAppearedIn) {
    const int k = GetParam();
    simpleTree();
    // The device is added during the k-th pause. The lookup after that pause finds it, so there
    // are k pauses and k + 1 lookups; for k = 5 that is 5 pauses and 6 lookups. With k = 31 the
    // device is caught by the last lookup of the wait and the result is still 0.
    hub.onPause(k, [this] { addIspDevice(); });
    EXPECT_EQ(isp->USBReconnect(), 0);
    EXPECT_EQ(hub.pauses().size(), static_cast<std::size_t>(k));
    EXPECT_EQ(hid.calls(FakeHid::Op::OpenDeviceList), k + 1);
    EXPECT_EQ(hub.probes().size(), 1u);
    expectNothingOpen();
}

// 5: it came up between the fourth and the fifth pause.
INSTANTIATE_TEST_SUITE_P(Pauses, ReconnectAppearsTable, ::testing::Values(1, 5, 31));

TEST_F(Reconnect, AHandleOpenAtEntryIsClosedAndCountsAsPresent) {
    addIspDevice();
    // find() leaves a HID handle open, which is the state this test enters the reconnect with.
    ASSERT_TRUE(isp->session().find());
    const int listsBefore = hid.calls(FakeHid::Op::OpenDeviceList);
    EXPECT_EQ(isp->USBReconnect(), 0);
    // The list count is unchanged, so the open handle alone counted as present and no new lookup
    // was made.
    EXPECT_EQ(hid.calls(FakeHid::Op::OpenDeviceList), listsBefore);
    expectNothingOpen();
}

TEST_F(Reconnect, NoControllerStillWaits) {
    // No controllers are configured, so every open fails and nothing can be probed. The full wait
    // still runs.
    EXPECT_EQ(isp->USBReconnect(), 1);
    EXPECT_TRUE(hub.probes().empty());
    EXPECT_EQ(hub.pauses().size(), 31u);
    std::vector<std::string> opens;
    for (const auto& line : hub.log())
        if (line.starts_with("open")) opens.push_back(line);
    std::vector<std::string> expected;
    // Opens are attempted for HCD0 through HCD9, which is ten attempts, in ascending order.
    for (int n = 0; n <= 9; ++n) expected.push_back("open \\\\.\\HCD" + std::to_string(n));
    EXPECT_EQ(opens, expected);
}

TEST_F(Reconnect, ProbeRequestBytes) {
    hub.controllers[0] = {true, u"ROOT0", true};
    // Ports 1 and 2 are disconnected, so the only probe goes to port 3, and the request's
    // ConnectionIndex is 3.
    hub.hubs[u"ROOT0"] = hubWith({withStatus(0), withStatus(0), device()});
    isp->session().probeUsbTree();
    ASSERT_EQ(hub.probes().size(), 1u);
    const auto& probe = hub.probes()[0];
    // The 267 bytes are 12 bytes before a 255-byte buffer, and that buffer size matches wLength.
    EXPECT_EQ(probe.size, 267u);
    // The array is value-initialised, so every byte not set below, including bytes 1 to 5, must be
    // zero in the request.
    std::array<std::uint8_t, 267> expected{};
    expected[0] = 3; // ConnectionIndex
    expected[6] = 0xFE;
    expected[7] = 0x03; // wValue: string descriptor 0xFE
    expected[8] = 0x65;
    expected[9] = 0x58; // wIndex: language 0x5865
    expected[10] = 0xFF;
    expected[11] = 0x00; // wLength 255
    EXPECT_EQ(probe.request, expected);
}

// R0 port 2 leads to H1, whose port 2 leads to H2. The walk finishes each hub below before
// returning to its parent's next port, so the order is R0:1, H1:1, H2:1, H1:3, R0:3, then R2:1.
// Controller 1 does not exist and is passed over.
TEST_F(Reconnect, WalkIsDepthFirst) {
    hub.controllers[0] = {true, u"R0", true};
    hub.controllers[2] = {true, u"R2", true};
    hub.hubs[u"R0"] = hubWith({device(), hubPort(u"H1"), device()});
    hub.hubs[u"H1"] = hubWith({device(), hubPort(u"H2"), device()});
    hub.hubs[u"H2"] = hubWith({device()});
    hub.hubs[u"R2"] = hubWith({device()});
    isp->session().probeUsbTree();
    EXPECT_EQ(probedPorts(hub),
              (std::vector<std::string>{at("R0", 1), at("H1", 1), at("H2", 1), at("H1", 3), at("R0", 3), at("R2", 1)}));
    expectNothingOpen();
}

// name labels the case and its test; setup scripts the fake tree; probes is the exact ordered list
// of "\\.\NAME:port" strings expected.
struct WalkCase {
    const char* name;
    std::function<void(FakeUsbHub&)> setup;
    std::vector<std::string> probes;
};
// This lets gtest print the case name, instead of raw bytes, when a parameter appears in failure
// output.
void PrintTo(const WalkCase& c, std::ostream* os) { *os << c.name; }

class WalkTable : public Reconnect, public ::testing::WithParamInterface<WalkCase> {};

TEST_P(WalkTable, ProbesExactlyTheseDevices) {
    GetParam().setup(hub);
    isp->session().probeUsbTree();
    EXPECT_EQ(probedPorts(hub), GetParam().probes);
    // Besides the probes, every handle the walk opened must be closed, and none may be closed
    // wrongly.
    EXPECT_EQ(hub.openHandles(), 0u);
    EXPECT_EQ(hub.badCloses(), 0);
}

std::vector<WalkCase> walkCases() {
    return {
        {"Controller3FailsController4Works",
         [](FakeUsbHub& h) {
             // Controllers 0 to 2 are absent and controller 3 fails to open. The search still
             // reaches controller 4, so a failed controller does not end it.
             h.controllers[3] = {false, u"R3", true};
             h.controllers[4] = {true, u"R4", true};
             h.hubs[u"R3"] = hubWith({device()});
             h.hubs[u"R4"] = hubWith({device()});
         },
         {at("R4", 1)}},
        {"HubFlagSetButNotConnected",
         [](FakeUsbHub& h) {
             h.controllers[0] = {true, u"R0", true};
             h.hubs[u"R0"] = hubWith({hubPort(u"H1", 0)});
             h.hubs[u"H1"] = hubWith({device()});
         },
         {at("H1", 1)}},
        {"ConnectedHubGetsNoProbeItself",
         [](FakeUsbHub& h) {
             h.controllers[0] = {true, u"R0", true};
             h.hubs[u"R0"] = hubWith({hubPort(u"H1")});
             h.hubs[u"H1"] = hubWith({device(), device()});
         },
         {at("H1", 1), at("H1", 2)}},
        {"HubWithNoPorts",
         [](FakeUsbHub& h) {
             h.controllers[0] = {true, u"R0", true};
             h.hubs[u"R0"] = hubWith({hubPort(u"H1"), device()});
             h.hubs[u"H1"] = hubWith({});
         },
         {at("R0", 2)}},
        {"DisconnectedPortsAreSkipped",
         [](FakeUsbHub& h) {
             h.controllers[0] = {true, u"R0", true};
             h.hubs[u"R0"] = hubWith({withStatus(0), device(), withStatus(2)});
         },
         {at("R0", 2)}},
        {"RootHubNameUnreadable",
         [](FakeUsbHub& h) {
             // An unreadable root hub name loses only that controller.
             h.controllers[0] = {true, u"R0", false};
             h.controllers[1] = {true, u"R1", true};
             h.hubs[u"R0"] = hubWith({device()});
             h.hubs[u"R1"] = hubWith({device()});
         },
         {at("R1", 1)}},
        {"SecondRootHubNameStepFails",
         [](FakeUsbHub& h) {
             h.controllers[0] = {true, u"R0", true};
             h.controllers[1] = {true, u"R1", true};
             h.hubs[u"R0"] = hubWith({device()});
             h.hubs[u"R1"] = hubWith({device()});
             // Failing the second GetRootHubName call still loses controller 0, not controller 1.
             // So reading one root hub name takes at least two calls.
             h.failCall(FakeUsbHub::Op::GetRootHubName, 2);
         },
         {at("R1", 1)}},
        {"HubThatCannotBeOpened",
         [](FakeUsbHub& h) {
             h.controllers[0] = {true, u"R0", true};
             h.hubs[u"R0"] = hubWith({hubPort(u"H1"), device()});
             h.hubs[u"H1"] = hubWith({device()});
             // A hub that cannot be opened drops only its own subtree; R0's next port is still
             // probed.
             h.hubs[u"H1"].openable = false;
         },
         {at("R0", 2)}},
        {"NodeInformationUnreadable",
         [](FakeUsbHub& h) {
             h.controllers[0] = {true, u"R0", true};
             h.hubs[u"R0"] = hubWith({hubPort(u"H1"), device()});
             h.hubs[u"H1"] = hubWith({device()});
             h.hubs[u"H1"].nodeInformationReadable = false;
         },
         {at("R0", 2)}},
        {"ConnectionInformationOfOnePortFails",
         [](FakeUsbHub& h) {
             h.controllers[0] = {true, u"R0", true};
             h.hubs[u"R0"] = hubWith({device(), device()});
             // Only port 1's connection information fails, so that port alone is skipped.
             h.hubs[u"R0"].ports[0].connectionInfoReadable = false;
         },
         {at("R0", 2)}},
        {"HubNameUnreadable",
         [](FakeUsbHub& h) {
             h.controllers[0] = {true, u"R0", true};
             h.hubs[u"R0"] = hubWith({hubPort(u"H1"), device()});
             // Without the hub's name the walk cannot descend into it, and the port gets no probe
             // either.
             h.hubs[u"R0"].ports[0].nameReadable = false;
             h.hubs[u"H1"] = hubWith({device()});
         },
         {at("R0", 2)}},
        {"HubWithEmptyName",
         [](FakeUsbHub& h) {
             h.controllers[0] = {true, u"R0", true};
             // H1 is never scripted: an empty name is not descended into, and the walk moves on.
             h.hubs[u"R0"] = hubWith({hubPort(u""), device()});
         },
         {at("R0", 2)}},
        {"FailedProbeDoesNotStopTheWalk",
         [](FakeUsbHub& h) {
             h.controllers[0] = {true, u"R0", true};
             h.hubs[u"R0"] = hubWith({device(), device()});
             // The first probe fails yet is still recorded, and the walk goes on to port 2.
             h.failCall(FakeUsbHub::Op::GetDescriptorFromNodeConnection, 1);
         },
         {at("R0", 1), at("R0", 2)}},
        {"NonAsciiNameBecomesQuestionMarks",
         [](FakeUsbHub& h) {
             h.controllers[0] = {true, u"R\u00e9", true};
             h.hubs[u"R\u00e9"] = hubWith({device()});
         },
         {at("R?", 1)}},
        {"HubThatNamesItselfEndsTheDescent",
         [](FakeUsbHub& h) {
             h.controllers[0] = {true, u"LOOP", true};
             // The child hub has the same name as the hub being walked, so it is not entered
             // again. This stops the walk from recursing without end, and since the only port is a
             // hub port, nothing is probed.
             h.hubs[u"LOOP"] = hubWith({hubPort(u"LOOP")});
         },
         {}},
    };
}

// Each instance takes its test name from the case name.
INSTANTIATE_TEST_SUITE_P(Cases, WalkTable, ::testing::ValuesIn(walkCases()),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(Reconnect, ControllersAndHubsAreClosedInNestingOrder) {
    hub.controllers[0] = {true, u"R0", true};
    hub.hubs[u"R0"] = hubWith({hubPort(u"H1")});
    hub.hubs[u"H1"] = hubWith({device()});
    isp->session().probeUsbTree();
    std::vector<std::string> lifecycle;
    for (const auto& line : hub.log())
        if (line.starts_with("open") || line.starts_with("close") || line.starts_with("probe"))
            lifecycle.push_back(line);
    const std::vector<std::string> expectedHead = {"open \\\\.\\HCD0",  "open \\\\.\\R0",  "open \\\\.\\H1",
                                                   "probe \\\\.\\H1:1", "close \\\\.\\H1", "close \\\\.\\R0",
                                                   "close \\\\.\\HCD0"};
    // Only the leading lifecycle lines are compared, so the log may go on past them. Hubs close in
    // the reverse order they were opened, innermost first.
    ASSERT_GE(lifecycle.size(), expectedHead.size());
    EXPECT_EQ(std::vector<std::string>(lifecycle.begin(), lifecycle.begin() + expectedHead.size()), expectedHead);
}

// The probe to one port walks down to it through the hubs on its way and
// sends the request there alone: "1-2.3" is port 3 of the hub on port 2 of
// controller 0's root hub.
TEST_F(Reconnect, ProbeToOnePortReachesThatDeviceAlone) {
    hub.controllers[0] = {true, u"ROOT0", true};
    hub.controllers[1] = {true, u"ROOT1", true};
    hub.hubs[u"ROOT0"] = hubWith({device(), hubPort(u"HUB2")});
    hub.hubs[u"HUB2"] = hubWith({device(), device(), device(), hubPort(u"HUB24")});
    hub.hubs[u"HUB24"] = hubWith({device()});
    hub.hubs[u"ROOT1"] = hubWith({device()});

    struct Case {
        const char* port;
        bool reached;
        std::vector<std::string> probed;
    };
    // The port syntax is bus-port.port…, with bus 1 being controller 0. Malformed strings are
    // refused without any probe: bus 0, an empty port, a non-number and an empty segment all fail.
    const Case cases[] = {
        {"1-2.3", true, {at("HUB2", 3)}},
        {"1-1", true, {at("ROOT0", 1)}},
        {"1-2.4.1", true, {at("HUB24", 1)}},
        {"2-1", true, {at("ROOT1", 1)}},
        {"1-2", false, {}},   // a hub gets no probe
        {"1-2.9", false, {}}, // no such port
        {"1-3.1", false, {}}, // no hub on the way
        {"3-1", false, {}},   // no such controller
        {"0-1", false, {}},
        {"1-", false, {}},
        {"x-1", false, {}},
        {"1-1..2", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.port);
        // Probes accumulate across cases, so only the probes added by this case are compared.
        const auto before = hub.probes().size();
        EXPECT_EQ(isp->session().probeUsbPort(c.port), c.reached);
        std::vector<std::string> probed;
        for (std::size_t i = before; i < hub.probes().size(); ++i)
            probed.push_back(hub.probes()[i].hub + ":" + std::to_string(hub.probes()[i].port));
        EXPECT_EQ(probed, c.probed);
        EXPECT_EQ(hub.openHandles(), 0u);
    }
    // Probing a single port never pauses.
    EXPECT_EQ(hub.calls(FakeUsbHub::Op::Sleep), 0);
}

// A controller without an HCD link is walked when the system lists it by its
// class, each controller once (one listed both ways is told by its root
// hub), after the named ones; ports count it from bus 11.
TEST_F(Reconnect, ClassListedControllersAreWalkedOnceAfterTheNamedOnes) {
    hub.controllers[0] = {true, u"ROOT0", true};
    hub.classListed["\\\\?\\pci#b"] = {true, u"ROOTB", true};
    // This path reaches the same root hub as HCD0, so it is not walked a second time.
    hub.classListed["\\\\?\\pci#a"] = {true, u"ROOT0", true}; // HCD0 again
    // This controller cannot be opened, so it contributes nothing.
    hub.classListed["\\\\?\\pci#c"] = {false, u"ROOTC", true};
    hub.hubs[u"ROOT0"] = hubWith({device()});
    hub.hubs[u"ROOTB"] = hubWith({withStatus(0), device()});
    isp->session().probeUsbTree();
    EXPECT_EQ(probedPorts(hub), (std::vector<std::string>{at("ROOT0", 1), at("ROOTB", 2)}));
    EXPECT_EQ(hub.openHandles(), 0u);

    const auto before = hub.probes().size();
    // Bus 11 is the controller listed only by class, and port 2 of its root hub holds the device.
    EXPECT_TRUE(isp->session().probeUsbPort("11-2"));
    ASSERT_EQ(hub.probes().size(), before + 1);
    EXPECT_EQ(hub.probes().back().hub + ":" + std::to_string(hub.probes().back().port), at("ROOTB", 2));
    EXPECT_FALSE(isp->session().probeUsbPort("12-1")); // only one controller without a link
    EXPECT_EQ(hub.openHandles(), 0u);
}

// Without any host controller the reconnect says so (no pad was asked to
// switch), and still waits for one that switches by itself.
TEST_F(Reconnect, NoControllerIsSaid) {
    std::vector<std::string> lines;
    // A module built here takes a line sink, so the text it writes can be inspected.
    isp::IspModule module(hid, hub, output, [&](const std::string& line) { lines.push_back(line); });
    EXPECT_EQ(module.USBReconnect(), 1);
    EXPECT_EQ(hub.pauses().size(), 31u);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.front().find("no USB host controller could be opened, so no pad was asked to enter ISP mode"),
              std::string::npos)
        << lines.front();

    // One that opens, even with nothing behind it, is no such failure.
    lines.clear();
    // HCD3 opens with an empty root hub. Nothing is found, so the result stays 1, but the
    // no-controller message must not appear.
    hub.controllers[3] = {true, u"ROOT3", true};
    hub.hubs[u"ROOT3"] = hubWith({});
    EXPECT_EQ(module.USBReconnect(), 1);
    for (const auto& line : lines) EXPECT_EQ(line.find("host controller"), std::string::npos) << line;
}

} // namespace
} // namespace padflash::testing
