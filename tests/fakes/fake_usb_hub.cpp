/*
 * Answers the UsbHubAccess calls from the scripted tree. open() turns a name into a handle that
 * records whether it names a controller (a class-listed path or "\\.\HCD<digit>") or a hub. The
 * query calls look up the controller, hub or port behind that handle and write the reply into the
 * caller's record with the shared record helpers. Each query first counts its call, so failCall
 * can make the n-th one fail. Handles stay in handles_ until close(), and sleep() only advances a
 * virtual clock and may run an action bound to that pause.
 */
#include "fake_usb_hub.h"

#include <algorithm>

#include "padflash/usb_hub_records.h"

namespace padflash::fakes {

using platform::InvalidHandle;
using platform::NativeHandle;
namespace rec = platform::usbrec;

namespace {

constexpr std::string_view DevicePrefix = "\\\\.\\";
// Only a single digit may follow this prefix, so numbered controllers open as HCD0 to HCD9 only.
constexpr std::string_view ControllerPrefix = "\\\\.\\HCD";

// The buffer sizes the driver expects, written out rather than taken from the
// shared layout header: a wrong constant there must make the walk fail here.
constexpr std::size_t RootHubNameFirstAsk = 6;
// The node and connection information calls demand exactly these sizes; the name calls only need
// at least their first-ask size.
constexpr std::size_t NodeInformationSize = 76;
constexpr std::size_t ConnectionInformationSize = 365;
constexpr std::size_t ConnectionNameFirstAsk = 10;

} // namespace

// failAt_ holds absolute call numbers: after 3 calls of op, failCall(op, 2) marks call 5.
void FakeUsbHub::failCall(Op op, int n) { failAt_[op].insert(calls(op) + n); }

int FakeUsbHub::calls(Op op) const {
    auto it = calls_.find(op);
    return it == calls_.end() ? 0 : it->second;
}

// The count rises even when the call is then refused for another reason, so the n-th call counts
// every attempt.
bool FakeUsbHub::failsNow(Op op) {
    const int n = ++calls_[op];
    auto it = failAt_.find(op);
    return it != failAt_.end() && it->second.count(n) > 0;
}

const FakeUsbHub::Opened* FakeUsbHub::opened(NativeHandle handle) const {
    auto it = handles_.find(handle);
    return it == handles_.end() ? nullptr : &it->second;
}

FakeUsbHubNode* FakeUsbHub::hubFor(NativeHandle handle) {
    const Opened* o = opened(handle);
    // A controller handle has no hub behind it, so hub queries on it fail.
    if (!o || o->controller) return nullptr;
    auto it = hubs.find(o->hubName);
    return it == hubs.end() ? nullptr : &it->second;
}

const FakePort* FakeUsbHub::portFor(NativeHandle handle, std::span<const std::uint8_t> record) {
    FakeUsbHubNode* hub = hubFor(handle);
    if (!hub || record.size() < 4) return nullptr;
    // Every per-port record starts with the same ConnectionIndex.
    const std::uint32_t index = rec::readLe32(record, rec::ConnectionInformation::ConnectionIndex);
    // ConnectionIndex is 1-based: with 4 ports, index 0 or 5 gives null.
    if (index < 1 || index > hub->ports.size()) return nullptr;
    return &hub->ports[index - 1];
}

NativeHandle FakeUsbHub::open(const std::string& name) {
    log_.push_back("open " + name);
    // Even a failed open is logged and counted, but it takes no handle number.
    if (failsNow(Op::Open)) return InvalidHandle;
    Opened o;
    o.openedAs = name;
    // Class-listed paths are looked up first, so a listed path that also reads as "\\.\HCDn" opens
    // with listedPath set.
    if (const auto listed = classListed.find(name); listed != classListed.end()) {
        if (!listed->second.openable) return InvalidHandle;
        o.controller = true;
        o.listedPath = name;
    } else if (name.starts_with(ControllerPrefix) && name.size() == ControllerPrefix.size() + 1 && name.back() >= '0' &&
        name.back() <= '9') {
        const int n = name.back() - '0';
        auto it = controllers.find(n);
        if (it == controllers.end() || !it->second.openable) return InvalidHandle;
        o.controller = true;
        o.number = n;
    } else if (name.starts_with(DevicePrefix)) {
        const std::string hubName = name.substr(DevicePrefix.size());
        // Hubs are keyed by UTF-16 names, so each key is narrowed before the comparison.
        auto it = std::find_if(hubs.begin(), hubs.end(),
                               [&](const auto& entry) { return rec::narrow(entry.first) == hubName; });
        if (it == hubs.end() || !it->second.openable) return InvalidHandle;
        o.hubName = it->first;
    } else {
        return InvalidHandle;
    }
    const NativeHandle handle = nextHandle_++;
    handles_[handle] = std::move(o);
    return handle;
}

std::vector<std::string> FakeUsbHub::classListedControllers() {
    std::vector<std::string> paths;
    for (const auto& entry : classListed) paths.push_back(entry.first);
    return paths;
}

bool FakeUsbHub::getRootHubName(NativeHandle controller, std::span<std::uint8_t> record) {
    if (failsNow(Op::GetRootHubName)) return false;
    const Opened* o = opened(controller);
    if (!o || !o->controller || record.size() < RootHubNameFirstAsk) return false;
    // An empty listedPath means the handle was opened as "\\.\HCDn", so its number picks the
    // controller.
    const FakeController& c = o->listedPath.empty() ? controllers.at(o->number) : classListed.at(o->listedPath);
    if (!c.rootHubNameReadable) return false;
    rec::writeName(record, rec::RootHubName::ActualLength, rec::RootHubName::Text, c.rootHubName);
    return true;
}

bool FakeUsbHub::getNodeInformation(NativeHandle hub, std::span<std::uint8_t> record) {
    if (failsNow(Op::GetNodeInformation)) return false;
    FakeUsbHubNode* node = hubFor(hub);
    if (!node || !node->nodeInformationReadable || record.size() != NodeInformationSize) return false;
    rec::writeHubNodeInformation(record, static_cast<std::uint8_t>(node->ports.size()));
    return true;
}

bool FakeUsbHub::getNodeConnectionInformation(NativeHandle hub, std::span<std::uint8_t> record) {
    if (failsNow(Op::GetNodeConnectionInformation)) return false;
    const FakePort* port = portFor(hub, record);
    using Info = rec::ConnectionInformation;
    if (!port || !port->connectionInfoReadable || record.size() != ConnectionInformationSize) return false;
    // The ConnectionIndex the caller wrote is kept; everything from the device descriptor on is
    // zeroed before the two fields are set.
    std::fill(record.begin() + Info::DeviceDescriptor, record.end(), std::uint8_t{0});
    record[Info::DeviceIsHub] = port->deviceIsHub ? 1 : 0;
    rec::writeLe32(record, Info::ConnectionStatus, port->connectionStatus);
    return true;
}

bool FakeUsbHub::getDescriptorFromNodeConnection(NativeHandle hub, std::span<std::uint8_t> record) {
    // Whether the call fails is settled first but applied last, so even a failing probe is
    // captured, logged and passed to onProbe.
    const bool fails = failsNow(Op::GetDescriptorFromNodeConnection);
    const Opened* o = opened(hub);
    Probe probe;
    probe.hub = o ? o->openedAs : "?";
    // A record too short to hold ConnectionIndex is recorded as port 0.
    probe.port = record.size() >= 4 ? rec::readLe32(record, rec::DescriptorRequest::ConnectionIndex) : 0;
    probe.size = record.size();
    std::copy_n(record.begin(), std::min(record.size(), probe.request.size()), probe.request.begin());
    if (onProbe) onProbe(probe);
    probes_.push_back(probe);
    log_.push_back("probe " + probe.hub + ":" + std::to_string(probe.port));
    // No descriptor is written back; the probe succeeds only when the port exists.
    return !fails && portFor(hub, record) != nullptr;
}

bool FakeUsbHub::getNodeConnectionName(NativeHandle hub, std::span<std::uint8_t> record) {
    if (failsNow(Op::GetNodeConnectionName)) return false;
    const FakePort* port = portFor(hub, record);
    using Name = rec::ConnectionName;
    if (!port || !port->nameReadable || record.size() < ConnectionNameFirstAsk) return false;
    // A port without a hub answers with an empty name.
    rec::writeName(record, Name::ActualLength, Name::Text, port->deviceIsHub ? port->hubName : u"");
    return true;
}

void FakeUsbHub::close(NativeHandle handle) {
    // Close is counted before the lookup, so bad closes count too, and it is never scripted to
    // fail.
    ++calls_[Op::Close];
    auto it = handles_.find(handle);
    if (it == handles_.end()) {
        ++badCloses_;
        return;
    }
    log_.push_back("close " + it->second.openedAs);
    handles_.erase(it);
}

void FakeUsbHub::sleep(std::uint32_t milliseconds) {
    ++calls_[Op::Sleep];
    nowMs_ += milliseconds;
    pauses_.push_back(milliseconds);
    log_.push_back("sleep " + std::to_string(milliseconds));
    // After the push, pauses_.size() is this pause's 1-based number, matching the k given to
    // onPause.
    auto it = pauseActions_.find(static_cast<int>(pauses_.size()));
    if (it != pauseActions_.end()) it->second();
}

} // namespace padflash::fakes
