#pragma once
// The one walk over the system's HID interfaces. The window's device list,
// the command line's pad list and lookup and the library's ISP-device lookup
// all list devices through it: first as records the system gives without
// opening a device, then, for those a caller wants, opened and identified by
// their IDs, or with the step that failed and the system's reason.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "padflash/hid_access.h"

namespace padflash::platform {

// One HID interface as the system lists it; nothing is opened to read it.
struct ListedDevice {
    std::uint32_t index = 0;         // its member index in the snapshot
    std::optional<std::string> path; // nullopt: the system could not tell it
    std::string instanceId;          // the path where the system names no instance
};

enum class IdentifyStep { Open, ReadIds };

// A listed device after `identify`: open with its IDs read, or the step that
// failed and the system's reason.
struct IdentifiedDevice {
    NativeHandle handle = InvalidHandle; // open when identified; the caller closes it
    HidAttributes attributes;
    std::optional<IdentifyStep> failed;
    SystemError error;
    bool identified() const { return !failed; }
};

// A snapshot of the present HID interfaces, released when it goes out of
// scope. Devices may be opened while it is held.
class DeviceListing {
public:
    explicit DeviceListing(HidAccess& hid);
    ~DeviceListing();
    DeviceListing(const DeviceListing&) = delete;
    DeviceListing& operator=(const DeviceListing&) = delete;

    // False when the system hands out no list; nothing is listed then.
    bool available() const { return open_; }
    // Whether the snapshot has an interface at member index `index`.
    bool has(std::uint32_t index) { return open_ && hid_.enumerateInterface(index); }
    // The record of the interface at `index`, which `has` said is there.
    ListedDevice read(std::uint32_t index);
    // Every interface with a path from index 0 up to the first gap; with
    // `port`, only those at that USB port (the others are passed over unread).
    std::vector<ListedDevice> all(const std::optional<std::string>& port = {});

    // What the system tells of a listed device without opening it; nullopt
    // where it does not.
    std::optional<HidAttributes> listedIds(std::uint32_t index) { return hid_.listedAttributes(index); }
    std::optional<HidCaps> listedCaps(std::uint32_t index) { return hid_.listedCaps(index); }
    std::optional<std::string> port(std::uint32_t index) { return hid_.listedPort(index); }
    std::optional<std::string> serial(std::uint32_t index) { return hid_.listedSerial(index); }

    // Opens the device at `path` and reads its IDs. On a failure nothing
    // stays open.
    IdentifiedDevice identify(const std::string& path);

private:
    HidAccess& hid_;
    bool open_;
};

} // namespace padflash::platform
