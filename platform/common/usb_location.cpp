/*
 * Turns Windows USB location paths into port numbers, and handles instance IDs and port text.
 * usbPortsOfLocationPaths walks a NUL-separated list of paths and returns the ports of the first
 * one that portsOfPath accepts. portsOfPath splits a path on '#', finds the USBROOT(n) segment and
 * collects the USB(n) ports after it. rootHubInstanceId turns an interface name into an instance
 * ID, sameInstanceId compares IDs ignoring ASCII case, and usbPortText writes "bus-port.port".
 */
#include "padflash/usb_location.h"

#include <algorithm>

namespace padflash::platform {
namespace {

// Ports are numbered 1 to 255 on a hub; a path deeper than the USB tier
// limit allows is not a real one.
constexpr std::size_t MaxPorts = 7;

// "USB(3)" with prefix "USB": 3; nullopt for anything else.
std::optional<std::uint32_t> numberIn(std::string_view segment, std::string_view prefix) {
    if (!segment.starts_with(prefix)) return std::nullopt;
    segment.remove_prefix(prefix.size());
    if (segment.size() < 3 || segment.front() != '(' || segment.back() != ')') return std::nullopt;
    segment = segment.substr(1, segment.size() - 2);
    // At most three digits, so the value stays below 1000 and cannot overflow; the caller limits
    // ports to 1 to 255.
    if (segment.empty() || segment.size() > 3) return std::nullopt;
    std::uint32_t value = 0;
    for (const char c : segment) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    return value;
}

std::optional<std::vector<std::uint32_t>> portsOfPath(std::string_view path) {
    std::vector<std::string_view> segments;
    for (std::size_t start = 0;;) {
        const std::size_t end = path.find('#', start);
        // At the last segment end is npos, which as a length takes the rest. For example,
        // "PCIROOT(0)#USBROOT(0)#USB(2)#USB(4)" finds its root at segment 1 and yields ports {2,
        // 4}.
        segments.push_back(path.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    const auto root = std::find_if(segments.begin(), segments.end(),
                                   [](std::string_view s) { return numberIn(s, "USBROOT").has_value(); });
    if (root == segments.end()) return std::nullopt;
    std::vector<std::uint32_t> ports;
    for (auto it = root + 1; it != segments.end(); ++it) {
        if (const auto port = numberIn(*it, "USB")) {
            if (*port == 0 || *port > 255) return std::nullopt;
            ports.push_back(*port);
        } else if (numberIn(*it, "USBMI") && it + 1 == segments.end() && !ports.empty()) {
            break;
        } else {
            return std::nullopt;
        }
    }
    if (ports.empty() || ports.size() > MaxPorts) return std::nullopt;
    return ports;
}

char lowered(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

} // namespace

std::optional<std::vector<std::uint32_t>> usbPortsOfLocationPaths(std::string_view paths) {
    for (std::size_t start = 0; start < paths.size();) {
        // The min covers a list with no final NUL. An empty entry from a double NUL has no USBROOT
        // segment, so it is rejected and the walk goes on.
        const std::size_t end = std::min(paths.find('\0', start), paths.size());
        if (auto ports = portsOfPath(paths.substr(start, end - start))) return ports;
        start = end + 1;
    }
    return std::nullopt;
}

std::string rootHubInstanceId(std::string_view name) {
    // For example, "\\?\USB#ROOT_HUB30#X#{…}" becomes "USB\ROOT_HUB30\X". The ID part must hold
    // exactly two '#', and an empty name fails the rfind test before back() is read.
    if (name.starts_with("\\\\?\\") || name.starts_with("\\\\.\\")) name.remove_prefix(4);
    // The interface class GUID that follows the instance ID.
    const std::size_t guid = name.rfind("#{");
    if (guid == std::string_view::npos || name.back() != '}') return {};
    std::string id(name.substr(0, guid));
    if (std::count(id.begin(), id.end(), '#') != 2) return {};
    std::replace(id.begin(), id.end(), '#', '\\');
    return id;
}

bool sameInstanceId(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lowered(x) == lowered(y); });
}

// usbPortText(1, {1, 3}) gives "1-1.3"; with no ports it gives just the bus number.
std::string usbPortText(std::uint32_t bus, const std::vector<std::uint32_t>& ports) {
    std::string text = std::to_string(bus);
    for (std::size_t i = 0; i < ports.size(); ++i) {
        text += i == 0 ? '-' : '.';
        text += std::to_string(ports[i]);
    }
    return text;
}

} // namespace padflash::platform
