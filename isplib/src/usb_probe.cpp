// The probe walk through the USB tree, and the probe of a single port.

#include "padflash/usb_probe.h"

#include <algorithm>
#include <array>
#include <set>
#include <optional>
#include <utility>
#include <vector>

#include "padflash/usb_hub_records.h"

namespace padflash::isp {

using platform::InvalidHandle;
using platform::NativeHandle;
namespace rec = platform::usbrec;

namespace {

// Real USB trees are at most seven tiers deep; a layer that reports a loop
// must not recurse without end.
constexpr int MaxHubDepth = 16;

// The probe request: GET_DESCRIPTOR of string 0xFE in language 0x5865.
constexpr std::uint16_t ProbeWValue = 0x03FE;
constexpr std::uint16_t ProbeWIndex = 0x5865;
constexpr std::uint16_t ProbeWLength = 255;

// Closes a controller or hub handle when its step is done.
class HubHandle {
public:
    // Takes the handle as given; an invalid one, from a failed open, is never closed.
    HubHandle(platform::UsbHubAccess& hub, NativeHandle handle) : hub_(hub), handle_(handle) {}
    ~HubHandle() {
        if (handle_ != InvalidHandle) hub_.close(handle_);
    }
    HubHandle(const HubHandle&) = delete;
    HubHandle& operator=(const HubHandle&) = delete;
    NativeHandle get() const { return handle_; }
    bool valid() const { return handle_ != InvalidHandle; }

private:
    platform::UsbHubAccess& hub_;
    NativeHandle handle_;
};

// "1-1.3" as bus 1 and the ports 1, 3; nullopt for anything else.
std::optional<std::pair<std::uint32_t, std::vector<std::uint32_t>>> parsePortPath(const std::string& port) {
    // A dash at the start, or no dash at all, rejects the text outright.
    const auto dash = port.find('-');
    if (dash == 0 || dash == std::string::npos) return std::nullopt;
    std::vector<std::uint32_t> numbers;
    std::uint64_t value = 0;
    bool digit = false;
    // The loop runs one past the end with a '.' sentinel so the last number is flushed like the
    // others; e.g. "1-1.3" pushes 1 at the dash, 1 at the '.', and 3 at the sentinel.
    for (std::size_t i = 0; i <= port.size(); ++i) {
        const char c = i < port.size() ? port[i] : '.';
        if (c >= '0' && c <= '9') {
            value = value * 10 + static_cast<unsigned>(c - '0');
            // Any number above 255 rejects the whole path.
            if (value > 255) return std::nullopt;
            digit = true;
        } else if (digit && (i == dash || (c == '.' && i > dash))) {
            // Reached only when a digit run ends at the first dash or at a '.' after it.
            numbers.push_back(static_cast<std::uint32_t>(value));
            value = 0;
            digit = false;
        } else {
            // A second dash, a '.' before the dash, an empty number or any other character rejects
            // the path.
            return std::nullopt;
        }
    }
    // At least a bus and one port are needed, and at most MaxHubDepth ports, the same depth that
    // probeHub walks.
    if (numbers.size() < 2 || numbers.size() > MaxHubDepth + 1) return std::nullopt;
    return std::pair(numbers.front(), std::vector<std::uint32_t>(numbers.begin() + 1, numbers.end()));
}

} // namespace

// Every named controller gets an entry, left empty when it cannot be opened, so its place in the
// list is kept; class-listed ones are kept only when they open. The numbering is left to
// numberHostControllers.
std::vector<platform::NumberedController> UsbProbe::controllers() {
    const auto ask = [&](const std::string& name) {
        platform::HostController seen;
        HubHandle controller(hub_, hub_.open(name));
        if (!controller.valid()) return seen;
        seen.name = name;
        seen.rootHub = rootHubName(controller.get());
        return seen;
    };
    std::vector<platform::HostController> named;
    for (std::uint32_t n = 0; n < platform::NamedHostControllers; ++n) named.push_back(ask(platform::namedHostController(n)));
    std::vector<platform::HostController> listed;
    for (const auto& name : hub_.classListedControllers())
        if (auto seen = ask(name); !seen.name.empty()) listed.push_back(std::move(seen));
    return platform::numberHostControllers(named, std::move(listed));
}

// Returns true when any controller opened, even if none yielded a root hub; a root hub already in
// walked is not probed twice.
bool UsbProbe::probeTree() {
    // Each controller walked while it is open, as its number comes; one
    // listed by its class as well is known by its root hub and passed over.
    bool opened = false;
    std::set<std::string> walked;
    const auto walk = [&](const std::string& name) {
        HubHandle controller(hub_, hub_.open(name));
        if (!controller.valid()) return;
        opened = true;
        const std::string rootHub = rootHubName(controller.get());
        if (!rootHub.empty() && walked.insert(rootHub).second) probeHub(rootHub, 0);
    };
    for (std::uint32_t n = 0; n < platform::NamedHostControllers; ++n) walk(platform::namedHostController(n));
    auto listed = hub_.classListedControllers();
    std::sort(listed.begin(), listed.end()); // the order numberHostControllers gives them
    for (const auto& name : listed) walk(name);
    return opened;
}

std::string UsbProbe::rootHubName(NativeHandle controller) {
    // The name record is asked for twice: a fixed header first to learn ActualLength, then a
    // buffer of exactly that length.
    std::array<std::uint8_t, rec::RootHubName::FirstAsk> header{};
    if (!hub_.getRootHubName(controller, header)) return {};
    const std::uint32_t length = rec::readLe32(header, rec::RootHubName::ActualLength);
    // A length that does not pass the text offset holds no name; one above MaxNameRecordLength is
    // refused before anything is allocated.
    if (length <= rec::RootHubName::Text || length > rec::MaxNameRecordLength) return {};

    std::vector<std::uint8_t> record(length);
    if (!hub_.getRootHubName(controller, record)) return {};
    return rec::readNarrowName(record, rec::RootHubName::Text);
}

bool UsbProbe::probePort(const std::string& port) {
    const auto path = parsePortPath(port);
    // Bus 0 is rejected since buses count from 1; a bus n up to NamedHostControllers opens named
    // controller n - 1 directly.
    if (!path || path->first == 0) return false;
    std::string hubName;
    if (path->first <= platform::NamedHostControllers) {
        HubHandle controller(hub_, hub_.open(platform::namedHostController(path->first - 1)));
        if (!controller.valid()) return false;
        hubName = rootHubName(controller.get());
    } else {
        // Higher buses are found through controllers(); if several share the bus number the last
        // one wins, and no match leaves hubName empty.
        for (const auto& bus : controllers())
            if (bus.bus == path->first) hubName = bus.controller.rootHub;
    }
    // Every port but the last names a hub to descend into; e.g. "1-1.3" goes from the root hub
    // through port 1, then probes port 3 of that hub.
    const std::vector<std::uint32_t>& ports = path->second;
    // Down the hubs on the way, asking only the hubs themselves.
    for (std::size_t i = 0; i + 1 < ports.size() && !hubName.empty(); ++i) {
        HubHandle hub(hub_, hub_.open("\\\\.\\" + hubName));
        hubName = hub.valid() ? connectedHubName(hub.get(), ports[i]) : std::string();
    }
    if (hubName.empty()) return false;
    HubHandle hub(hub_, hub_.open("\\\\.\\" + hubName));
    if (!hub.valid()) return false;
    std::array<std::uint8_t, rec::ConnectionInformation::Size> connection{};
    rec::writeLe32(connection, rec::ConnectionInformation::ConnectionIndex, ports.back());
    if (!hub_.getNodeConnectionInformation(hub.get(), connection)) return false;
    // Only a connected device that is not a hub is probed; true means the probe was sent, not that
    // the device answered.
    if (connection[rec::ConnectionInformation::DeviceIsHub] != 0 ||
        rec::readLe32(connection, rec::ConnectionInformation::ConnectionStatus) != rec::DeviceConnected)
        return false;
    sendProbe(hub.get(), ports.back());
    return true;
}

void UsbProbe::probeHub(const std::string& hubName, int depth) {
    // Depth counts from 0 at the root hub, so at most MaxHubDepth tiers are opened.
    if (depth >= MaxHubDepth) return;
    HubHandle hub(hub_, hub_.open("\\\\.\\" + hubName));
    if (!hub.valid()) return;

    std::array<std::uint8_t, rec::NodeInformation::Size> node{};
    if (!hub_.getNodeInformation(hub.get(), node)) return;
    // The port count is a single byte, so there are at most 255 ports, numbered from 1.
    const unsigned ports = node[rec::NodeInformation::BNumberOfPorts];

    for (std::uint32_t port = 1; port <= ports; ++port) {
        std::array<std::uint8_t, rec::ConnectionInformation::Size> connection{};
        rec::writeLe32(connection, rec::ConnectionInformation::ConnectionIndex, port);
        // A port whose connection record cannot be read is skipped, and the rest of the hub is
        // still walked.
        if (!hub_.getNodeConnectionInformation(hub.get(), connection)) continue;

        const bool isHub = connection[rec::ConnectionInformation::DeviceIsHub] != 0;
        const std::uint32_t status = rec::readLe32(connection, rec::ConnectionInformation::ConnectionStatus);
        if (status == rec::DeviceConnected && !isHub) sendProbe(hub.get(), port);
        // A hub is looked up whatever its connection status says.
        if (isHub) {
            const std::string child = connectedHubName(hub.get(), port);
            if (!child.empty()) probeHub(child, depth + 1);
        }
    }
}

void UsbProbe::sendProbe(NativeHandle hub, std::uint32_t port) {
    // The record starts zeroed, so any field not written here goes out as zero.
    std::array<std::uint8_t, rec::DescriptorRequest::Size> request{};
    rec::writeLe32(request, rec::DescriptorRequest::ConnectionIndex, port);
    request[rec::DescriptorRequest::BmRequest] = 0;
    request[rec::DescriptorRequest::BRequest] = 0;
    rec::writeLe16(request, rec::DescriptorRequest::WValue, ProbeWValue);
    rec::writeLe16(request, rec::DescriptorRequest::WIndex, ProbeWIndex);
    rec::writeLe16(request, rec::DescriptorRequest::WLength, ProbeWLength);
    // What the device answers, or whether it answers, changes nothing.
    (void)hub_.getDescriptorFromNodeConnection(hub, request);
}

std::string UsbProbe::connectedHubName(NativeHandle hub, std::uint32_t port) {
    std::array<std::uint8_t, rec::ConnectionName::FirstAsk> header{};
    rec::writeLe32(header, rec::ConnectionName::ConnectionIndex, port);
    if (!hub_.getNodeConnectionName(hub, header)) return {};
    const std::uint32_t length = rec::readLe32(header, rec::ConnectionName::ActualLength);
    // Unlike the root hub name, the length must exceed the whole first ask and not just the text
    // offset; it is capped before anything is allocated.
    if (length <= rec::ConnectionName::FirstAsk || length > rec::MaxNameRecordLength) return {};

    std::vector<std::uint8_t> record(length);
    // The port is written again since the new buffer starts zeroed, so the full ask names the same
    // port as the header.
    rec::writeLe32(record, rec::ConnectionName::ConnectionIndex, port);
    if (!hub_.getNodeConnectionName(hub, record)) return {};
    return rec::readNarrowName(record, rec::ConnectionName::Text);
}

} // namespace padflash::isp
