#include "fake_usb_hub.h"

#include <algorithm>

namespace padflash::fakes {

using platform::InvalidHandle;
using platform::NativeHandle;

namespace {

constexpr std::string_view DevicePrefix = "\\\\.\\";
constexpr std::string_view ControllerPrefix = "\\\\.\\HCD";

std::uint32_t le32(std::span<const std::uint8_t> r, std::size_t at) {
    return r[at] | r[at + 1] << 8 | r[at + 2] << 16 | static_cast<std::uint32_t>(r[at + 3]) << 24;
}

void putLe32(std::span<std::uint8_t> r, std::size_t at, std::uint32_t v) {
    for (std::size_t i = 0; i < 4 && at + i < r.size(); ++i) r[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Writes a record of a 4- or 8-byte header and a terminated UTF-16 name, as
// much of it as fits; the ActualLength field always says the full size.
bool putNameRecord(std::span<std::uint8_t> record, std::size_t lengthAt, std::size_t textAt,
                   const std::u16string& name) {
    const std::size_t actual = textAt + 2 * (name.size() + 1);
    if (record.size() < lengthAt + 4) return false;
    putLe32(record, lengthAt, static_cast<std::uint32_t>(actual));
    for (std::size_t i = 0; i <= name.size(); ++i) {
        const char16_t unit = i < name.size() ? name[i] : u'\0';
        const std::size_t at = textAt + 2 * i;
        if (at + 1 >= record.size()) break;
        record[at] = static_cast<std::uint8_t>(unit);
        record[at + 1] = static_cast<std::uint8_t>(unit >> 8);
    }
    return true;
}

} // namespace

std::string narrow(const std::u16string& text) {
    std::string out;
    for (char16_t c : text) out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

void FakeUsbHub::failCall(Op op, int n) { failAt_[op].insert(calls(op) + n); }

int FakeUsbHub::calls(Op op) const {
    auto it = calls_.find(op);
    return it == calls_.end() ? 0 : it->second;
}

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
    if (!o || o->controller) return nullptr;
    auto it = hubs.find(o->hubName);
    return it == hubs.end() ? nullptr : &it->second;
}

const FakePort* FakeUsbHub::portFor(NativeHandle handle, std::span<const std::uint8_t> record) {
    FakeUsbHubNode* hub = hubFor(handle);
    if (!hub || record.size() < 4) return nullptr;
    const std::uint32_t index = le32(record, 0);
    if (index < 1 || index > hub->ports.size()) return nullptr;
    return &hub->ports[index - 1];
}

NativeHandle FakeUsbHub::open(const std::string& name) {
    log_.push_back("open " + name);
    if (failsNow(Op::Open)) return InvalidHandle;
    Opened o;
    o.openedAs = name;
    if (name.starts_with(ControllerPrefix) && name.size() == ControllerPrefix.size() + 1 &&
        name.back() >= '0' && name.back() <= '9') {
        const int n = name.back() - '0';
        auto it = controllers.find(n);
        if (it == controllers.end() || !it->second.openable) return InvalidHandle;
        o.controller = true;
        o.number = n;
    } else if (name.starts_with(DevicePrefix)) {
        const std::string hubName = name.substr(DevicePrefix.size());
        auto it = std::find_if(hubs.begin(), hubs.end(),
                               [&](const auto& entry) { return narrow(entry.first) == hubName; });
        if (it == hubs.end() || !it->second.openable) return InvalidHandle;
        o.hubName = it->first;
    } else {
        return InvalidHandle;
    }
    const NativeHandle handle = nextHandle_++;
    handles_[handle] = std::move(o);
    return handle;
}

bool FakeUsbHub::getRootHubName(NativeHandle controller, std::span<std::uint8_t> record) {
    if (failsNow(Op::GetRootHubName)) return false;
    const Opened* o = opened(controller);
    if (!o || !o->controller || record.size() < 6) return false;
    const FakeController& c = controllers.at(o->number);
    if (!c.rootHubNameReadable) return false;
    return putNameRecord(record, 0, 4, c.rootHubName);
}

bool FakeUsbHub::getNodeInformation(NativeHandle hub, std::span<std::uint8_t> record) {
    if (failsNow(Op::GetNodeInformation)) return false;
    FakeUsbHubNode* node = hubFor(hub);
    if (!node || !node->nodeInformationReadable || record.size() != 76) return false;
    std::fill(record.begin(), record.end(), std::uint8_t{0});
    record[4] = 9;     // bDescriptorLength
    record[5] = 0x29;  // hub descriptor
    record[6] = static_cast<std::uint8_t>(node->ports.size());
    return true;
}

bool FakeUsbHub::getNodeConnectionInformation(NativeHandle hub, std::span<std::uint8_t> record) {
    if (failsNow(Op::GetNodeConnectionInformation)) return false;
    const FakePort* port = portFor(hub, record);
    if (!port || !port->connectionInfoReadable || record.size() != 365) return false;
    std::fill(record.begin() + 4, record.end(), std::uint8_t{0});
    record[24] = port->deviceIsHub ? 1 : 0;
    putLe32(record, 31, port->connectionStatus);
    return true;
}

bool FakeUsbHub::getDescriptorFromNodeConnection(NativeHandle hub, std::span<std::uint8_t> record) {
    const bool fails = failsNow(Op::GetDescriptorFromNodeConnection);
    const Opened* o = opened(hub);
    Probe probe;
    probe.hub = o ? o->openedAs : "?";
    probe.port = record.size() >= 4 ? le32(record, 0) : 0;
    probe.size = record.size();
    std::copy_n(record.begin(), std::min(record.size(), probe.request.size()), probe.request.begin());
    if (onProbe) onProbe(probe);
    probes_.push_back(probe);
    log_.push_back("probe " + probe.hub + ":" + std::to_string(probe.port));
    return !fails && portFor(hub, record) != nullptr;
}

bool FakeUsbHub::getNodeConnectionName(NativeHandle hub, std::span<std::uint8_t> record) {
    if (failsNow(Op::GetNodeConnectionName)) return false;
    const FakePort* port = portFor(hub, record);
    if (!port || !port->nameReadable || record.size() < 10) return false;
    if (!port->deviceIsHub) return putNameRecord(record, 4, 8, u"");
    return putNameRecord(record, 4, 8, port->hubName);
}

void FakeUsbHub::close(NativeHandle handle) {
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
    auto it = pauseActions_.find(static_cast<int>(pauses_.size()));
    if (it != pauseActions_.end()) it->second();
}

} // namespace padflash::fakes
