// The HID device controller on the fake device set: what a pass raises and
// in which order, what the list keeps, enumeration and check-out.
#include "hid_controller.h"

#include "fake_hid.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace padflash::core {
namespace {

using fakes::FakeHid;
using fakes::FakeHidDevice;

// Builds a fake device that is not in loader mode, with version word 0x0100; a test that needs
// another vendor or product passes it, as the caps test does for its ISP device.
FakeHidDevice device(const std::string& path, std::uint16_t vendor = 0x11C0, std::uint16_t product = 0x4650) {
    FakeHidDevice d;
    d.path = path;
    d.attributes = {vendor, product, 0x0100};
    d.loader = false;
    return d;
}

// Each handler appends a tagged line ("arrival <path>", "unplug <path>", "change") to one shared
// log, so a test can check both which events a pass raised and their order; diagnostics go to a
// log of their own.
class ControllerTest : public ::testing::Test {
protected:
    ControllerTest() {
        controller.OnArrival = [this](HidDevice& d) { events.push_back("arrival " + d.path()); };
        controller.OnDeviceUnplug = [this](HidDevice& d) { events.push_back("unplug " + d.path()); };
        controller.OnDeviceChange = [this] { events.push_back("change"); };
        controller.OnDiagnostic = [this](const std::string& line) { diagnostics.push_back(line); };
    }

    // Only changes the fake device set; the controller sees the removal at its next DeviceChange
    // pass, not before.
    void remove(const std::string& path) {
        std::erase_if(hid.devices, [&](const FakeHidDevice& d) { return d.path == path; });
    }
    // Hands back everything logged so far and leaves the log empty, so each check sees only what
    // the latest pass raised.
    std::vector<std::string> take() { return std::exchange(events, {}); }
    // Records each device the controller offers as "path@position" and returns true so the walk
    // never stops early.
    std::vector<std::string> offered() {
        std::vector<std::string> paths;
        controller.Enumerate([&](HidDevice& d, int position) {
            paths.push_back(d.path() + "@" + std::to_string(position));
            return true;
        });
        return paths;
    }

