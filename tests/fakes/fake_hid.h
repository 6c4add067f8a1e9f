#pragma once
// An in-process HidAccess: a scripted list of HID interfaces, one of which
// may act as the ISP loader with a 64 KiB flash. Records every feature report
// and every call, and can fail the n-th call of any operation.

#include <array>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "padflash/hid_access.h"
#include "padflash/loader_protocol.h"

namespace padflash::fakes {

// The capability record of the ISP loader.
platform::HidCaps ispCaps();

struct FakeHidDevice {
    std::string path;
    std::string instanceId; // empty: the path stands for it
    std::string port;       // the USB port; empty: not told
    bool present = true;    // false: no interface at this member index
    bool detailReadable = true;
    bool openable = true;
    int openError = EACCES; // why an open fails when it is not openable
    bool attributesReadable = true;
    platform::HidAttributes attributes{0x040B, 0x5865, 0x0100};
    bool preparsedAvailable = true;
    bool capsStatus = true;
    platform::HidCaps caps = ispCaps();
    bool capsListed = false; // the system lists `caps` without an open (listedCaps)
    std::optional<std::u16string> string1 = u"USB ISP"; // nullopt: cannot be read
    std::map<std::uint32_t, std::u16string> strings;    // indexed strings other than 1
    bool heldByAnotherProgram = false;                  // lockExclusive fails
    // Loader behaviour on feature reports: erase, page write, read request/reply.
    bool loader = true;
    std::array<std::uint8_t, loader::FlashSize> flash{};
};

class FakeHid final : public platform::HidAccess {
public:
    enum class Op {
        OpenDeviceList,
        EnumerateInterface,
        InterfacePath,
        CloseDeviceList,
        Open,
        GetAttributes,
        GetPreparsedData,
        GetCaps,
        FreePreparsedData,
        GetIndexedString,
        SetFeature,
        GetFeature,
        Close,
        InterfaceInstanceId,
        LockExclusive,
    };

    struct Report {
        Op op; // SetFeature or GetFeature
        platform::NativeHandle handle;
        std::vector<std::uint8_t> bytes; // as passed in by the caller
    };

    // The devices in enumeration order; index i is member index i.
    std::vector<FakeHidDevice> devices;
    bool deviceListAvailable = true;
    // The system error of a scripted GetIndexedString failure (a stall by default).
    int indexedStringFailure = EPIPE;
    // Recording of report bytes; off for benchmarks.
    bool recordReports = true;
    // Optional stand-ins for the device's side of the feature reports, for
    // tests that script odd replies. Called after the scripted failures and
    // the length check, before the loader: nullopt lets the call go on as
    // without the hook; a value ends it there with that result (false after
    // setting `error`, which lastError() then reports).
    std::function<std::optional<bool>(std::span<const std::uint8_t> report, platform::SystemError& error)>
        setFeatureHook;
    std::function<std::optional<bool>(std::span<std::uint8_t> report, platform::SystemError& error)> getFeatureHook;

    // Makes the n-th call (1-based, counted from now on) of `op` fail.
    void failCall(Op op, int n);
    int calls(Op op) const;

    const std::vector<Report>& reports() const { return reports_; }
    std::vector<Report> reports(Op op) const;
    // Which device a handle was opened on; -1 for an unknown handle.
    int deviceOf(platform::NativeHandle handle) const;

    int opens() const { return opens_; }
    int closes() const { return closes_; }
    int badCloses() const { return badCloses_; }
    std::size_t openHandles() const { return handles_.size(); }
    int listsOpen() const { return listOpen_ ? 1 : 0; }
    int listCloses() const { return listCloses_; }
    int badListCloses() const { return badListCloses_; }
    // Preparsed data handed out and not yet freed.
    int preparsedOutstanding() const { return preparsedOut_; }
    // Any access beyond the device list: open, string, reports.
    bool touchedDevices() const { return opens_ > 0; }
    // Feature reports sent or fetched on a handle that had not been locked.
    int reportsWithoutLock() const { return reportsWithoutLock_; }

    bool openDeviceList() override;
    bool enumerateInterface(std::uint32_t index) override;
    std::optional<std::string> interfacePath(std::uint32_t index) override;
    std::optional<std::string> interfaceInstanceId(std::uint32_t index) override;
    // As the system lists it: the attributes of a present device, opened or not.
    std::optional<platform::HidAttributes> listedAttributes(std::uint32_t index) override;
    std::optional<std::string> listedPort(std::uint32_t index) override;
    std::optional<platform::HidCaps> listedCaps(std::uint32_t index) override;
    void closeDeviceList() override;
    platform::NativeHandle open(const std::string& path) override;
    bool getAttributes(platform::NativeHandle device, platform::HidAttributes& attributes) override;
    bool getPreparsedData(platform::NativeHandle device, platform::PreparsedData& data) override;
    bool getCaps(const platform::PreparsedData& data, platform::HidCaps& caps) override;
    void freePreparsedData(platform::PreparsedData& data) override;
    bool getIndexedString(platform::NativeHandle device, std::uint32_t index, std::span<char16_t> buffer) override;
    bool setFeature(platform::NativeHandle device, std::span<const std::uint8_t> report) override;
    bool getFeature(platform::NativeHandle device, std::span<std::uint8_t> report) override;
    void close(platform::NativeHandle device) override;
    platform::SystemError lastError() const override { return lastError_; }
    bool lockExclusive(platform::NativeHandle device, std::string& reason) override;

    // The device a path names among the present ones; null when none.
    FakeHidDevice* find(const std::string& path);

private:
    // Counts the call and says whether it is scripted to fail.
    bool failsNow(Op op);
    FakeHidDevice* deviceFor(platform::NativeHandle handle);

    std::map<Op, int> calls_;
    std::map<Op, std::set<int>> failAt_;
    std::vector<Report> reports_;
    // Handles name their device by path, so a device taken out of `devices`
    // leaves its handles stale, as an unplug does.
    std::map<platform::NativeHandle, std::string> handles_;
    std::map<std::string, std::uint8_t> readPage_; // device path -> page of the last read request
    platform::SystemError lastError_;
    std::set<platform::NativeHandle> locked_;
    int reportsWithoutLock_ = 0;
    platform::NativeHandle nextHandle_ = 100;
    int opens_ = 0;
    int closes_ = 0;
    int badCloses_ = 0;
    bool listOpen_ = false;
    int listCloses_ = 0;
    int badListCloses_ = 0;
    int preparsedOut_ = 0;
};

} // namespace padflash::fakes
