// The lookup of the ISP-mode device: which interface it settles on, what it
// leaves open, and where it stops looking.

#include "isp_fixture.h"

#include <algorithm>

namespace padflash::testing {
namespace {

using fakes::FakeHid;
using fakes::FakeHidDevice;

FakeHidDevice device(std::string path) {
    FakeHidDevice d;
    d.path = std::move(path);
    return d;
}

// A HID device that is not the loader: a gamepad-like record.
FakeHidDevice other(std::string path) {
    FakeHidDevice d = device(std::move(path));
    d.caps = {};
    d.caps.Usage = 5;
    d.caps.UsagePage = 1;
    d.caps.InputReportByteLength = 8;
    d.string1 = u"Gamepad";
    return d;
}

struct LookupCase {
    const char* name;
    std::function<void(FakeHid&)> setup;
    int expectedDevice;                // index of the device found; -1: none
    std::vector<std::string> messages; // shown during the lookup
    int expectedOpens;                 // devices opened in all; -1: not checked
};
void PrintTo(const LookupCase& c, std::ostream* os) { *os << c.name; }

std::vector<LookupCase> lookupCases() {
    return {
        {"OnlyDeviceIsIsp", [](FakeHid& h) { h.devices = {device("a")}; }, 0, {}, 1},
        {"NoHidDevice", [](FakeHid& h) { h.devices = {}; }, -1, {}, 0},
        {"NoDeviceList",
         [](FakeHid& h) {
             h.devices = {device("a")};
             h.deviceListAvailable = false;
         },
         -1,
         {},
         0},
        {"IspAfterOthers",
         [](FakeHid& h) {
             h.devices = {other("k"), other("m"), device("a")};
         },
         2,
         {},
         3},
        {"IspIsTwentiethInterface",
         [](FakeHid& h) {
             for (int i = 0; i < 19; ++i) h.devices.push_back(other("o" + std::to_string(i)));
             h.devices.push_back(device("a"));
         },
         19,
         {},
         20},
        // Past the cap the device is not taken, but told (and closed again).
        {"IspIsTwentyFirstInterface",
         [](FakeHid& h) {
             for (int i = 0; i < 20; ++i) h.devices.push_back(other("o" + std::to_string(i)));
             h.devices.push_back(device("a"));
         },
         -1,
         {std::string(isp::MsgIspBeyondCapPrefix) + " (a)"},
         21},
        {"NothingMatchesPastTheCap",
         [](FakeHid& h) {
             for (int i = 0; i < 25; ++i) h.devices.push_back(other("o" + std::to_string(i)));
         },
         -1,
         {},
         25},
        // Past the cap nothing ends the look and nothing else is said.
        {"PastTheCapFailuresArePassedOver",
         [](FakeHid& h) {
             for (int i = 0; i < 20; ++i) h.devices.push_back(other("o" + std::to_string(i)));
             h.devices.push_back(other("x"));
             h.devices.back().preparsedAvailable = false;
             h.devices.push_back(other("y"));
             h.devices.back().attributesReadable = false;
             h.devices.push_back(device("a"));
         },
         -1,
         {std::string(isp::MsgIspBeyondCapPrefix) + " (a)"},
         23},
        {"TwoMatchingLowerIndexWins",
         [](FakeHid& h) {
             h.devices = {other("k"), device("a"), device("b")};
         },
         1,
         {},
         2},
        {"StringWithTrailingSpace",
         [](FakeHid& h) {
             h.devices = {device("a")};
             h.devices[0].string1 = u"USB ISP ";
         },
         -1,
         {},
         1},
        {"StringLowerCase",
         [](FakeHid& h) {
             h.devices = {device("a")};
             h.devices[0].string1 = u"usb isp";
         },
         -1,
         {},
         1},
        {"StringShorter",
         [](FakeHid& h) {
             h.devices = {device("a")};
             h.devices[0].string1 = u"USB IS";
         },
         -1,
         {},
         1},
        {"StringFillsBufferUnterminated",
         [](FakeHid& h) {
             h.devices = {device("a")};
             h.devices[0].string1 = u"USB ISPUSB ISPUSB ISP";
         },
         -1,
         {},
         1},
        {"StringUnreadable",
         [](FakeHid& h) {
             h.devices = {device("a")};
             h.devices[0].string1.reset();
         },
         -1,
         {},
         1},
        {"FeatureLength64",
         [](FakeHid& h) {
             h.devices = {device("a")};
             h.devices[0].caps.FeatureReportByteLength = 64;
         },
         -1,
         {},
         1},
        {"AnyVendorAndProduct",
         [](FakeHid& h) {
             h.devices = {device("a")};
             h.devices[0].attributes = {0x1234, 0xABCD, 0};
         },
         0,
         {},
         1},
        {"CapsQueryStatusIgnored",
         [](FakeHid& h) {
             h.devices = {device("a")};
             h.devices[0].capsStatus = false;
         },
         0,
         {},
         1},
        {"NoInterfaceAtIndexIsPassedOver",
         [](FakeHid& h) {
             h.devices = {device("gap"), device("a")};
             h.devices[0].present = false;
         },
         1,
         {},
         1},
        {"UnopenableIsPassedOver",
         [](FakeHid& h) {
             h.devices = {device("locked"), device("a")};
             h.devices[0].openable = false;
         },
         1,
         {},
         1},
        {"UnreadableDetailEndsLookup",
         [](FakeHid& h) {
             h.devices = {other("k"), device("a")};
             h.devices[0].detailReadable = false;
         },
         -1,
         {},
         0},
        {"EarlierAttributesFailEndLookup",
         [](FakeHid& h) {
             h.devices = {other("k"), device("a")};
             h.devices[0].attributesReadable = false;
         },
         -1,
         {},
         1},
        {"EarlierPreparsedDataFailEndsLookup",
         [](FakeHid& h) {
             h.devices = {other("k"), device("a")};
             h.devices[0].preparsedAvailable = false;
         },
         -1,
         {"Get HID PREPARED DATA fail! \n"},
         1},
    };
}

class LookupTable : public IspFixture, public ::testing::WithParamInterface<LookupCase> {};

TEST_P(LookupTable, SettlesOnTheRightInterface) {
    const LookupCase& c = GetParam();
    c.setup(hid);
    isp->session().find();

    if (c.expectedDevice < 0) {
        EXPECT_EQ(isp->session().handle(), platform::InvalidHandle);
        EXPECT_EQ(hid.openHandles(), 0u);
    } else {
        ASSERT_NE(isp->session().handle(), platform::InvalidHandle);
        EXPECT_EQ(hid.deviceOf(isp->session().handle()), c.expectedDevice);
        EXPECT_EQ(hid.openHandles(), 1u); // the others were closed again
    }
    EXPECT_EQ(output.messages, c.messages);
    if (c.expectedOpens >= 0) {
        EXPECT_EQ(hid.opens(), c.expectedOpens);
    }
    EXPECT_EQ(hid.listCloses(), hid.deviceListAvailable ? 1 : 0);
    EXPECT_EQ(hid.badListCloses(), 0);
    EXPECT_EQ(hid.badCloses(), 0);
    EXPECT_EQ(hid.preparsedOutstanding(), 0);
    // The cap's 20, and past it only as far as the list goes.
    EXPECT_LE(hid.calls(FakeHid::Op::EnumerateInterface), std::max<int>(20, static_cast<int>(hid.devices.size())) + 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, LookupTable, ::testing::ValuesIn(lookupCases()),
                         [](const auto& test) { return std::string(test.param.name); });

// Every field of the record takes part; one wrong field is enough to refuse.
struct CapsField {
    const char* name;
    std::uint16_t platform::HidCaps::*field;
};
void PrintTo(const CapsField& c, std::ostream* os) { *os << c.name; }

class CapsFieldTable : public IspFixture, public ::testing::WithParamInterface<CapsField> {};

TEST_P(CapsFieldTable, AnyDifferingFieldRefusesTheDevice) {
    FakeHidDevice& d = addIspDevice();
    d.caps.*GetParam().field ^= 0x10;
    isp->session().find();
    EXPECT_EQ(isp->session().handle(), platform::InvalidHandle);
    EXPECT_EQ(hid.openHandles(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Fields, CapsFieldTable,
    ::testing::Values(CapsField{"Usage", &platform::HidCaps::Usage},
                      CapsField{"UsagePage", &platform::HidCaps::UsagePage},
                      CapsField{"FeatureReportByteLength", &platform::HidCaps::FeatureReportByteLength},
                      CapsField{"NumberLinkCollectionNodes", &platform::HidCaps::NumberLinkCollectionNodes},
                      CapsField{"NumberInputButtonCaps", &platform::HidCaps::NumberInputButtonCaps},
                      CapsField{"NumberInputValueCaps", &platform::HidCaps::NumberInputValueCaps},
                      CapsField{"NumberInputDataIndices", &platform::HidCaps::NumberInputDataIndices},
                      CapsField{"NumberOutputButtonCaps", &platform::HidCaps::NumberOutputButtonCaps},
                      CapsField{"NumberOutputValueCaps", &platform::HidCaps::NumberOutputValueCaps},
                      CapsField{"NumberOutputDataIndices", &platform::HidCaps::NumberOutputDataIndices},
                      CapsField{"NumberFeatureButtonCaps", &platform::HidCaps::NumberFeatureButtonCaps},
                      CapsField{"NumberFeatureValueCaps", &platform::HidCaps::NumberFeatureValueCaps},
                      CapsField{"NumberFeatureDataIndices", &platform::HidCaps::NumberFeatureDataIndices}),
    [](const auto& test) { return std::string(test.param.name); });

// The command line's lookup has no cap: it takes the device wherever it is
// listed; the exports' lookup in the same module still stops at 20.
TEST_F(IspFixture, InProcessLookupTakesTheDevicePastTheCap) {
    for (int i = 0; i < 25; ++i) hid.devices.push_back(other("o" + std::to_string(i)));
    hid.devices.push_back(device("a"));
    ASSERT_TRUE(isp->session().open());
    EXPECT_EQ(hid.deviceOf(isp->session().handle()), 25);
    EXPECT_TRUE(output.messages.empty());
    isp->session().close();

    isp->session().find();
    EXPECT_EQ(isp->session().handle(), platform::InvalidHandle);
    EXPECT_TRUE(isp->session().beyondCap());
    EXPECT_EQ(output.messages, std::vector<std::string>{std::string(isp::MsgIspBeyondCapPrefix) + " (a)"});
    EXPECT_EQ(isp->session().lastError().reason, output.messages.back());
    EXPECT_EQ(hid.openHandles(), 0u);
}

TEST_F(IspFixture, InputAndOutputLengthsAreNotTested) {
    FakeHidDevice& d = addIspDevice();
    d.caps.InputReportByteLength = 64;
    d.caps.OutputReportByteLength = 33;
    isp->session().find();
    EXPECT_NE(isp->session().handle(), platform::InvalidHandle);
}

TEST_F(IspFixture, StringComparisonStaysInsideItsBuffer) {
    // Exactly "USB ISP" with a terminator in unit 7, then anything: a match.
    std::array<char16_t, 16> buffer{};
    const std::u16string text = u"USB ISP";
    std::copy(text.begin(), text.end(), buffer.begin());
    EXPECT_TRUE(isp::isIspString(buffer));
    buffer[9] = u'x';
    EXPECT_TRUE(isp::isIspString(buffer));
    // A buffer too short to hold the terminator never matches.
    EXPECT_FALSE(isp::isIspString(std::span<const char16_t>(buffer.data(), 7)));
}

// Taken only at its port: the interfaces at other ports are never opened
// (so no request reaches another pad), and they do not count toward the
// twenty interfaces a lookup examines.
TEST_F(IspFixture, LookupAtOnePortOpensNothingElsewhere) {
    for (int i = 0; i < 24; ++i) {
        auto& d = addIspDevice("/dev/hidraw" + std::to_string(i));
        d.port = "1-1." + std::to_string(i + 1);
    }
    hid.devices[22].port = "1-9";
    ASSERT_TRUE(isp->session().openAtPort("1-9"));
    EXPECT_EQ(hid.deviceOf(isp->session().handle()), 22);
    EXPECT_EQ(hid.opens(), 1);
    isp->session().close();

    EXPECT_FALSE(isp->session().openAtPort("2-1"));
    EXPECT_EQ(isp->session().lastError().reason, "no ISP-mode device found at port 2-1");
    EXPECT_EQ(hid.opens(), 1);

    // The whole-tree lookup keeps to its first match.
    ASSERT_TRUE(isp->session().open());
    EXPECT_EQ(hid.deviceOf(isp->session().handle()), 0);
    isp->session().close();
    expectNothingOpen();
}

// Where the system lists each device's capability record, the lookups
// without the cap open only a device whose record is the loader's; the
// exports' lookup opens in its order as before.
TEST_F(IspFixture, ListedRecordsSpareTheOtherDevicesAnOpen) {
    for (int i = 0; i < 30; ++i) {
        auto& keyboard = addIspDevice("/dev/hidraw" + std::to_string(i));
        keyboard.caps = platform::HidCaps{};
        keyboard.caps.Usage = 6;
        keyboard.caps.UsagePage = 1;
        keyboard.capsListed = true;
        keyboard.port = "1-2";
    }
    auto& loader = addIspDevice("/dev/hidraw-isp");
    loader.capsListed = true;
    loader.port = "1-1";
    // One with the loader's record but another string: opened, and passed over.
    auto& impostor = addIspDevice("/dev/hidraw-other");
    impostor.string1 = u"Other";
    impostor.capsListed = true;
    std::swap(hid.devices[29], hid.devices[31]);

    ASSERT_TRUE(isp->session().open());
    EXPECT_EQ(hid.deviceOf(isp->session().handle()), 30);
    EXPECT_EQ(hid.opens(), 2) << "the impostor and the loader only";
    isp->session().close();
    ASSERT_TRUE(isp->session().openAtPort("1-1"));
    EXPECT_EQ(hid.opens(), 3);
    isp->session().close();

    // The exports' lookup keeps to its specified order of opens: the first
    // twenty, then (to tell a device hidden by the cap) on up to the loader.
    EXPECT_FALSE(isp->session().find());
    EXPECT_TRUE(isp->session().beyondCap());
    EXPECT_EQ(hid.opens(), 3 + 31);
    expectNothingOpen();
}

} // namespace
} // namespace padflash::testing
