#pragma once
// The USB port of a device from what Windows says about it, in the form the
// Linux kernel gives ("1-1.3"): the bus, then the port on each hub from the
// root hub down. On Windows the bus is the host controller's number N of
// \\.\HCD(N-1), so that the probe finds the port the same way.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace padflash::platform {

// The hub ports from the root hub down to the device in a device's location
// paths (REG_MULTI_SZ: paths separated by NUL), taken from the path through
// a USB root hub, such as "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(1)#USB(3)"
// (port 1 of the root hub, port 3 of the hub there). A trailing "USBMI(n)"
// (one interface of a composite device) belongs to the device on the last
// port. nullopt when no path leads through a root hub to a port.
std::optional<std::vector<std::uint32_t>> usbPortsOfLocationPaths(std::string_view paths);

// The device instance ID of a root hub from the name its host controller
// gives it: "USB#ROOT_HUB30#4&1b8a&0&0#{f18a0e88-...}" is
// "USB\ROOT_HUB30\4&1b8a&0&0". Empty for a name of another shape.
std::string rootHubInstanceId(std::string_view rootHubName);

// Whether two device instance IDs name the same device (they ignore case).
bool sameInstanceId(std::string_view a, std::string_view b);

// "1-1.3" from bus 1 and ports 1, 3.
std::string usbPortText(std::uint32_t bus, const std::vector<std::uint32_t>& ports);

} // namespace padflash::platform
