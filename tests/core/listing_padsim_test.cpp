// The pad listings of the command line and of the window on the real Linux
// layers inside padsim, behind 25 keyboards: the pad is listed, and no
// keyboard is asked a thing (padsim logs every request a device gets). Runs
// once with the pad in application mode and once in ISP mode.

#include <gtest/gtest.h>

#include "hid_controller.h"
#include "pad_list.h"
#include "padflash/hid_access.h"
#include "padsim_test_support.h"

namespace {

using namespace padsim_test;
using namespace padflash::core;

constexpr std::uint16_t KeyboardVendor = 0x046D;

// Requests that reached one of padsim's keyboards.
std::size_t requestsToKeyboards() {
    std::size_t count = 0;
    for (const auto& line : logLines())
        if (line.starts_with("/dev/") && line.find(" 046d:c31c ") != std::string::npos) ++count;
    return count;
}

TEST(ListingInPadsim, NoKeyboardIsAsked) {
    const auto hid = padflash::platform::createSystemHidAccess();
    ASSERT_TRUE(hid);
    const auto before = requestsToKeyboards();
    const auto padRequestsBefore = countContaining(logLines(), "GRAWINFO");

    const PadList list = listPads(*hid, DefaultAppVendor);
    ASSERT_EQ(list.pads.size(), 1u);
    EXPECT_TRUE(list.unopened.empty());
    const PadEntry& pad = list.pads[0];
    if (pad.mode == PadMode::Application) {
        EXPECT_EQ(pad.version, "1.05") << "the pad itself was asked";
    }
    EXPECT_EQ(requestsToKeyboards(), before) << "the command line's listing asked a keyboard";
    EXPECT_GT(countContaining(logLines(), "GRAWINFO"), padRequestsBefore) << "the pad was opened";

    // The window's pass keeps every device, the keyboards by the IDs the
    // system lists, and opens only the pad.
    HidController controller(*hid);
    controller.OnDiagnostic = [](const std::string& line) { ADD_FAILURE() << line; };
    controller.DeviceChange();
    std::size_t keyboards = 0, pads = 0;
    for (std::size_t i = 0; i < controller.Count(); ++i) {
        const HidDevice* device = controller.At(i);
        keyboards += device->VendorID() == KeyboardVendor;
        pads += device->VendorID() == pad.vendor && device->ProductID() == pad.product;
    }
    EXPECT_EQ(keyboards, 25u);
    EXPECT_EQ(pads, 1u);
    EXPECT_EQ(requestsToKeyboards(), before) << "the window's device pass asked a keyboard";

    // A keyboard becomes a candidate once the application vendor is its own.
    const PadList asVendor = listPads(*hid, KeyboardVendor);
    EXPECT_EQ(asVendor.pads.size(), pad.mode == PadMode::Isp ? 26u : 25u);
    EXPECT_GT(requestsToKeyboards(), before);
}

} // namespace
