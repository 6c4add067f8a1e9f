// The pad listings of the command line and of the window on the real Linux
// layers inside padsim, behind 25 keyboards: the pad is listed, and no
// keyboard is asked a thing (padsim logs every request a device gets). Runs
// once with the pad in application mode and once in ISP mode.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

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

// A device being removed loses its node before its sysfs entry, and the
// window's pass after its "remove" event may come in between: a listed
// device without a node is gone, not present. (Last here: the keyboard's
// node stays gone.)
TEST(ListingInPadsim, ADeviceWhoseNodeIsGoneIsNotListed) {
    const auto hid = padflash::platform::createSystemHidAccess();
    ASSERT_TRUE(hid);
    ASSERT_TRUE(hid->openDeviceList());
    std::string keyboardNode;
    std::uint32_t listed = 0;
    for (; hid->enumerateInterface(listed); ++listed) {
        const auto ids = hid->listedAttributes(listed);
        if (ids && ids->VendorID == KeyboardVendor) keyboardNode = hid->interfacePath(listed).value_or("");
    }
    hid->closeDeviceList();
    ASSERT_FALSE(keyboardNode.empty());
    const char* root = std::getenv("UMOCKDEV_DIR");
    ASSERT_NE(root, nullptr);
    ASSERT_EQ(::unlink((std::string(root) + keyboardNode).c_str()), 0) << keyboardNode;

    ASSERT_TRUE(hid->openDeviceList());
    std::uint32_t after = 0;
    for (; hid->enumerateInterface(after); ++after) EXPECT_NE(hid->interfacePath(after).value_or(""), keyboardNode);
    hid->closeDeviceList();
    EXPECT_EQ(after, listed - 1);

    HidController controller(*hid);
    controller.DeviceChange();
    std::size_t keyboards = 0;
    for (std::size_t i = 0; i < controller.Count(); ++i) keyboards += controller.At(i)->VendorID() == KeyboardVendor;
    EXPECT_EQ(keyboards, 24u);
}

// Without the hidraw class (its driver unloaded) no hidraw device is
// there: the list is empty, and the devices of an earlier pass are gone.
// (Last here: it takes every device away.)
TEST(ListingInPadsim, WithoutTheHidrawClassEveryDeviceIsGone) {
    const auto hid = padflash::platform::createSystemHidAccess();
    ASSERT_TRUE(hid);
    HidController controller(*hid);
    controller.DeviceChange();
    ASSERT_GT(controller.Count(), 0u);
    std::size_t unplugged = 0;
    controller.OnDeviceUnplug = [&unplugged](HidDevice&) { ++unplugged; };

    const char* root = std::getenv("UMOCKDEV_DIR");
    ASSERT_NE(root, nullptr);
    const std::filesystem::path classDir = std::filesystem::path(root) / "sys/class/hidraw";
    std::error_code error;
    ASSERT_GT(std::filesystem::remove_all(classDir, error), 0u) << error.message();

    ASSERT_TRUE(hid->openDeviceList());
    EXPECT_FALSE(hid->enumerateInterface(0));
    hid->closeDeviceList();
    const std::size_t before = controller.Count();
    controller.DeviceChange();
    EXPECT_EQ(unplugged, before);
    EXPECT_EQ(controller.Count(), 0u);
}

} // namespace
