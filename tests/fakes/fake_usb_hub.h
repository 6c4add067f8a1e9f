#pragma once
// An in-process UsbHubAccess: a scripted tree of host controllers, hubs and
// ports answering with the records' byte layouts, a log of every call, a
// capture of every probe request, failure of the n-th call of any operation,
// and a virtual clock behind sleep().

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "padflash/usb_hub_access.h"
#include "padflash/usb_hub_records.h"

namespace padflash::fakes {

struct FakePort {
    std::uint32_t connectionStatus = 1; // 1: DeviceConnected
    bool deviceIsHub = false;
    std::u16string hubName; // name of the hub on this port; empty: none
    bool connectionInfoReadable = true;
    bool nameReadable = true;
};

struct FakeUsbHubNode {
    bool openable = true;
    bool nodeInformationReadable = true;
    std::vector<FakePort> ports; // port i is ports[i - 1]
};

struct FakeController {
    bool openable = true;
    std::u16string rootHubName;
    bool rootHubNameReadable = true;
};

class FakeUsbHub final : public platform::UsbHubAccess {
public:
    enum class Op {
        Open,
        GetRootHubName,
        GetNodeInformation,
        GetNodeConnectionInformation,
        GetDescriptorFromNodeConnection,
        GetNodeConnectionName,
        Close,
        Sleep,
    };

    struct Probe {
        std::string hub; // name the hub was opened by
        std::uint32_t port = 0;
        std::array<std::uint8_t, platform::usbrec::DescriptorRequest::Size> request{}; // as passed in
        std::size_t size = 0;
    };

    // Controllers by number ("\\.\HCD<n>"), hubs by name (without "\\.\").
    std::map<int, FakeController> controllers;
    // Controllers the system lists by their interface class, by the path
    // they open by (some of them also among `controllers`, by root hub).
    std::map<std::string, FakeController> classListed;
    std::map<std::u16string, FakeUsbHubNode> hubs;

    void failCall(Op op, int n);
    int calls(Op op) const;

    // Runs `action` right after the k-th pause (1-based).
    void onPause(int k, std::function<void()> action) { pauseActions_[k] = std::move(action); }

    // Runs on every probe request, before it is answered.
    std::function<void(const Probe&)> onProbe;

    const std::vector<Probe>& probes() const { return probes_; }
    // "open NAME", "probe HUB:PORT", "sleep MS" ... in call order.
    const std::vector<std::string>& log() const { return log_; }
    const std::vector<std::uint32_t>& pauses() const { return pauses_; }
    std::uint64_t nowMs() const { return nowMs_; }
    std::size_t openHandles() const { return handles_.size(); }
    int badCloses() const { return badCloses_; }

    platform::NativeHandle open(const std::string& name) override;
    std::vector<std::string> classListedControllers() override;
    bool getRootHubName(platform::NativeHandle controller, std::span<std::uint8_t> record) override;
    bool getNodeInformation(platform::NativeHandle hub, std::span<std::uint8_t> record) override;
    bool getNodeConnectionInformation(platform::NativeHandle hub, std::span<std::uint8_t> record) override;
    bool getDescriptorFromNodeConnection(platform::NativeHandle hub, std::span<std::uint8_t> record) override;
    bool getNodeConnectionName(platform::NativeHandle hub, std::span<std::uint8_t> record) override;
    void close(platform::NativeHandle handle) override;
    void sleep(std::uint32_t milliseconds) override;

private:
    struct Opened {
        bool controller = false;
        int number = 0;
        std::string listedPath; // a class-listed controller's path; empty for "\\.\HCDn"
        std::u16string hubName;
        std::string openedAs;
    };

    bool failsNow(Op op);
    const Opened* opened(platform::NativeHandle handle) const;
    FakeUsbHubNode* hubFor(platform::NativeHandle handle);
    // The port named by the record's ConnectionIndex; nullptr when out of range.
    const FakePort* portFor(platform::NativeHandle handle, std::span<const std::uint8_t> record);

    std::map<Op, int> calls_;
    std::map<Op, std::set<int>> failAt_;
    std::map<platform::NativeHandle, Opened> handles_;
    std::map<int, std::function<void()>> pauseActions_;
    std::vector<Probe> probes_;
    std::vector<std::string> log_;
    std::vector<std::uint32_t> pauses_;
    platform::NativeHandle nextHandle_ = 500;
    std::uint64_t nowMs_ = 0;
    int badCloses_ = 0;
};

} // namespace padflash::fakes
