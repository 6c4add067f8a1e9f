// The USB port of a device on Windows, from its location paths and the name
// its host controller gives the root hub.
#include <gtest/gtest.h>

#include <string>

#include "padflash/usb_location.h"

namespace padflash::platform {
namespace {

using namespace std::string_literals;

// One row of the table: a location-paths value as the registry would give it, and the ports from
// the root hub down, or nullopt when the value names no port the parser accepts.
struct LocationCase {
    const char* what;
    // Each string ends in a NUL and the list in one more; the literals carry the s suffix so that
    // the embedded NULs stay inside the std::string.
    std::string paths; // REG_MULTI_SZ
    std::optional<std::vector<std::uint32_t>> ports;
};

// A path counts only when USB(n) hops follow USBROOT, and the hops are read in order, so
// ...#USBROOT(0)#USB(1)#USB(3) gives {1, 3}. Ports must be 1 to 255, one USBMI may end the path
// and is dropped, and an ACPI path before it is passed over. Anything else after USBROOT, a root
// hub with no hop, or eight hops gives nothing, while four hops are accepted.
TEST(UsbLocation, PortsFromLocationPaths) {
    const std::vector<LocationCase> cases = {
        {"root hub port", "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(3)\0"s, std::vector<std::uint32_t>{3}},
        {"behind a hub", "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(1)#USB(3)\0"s, std::vector<std::uint32_t>{1, 3}},
        {"interface of a composite device", "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)#USB(14)#USBMI(1)\0"s,
         std::vector<std::uint32_t>{2, 14}},
        {"the ACPI path first, then the USB one",
         "ACPI(_SB_)#ACPI(PCI0)#ACPI(XHC_)#ACPI(RHUB)#ACPI(HS03)\0PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(3)\0\0"s,
         std::vector<std::uint32_t>{3}},
        {"without the list's terminators", "PCIROOT(0)#PCI(0801)#PCI(0004)#USBROOT(0)#USB(10)"s,
         std::vector<std::uint32_t>{10}},
        {"three hubs deep", "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(4)#USB(1)#USB(2)#USB(7)\0"s,
         std::vector<std::uint32_t>{4, 1, 2, 7}},
        {"the root hub itself", "PCIROOT(0)#PCI(1400)#USBROOT(0)\0"s, std::nullopt},
        {"not on USB", "PCIROOT(0)#PCI(1F03)\0"s, std::nullopt},
        {"only ACPI", "ACPI(_SB_)#ACPI(PCI0)#ACPI(XHC_)#ACPI(RHUB)#ACPI(HS03)\0"s, std::nullopt},
        {"nothing", ""s, std::nullopt},
        {"port 0", "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(0)\0"s, std::nullopt},
        {"port above 255", "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(256)\0"s, std::nullopt},
        {"not a number", "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(1A)\0"s, std::nullopt},
        {"empty number", "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB()\0"s, std::nullopt},
        {"unclosed", "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(3\0"s, std::nullopt},
        {"interface without a port", "PCIROOT(0)#PCI(1400)#USBROOT(0)#USBMI(0)\0"s, std::nullopt},
        {"interface not last", "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(3)#USBMI(0)#USB(1)\0"s, std::nullopt},
        {"something else below the root", "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(3)#HID(0)\0"s, std::nullopt},
        {"deeper than USB allows", "PCIROOT(0)#USBROOT(0)#USB(1)#USB(1)#USB(1)#USB(1)#USB(1)#USB(1)#USB(1)#USB(1)\0"s,
         std::nullopt},
    };
    // The optional vectors compare whole, so a wrong port, a missing one or a wrong nullopt all
    // fail, and the row's label names the case.
    for (const auto& c : cases) EXPECT_EQ(usbPortsOfLocationPaths(c.paths), c.ports) << c.what;
}

TEST(UsbLocation, RootHubInstanceIdFromItsName) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"USB#ROOT_HUB30#4&1b8a0ec4&0&0#{f18a0e88-c30c-11d0-8815-00a0c906bed8}", "USB\\ROOT_HUB30\\4&1b8a0ec4&0&0"},
        {"\\\\?\\USB#ROOT_HUB#3&2a4c1ad&0#{f18a0e88-c30c-11d0-8815-00a0c906bed8}", "USB\\ROOT_HUB\\3&2a4c1ad&0"},
        {"USB#ROOT_HUB30#4&1b8a0ec4&0&0", ""},
        {"ROOT_HUB30#{f18a0e88-c30c-11d0-8815-00a0c906bed8}", ""},
        {"", ""},
    };
    for (const auto& [name, id] : cases) EXPECT_EQ(rootHubInstanceId(name), id) << name;
    // Ids compare without regard to case but otherwise character by character, so a last part of 0
    // differs from 1 and from 00.
    EXPECT_TRUE(sameInstanceId("USB\\ROOT_HUB30\\4&1B8A0EC4&0&0", "usb\\root_hub30\\4&1b8a0ec4&0&0"));
    EXPECT_FALSE(sameInstanceId("USB\\ROOT_HUB30\\4&1b8a0ec4&0&0", "USB\\ROOT_HUB30\\4&1b8a0ec4&0&1"));
    EXPECT_FALSE(sameInstanceId("USB\\ROOT_HUB30\\4&1b8a0ec4&0&0", "USB\\ROOT_HUB30\\4&1b8a0ec4&0&00"));
}

// The bus number, a dash, then the ports joined by dots: bus 10 with ports {4, 1, 12} gives
// "10-4.1.12".
TEST(UsbLocation, PortTextIsTheKernelsForm) {
    EXPECT_EQ(usbPortText(1, {3}), "1-3");
    EXPECT_EQ(usbPortText(2, {1, 3}), "2-1.3");
    EXPECT_EQ(usbPortText(10, {4, 1, 12}), "10-4.1.12");
}

} // namespace
} // namespace padflash::platform