    FakeHid hid;
    HidController controller{hid};
    std::vector<std::string> events;
    std::vector<std::string> diagnostics;
};

using Events = std::vector<std::string>;

// The very first pass raises change even on an empty set; a second pass over the same empty set
// raises nothing, and a later arrival comes before its change.
TEST_F(ControllerTest, FirstPassRaisesChangeEvenWithoutDevicesLaterPassesOnlyOnAChange) {
    controller.DeviceChange();
    EXPECT_EQ(take(), Events{"change"});
    controller.DeviceChange();
    EXPECT_EQ(take(), Events{});
    hid.devices = {device("/dev/hidraw0")};
    controller.DeviceChange();
    EXPECT_EQ(take(), (Events{"arrival /dev/hidraw0", "change"}));
}

// With hidraw0 and hidraw2 gone, the unplugs come hidraw2 then hidraw0, walking the list from its
// end; the new devices arrive as the system lists them, 5 before 4.
TEST_F(ControllerTest, UnplugsFromTheListEndFirstThenArrivalsInSystemOrderThenOneChange) {
    hid.devices = {device("/dev/hidraw0"), device("/dev/hidraw1"), device("/dev/hidraw2"), device("/dev/hidraw3")};
    controller.DeviceChange();
    EXPECT_EQ(take(), (Events{"arrival /dev/hidraw0", "arrival /dev/hidraw1", "arrival /dev/hidraw2",
                              "arrival /dev/hidraw3", "change"}));
    remove("/dev/hidraw0");
    remove("/dev/hidraw2");
    hid.devices.push_back(device("/dev/hidraw5"));
    hid.devices.push_back(device("/dev/hidraw4"));
    controller.DeviceChange();
    EXPECT_EQ(take(), (Events{"unplug /dev/hidraw2", "unplug /dev/hidraw0", "arrival /dev/hidraw5",
                              "arrival /dev/hidraw4", "change"}));
    // Survivors keep their order ahead of the new devices, and positions are renumbered from 0
    // with no gaps left by the unplugged ones.
    EXPECT_EQ(offered(), (Events{"/dev/hidraw1@0", "/dev/hidraw3@1", "/dev/hidraw5@2", "/dev/hidraw4@3"}));
}

TEST_F(ControllerTest, DevicesAreMatchedByInstanceNotByPath) {
    // A mode change can hand the new device the node name the old one had.
    hid.devices = {device("/dev/hidraw0")};
    hid.devices[0].instanceId = "pad-1";
    controller.DeviceChange();
    take();
    // Same path, but a new instance and vendor: the controller must treat this as a different
    // device.
    hid.devices[0].instanceId = "pad-2";
    hid.devices[0].attributes.VendorID = 0x040B;
    controller.DeviceChange();
    EXPECT_EQ(take(), (Events{"unplug /dev/hidraw0", "arrival /dev/hidraw0", "change"}));
    // The old entry is replaced, not kept next to the new one.
    ASSERT_EQ(controller.Count(), 1u);
    EXPECT_EQ(controller.At(0)->VendorID(), 0x040B);
}

TEST_F(ControllerTest, ACheckedOutDeviceThatGoesStaysListedUntilReleased) {
    hid.devices = {device("/dev/hidraw0"), device("/dev/hidraw1")};
    controller.DeviceChange();
    HidDevice* held = nullptr;
    ASSERT_TRUE(controller.CheckOutByIndex(held, 0));
    ASSERT_NE(held, nullptr);
    HidDevice* again = held;
    // A second check-out of an index already held fails and sets the slot to null, even though it
    // held a pointer before the call.
    EXPECT_FALSE(controller.CheckOutByIndex(again, 0));
    EXPECT_EQ(again, nullptr);
    // Index 2 is past the two listed devices, so it fails too.
    EXPECT_FALSE(controller.CheckOutByIndex(again, 2));

    remove("/dev/hidraw0");
    remove("/dev/hidraw1");
    take();
    controller.DeviceChange();
    EXPECT_EQ(take(), (Events{"unplug /dev/hidraw1", "unplug /dev/hidraw0", "change"}));
    // The held device still counts while unplugged; the one not held is dropped from the list at
    // once.
    EXPECT_EQ(controller.Count(), 1u);
    EXPECT_FALSE(held->IsPluggedIn());
    EXPECT_TRUE(held->IsCheckedOut());
    // An unplugged device, even one still held, is never offered by Enumerate.
    EXPECT_EQ(offered(), Events{});
    // Unplugged once only, however many passes follow.
    controller.DeviceChange();
    EXPECT_EQ(take(), Events{});

    // Releasing the unplugged device is what finally removes it from the list.
    controller.CheckIn(held);
    EXPECT_EQ(controller.Count(), 0u);
}

TEST_F(ControllerTest, ReleaseInsideTheUnplugEventIsSafe) {
    hid.devices = {device("/dev/hidraw0"), device("/dev/hidraw1")};
    controller.DeviceChange();
    HidDevice* first = nullptr;
    HidDevice* second = nullptr;
    controller.CheckOutByIndex(first, 0);
    controller.CheckOutByIndex(second, 1);
    // Like the window: the unplug of one releases both it and another held object.
    controller.OnDeviceUnplug = [&](HidDevice& d) {
        events.push_back("unplug " + d.path());
        // Checking in the other device while the first unplug handler runs must not disturb the
        // pass: hidraw0 still gets its own unplug event afterwards.
        if (first) controller.CheckIn(std::exchange(first, nullptr));
        if (second) controller.CheckIn(std::exchange(second, nullptr));
    };
    hid.devices.clear();
    take();
    controller.DeviceChange();
    EXPECT_EQ(take(), (Events{"unplug /dev/hidraw1", "unplug /dev/hidraw0", "change"}));
    EXPECT_EQ(controller.Count(), 0u);
}

// Checks that DeviceChange called from inside a handler neither recurses nor is lost: three calls
// during the arrival collapse into exactly one more pass.
TEST_F(ControllerTest, ANoticeDuringAHandlerRunsOneLaterPassNeverANestedOne) {
    hid.devices = {device("/dev/hidraw0")};
    int depth = 0;
    int maxDepth = 0;
    int notices = 0;
    controller.OnArrival = [&](HidDevice& d) {
        maxDepth = std::max(maxDepth, ++depth);
        events.push_back("arrival " + d.path());
        // Three notices while the handler runs, one of them a real change.
        if (notices++ == 0) {
            hid.devices.push_back(device("/dev/hidraw1"));
            controller.DeviceChange();
            controller.DeviceChange();
            controller.DeviceChange();
        }
        --depth;
    };
    controller.DeviceChange();
    EXPECT_EQ(maxDepth, 1);
    // Two passes in all, the first pass and the one queued by the notices, each ending in its own
    // change event.
    EXPECT_EQ(controller.passes(), 2);
    EXPECT_EQ(take(), (Events{"arrival /dev/hidraw0", "change", "arrival /dev/hidraw1", "change"}));
}

TEST_F(ControllerTest, ANoticeDuringAnEnumerationRunsItsPassAfterIt) {
    hid.devices = {device("/dev/hidraw0"), device("/dev/hidraw1")};
    controller.DeviceChange();
    take();
    std::vector<int> positions;
    controller.Enumerate([&](HidDevice&, int position) {
        positions.push_back(position);
        if (position == 0) {
            remove("/dev/hidraw0");
            // Raises no event now; the pass is held until Enumerate returns, so position 1 is
            // still offered.
            controller.DeviceChange(); // must not shift the list under this walk
            EXPECT_EQ(take(), Events{});
        }
        return true;
    });
    EXPECT_EQ(positions, (std::vector<int>{0, 1}));
    // The held pass runs as Enumerate returns, and hidraw0's unplug shows up only then.
    EXPECT_EQ(take(), (Events{"unplug /dev/hidraw0", "change"}));
}

TEST_F(ControllerTest, EnumerationStopsOnFalseAndClosesHandlesOfDevicesNotCheckedOut) {
    hid.devices = {device("/dev/hidraw0"), device("/dev/hidraw1"), device("/dev/hidraw2")};
    controller.DeviceChange();
    int calls = 0;
    // Enumerate returns how many devices it offered, and the callback returning false at position
    // 1 stops the walk after two of the three.
    const int offeredCount = controller.Enumerate([&](HidDevice& d, int position) {
        ++calls;
        // Handles are open while the callback runs, so it can talk to the device.
        EXPECT_NE(d.handle(), platform::InvalidHandle);
        if (position == 0) {
            HidDevice* slot = nullptr;
            controller.CheckOutByIndex(slot, 0);
        }
        return position < 1;
    });
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(offeredCount, 2);
    // The checked-out device keeps its handle, the other's is closed.
    EXPECT_EQ(hid.openHandles(), 1u);
    EXPECT_NE(controller.At(0)->handle(), platform::InvalidHandle);
}

// An unopenable device raises no arrival, and its diagnostic is written once per instance, not
// once per pass.
TEST_F(ControllerTest, ADeviceThatCannotBeOpenedIsLeftOutAndReportedOncePerInstance) {
    hid.devices = {device("/dev/hidraw0"), device("/dev/hidraw1")};
    hid.devices[0].openable = false;
    hid.devices[0].instanceId = "locked-1";
    controller.DeviceChange();
    controller.DeviceChange();
    EXPECT_EQ(take(), (Events{"arrival /dev/hidraw1", "change"}));
    ASSERT_EQ(diagnostics.size(), 1u);
    EXPECT_NE(diagnostics[0].find("/dev/hidraw0"), std::string::npos);
    EXPECT_NE(diagnostics[0].find("EACCES"), std::string::npos);
    // Plugged in again: a new instance, a new line.
    hid.devices[0].instanceId = "locked-2";
    controller.DeviceChange();
    // The same path with a new instance gets a second diagnostic line.
    EXPECT_EQ(diagnostics.size(), 2u);

    // A device that opens but whose attributes cannot be read is left out with a "cannot identify"
    // line.
    hid.devices[1].attributesReadable = false;
    hid.devices[1].instanceId = "mute-1";
    controller.DeviceChange();
    ASSERT_EQ(diagnostics.size(), 3u);
    EXPECT_NE(diagnostics[2].find("cannot identify /dev/hidraw1"), std::string::npos);
    // Neither left-out device keeps a handle open.
    EXPECT_EQ(hid.openHandles(), 0u);
}

// When the system device list cannot be read, not even the first pass's change is raised.
TEST_F(ControllerTest, WithoutADeviceListNoEventsAtAll) {
    hid.deviceListAvailable = false;
    hid.devices = {device("/dev/hidraw0")};
    controller.DeviceChange();
    EXPECT_EQ(take(), Events{});
}

TEST_F(ControllerTest, IndexedStrings) {
    hid.devices = {device("/dev/hidraw0")};
    std::u16string longest(300, u'x');
    hid.devices[0].strings = {
        {200, u"Pad firmware 1.05"}, {3, u"caf\u00e9"}, {4, std::u16string(u"ab\0cd", 5)}, {5, longest}};
    hid.devices[0].string1 = u"one";
    controller.DeviceChange();
    HidDevice& d = *controller.At(0);
    struct Row {
        std::uint32_t index;
        std::string text;
    };
    const std::vector<Row> rows = {
        {200, "Pad firmware 1.05"},
        {1, "one"},
        {0, ""},
        {3, "caf?"},
        {4, "ab"},
        {5, std::string(254, 'x')},
        {9, ""}, // no such string
        {256, ""},
    };
    for (const Row& row : rows) EXPECT_EQ(d.IndexedString(row.index), row.text) << "index " << row.index;
    // Once the fake's GetIndexedString call fails, the result is empty rather than an error.
    hid.failCall(FakeHid::Op::GetIndexedString, 1);
    EXPECT_EQ(d.IndexedString(200), "");
}

TEST_F(ControllerTest, CapsAndFeatureReportsGoToTheDevice) {
    FakeHidDevice isp = device("/dev/hidraw0", 0x040B, 0x5865);
    isp.loader = true;
    isp.flash[0x300] = 0x5A;
    hid.devices = {isp};
    controller.DeviceChange();
    HidDevice& d = *controller.At(0);
    EXPECT_EQ(d.Caps().FeatureReportByteLength, 265);
    std::vector<std::uint8_t> request(265, 0);
    request[0] = 2;
    request[1] = 0xAA;
    request[2] = 3;
    EXPECT_TRUE(d.SetFeature(request));
    std::vector<std::uint8_t> reply(265, 0);
    reply[0] = 1;
    EXPECT_TRUE(d.GetFeature(reply));
    // The reply carries the byte stored above at offset 0x300 of the fake's flash, so the request
    // reached the device.
    EXPECT_EQ(reply[1], 0x5A);
    EXPECT_EQ(hid.preparsedOutstanding(), 0);
    // Gone: nothing reaches it any more.
    hid.devices.clear();
    // A device that was not held is dropped outright when it goes.
    controller.DeviceChange();
    EXPECT_EQ(controller.Count(), 0u);
}

} // namespace
} // namespace padflash::core
