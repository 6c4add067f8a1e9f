#pragma once
// HID device access: the operations the ISP library needs to find the
// ISP-mode device and talk to it with feature reports. Each step that the
// device lookup tells apart is its own operation, so that each can fail alone.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "padflash/system_error.h"

namespace padflash::platform {

// An open device, controller or hub: a file descriptor on Linux, a HANDLE on Windows.
using NativeHandle = std::intptr_t;
inline constexpr NativeHandle InvalidHandle = -1;

struct HidAttributes {
    std::uint16_t VendorID = 0;
    std::uint16_t ProductID = 0;
    std::uint16_t VersionNumber = 0;
};

// The capability record of a top-level collection, field for field as the
// Windows HID parser reports it.
struct HidCaps {
    std::uint16_t Usage = 0;
    std::uint16_t UsagePage = 0;
    std::uint16_t InputReportByteLength = 0;
    std::uint16_t OutputReportByteLength = 0;
    std::uint16_t FeatureReportByteLength = 0;
    std::uint16_t Reserved[17] = {};
    std::uint16_t NumberLinkCollectionNodes = 0;
    std::uint16_t NumberInputButtonCaps = 0;
    std::uint16_t NumberInputValueCaps = 0;
    std::uint16_t NumberInputDataIndices = 0;
    std::uint16_t NumberOutputButtonCaps = 0;
    std::uint16_t NumberOutputValueCaps = 0;
    std::uint16_t NumberOutputDataIndices = 0;
    std::uint16_t NumberFeatureButtonCaps = 0;
    std::uint16_t NumberFeatureValueCaps = 0;
    std::uint16_t NumberFeatureDataIndices = 0;
};

// What the capability query works on: the report descriptor where the
// platform hands it out (Linux), an opaque parser object where it does not
// (Windows).
struct PreparsedData {
    std::vector<std::uint8_t> descriptor;
    void* native = nullptr;
};

class HidAccess {
public:
    virtual ~HidAccess() = default;

    // Takes a snapshot of the present HID interfaces, in a stable order.
    // False when no such set can be had.
    virtual bool openDeviceList() = 0;
    // Whether the snapshot has an interface at this member index.
    virtual bool enumerateInterface(std::uint32_t index) = 0;
    // The device path of that interface; nullopt when its detail cannot be read.
    virtual std::optional<std::string> interfacePath(std::uint32_t index) = 0;
    // What identifies the device behind that interface for as long as it stays
    // attached: a re-attached device (a mode change, a re-plug) gets a new one
    // even where its path is reused. nullopt when it cannot be read.
    virtual std::optional<std::string> interfaceInstanceId(std::uint32_t index) = 0;
    // Vendor and product ID of that interface as the system lists them, without
    // opening it (so also for a device the user may not open); nullopt where
    // the platform tells them only through an open device.
    virtual std::optional<HidAttributes> listedAttributes(std::uint32_t) { return std::nullopt; }
    // The capability record of that interface as its report descriptor,
    // which the system lists, gives it, without opening the device; nullopt
    // where the platform tells it only through an open device.
    virtual std::optional<HidCaps> listedCaps(std::uint32_t) { return std::nullopt; }
    // The physical USB port of the device behind that interface, as the
    // system names it ("1-1.3": bus, then the port on each hub from the root),
    // without opening it. The same socket keeps its port whatever is plugged
    // in, in application or ISP mode. nullopt where the platform does not
    // tell it.
    virtual std::optional<std::string> listedPort(std::uint32_t) { return std::nullopt; }
    // The USB serial number of that device, when it has one.
    virtual std::optional<std::string> listedSerial(std::uint32_t) { return std::nullopt; }
    // Releases the snapshot.
    virtual void closeDeviceList() = 0;

    // Opens a device by path; InvalidHandle when it cannot be opened
    // (including when the user may not open it).
    virtual NativeHandle open(const std::string& path) = 0;
    virtual bool getAttributes(NativeHandle device, HidAttributes& attributes) = 0;
    virtual bool getPreparsedData(NativeHandle device, PreparsedData& data) = 0;
    // The status is the platform's; callers may ignore it.
    virtual bool getCaps(const PreparsedData& data, HidCaps& caps) = 0;
    virtual void freePreparsedData(PreparsedData& data) = 0;
    // Reads indexed string `index` as UTF-16 code units into `buffer`
    // (zero-terminated when it fits; never written past its end).
    virtual bool getIndexedString(NativeHandle device, std::uint32_t index, std::span<char16_t> buffer) = 0;
    // Byte 0 of the report is the report ID; the whole span is the report length.
    virtual bool setFeature(NativeHandle device, std::span<const std::uint8_t> report) = 0;
    // Byte 0 selects the report. False when the reply is shorter than the
    // span or carries another report ID in byte 0 (Windows' HidD_GetFeature
    // hands back only whole reports of the asked ID).
    virtual bool getFeature(NativeHandle device, std::span<std::uint8_t> report) = 0;
    virtual void close(NativeHandle device) = 0;
    // The system's reason for the last failed open, attribute query,
    // descriptor or string read, or feature report transfer: its code, its
    // kind and its text, such as "EACCES (Permission denied)" or "EPIPE (Broken pipe)".
    virtual SystemError lastError() const = 0;
    std::string lastErrorText() const { return lastError().text; }

    // Takes the device for this handle alone until the handle is closed,
    // without waiting, so that two programs cannot interleave their reports.
    // False when another handle holds it or it cannot be taken; `reason` then
    // says why (operation, node, errno name). Windows has no such lock on a
    // HID handle: there it takes nothing and is always true.
    virtual bool lockExclusive(NativeHandle device, std::string& reason) = 0;
};

// The implementation for the platform this is built for.
std::unique_ptr<HidAccess> createSystemHidAccess();

} // namespace padflash::platform
