#pragma once
// The pads present, in either mode, as the command line lists and finds them:
// the pad in application mode by its vendor ID (the configured one or 0x0F0D),
// the ISP-mode device by its vendor and product ID, and every device of those
// vendors that cannot be opened, with the system's reason.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "padflash/hid_access.h"

namespace padflash::core {

inline constexpr std::uint16_t DefaultAppVendor = 0x11C0;
inline constexpr std::uint16_t AltAppVendor = 0x0F0D; // always a pad in application mode
inline constexpr std::uint16_t IspVendor = 0x040B;
inline constexpr std::uint16_t IspVendorAlways = 0x11CF;
inline constexpr std::uint16_t IspProduct = 0x5865;
inline constexpr std::uint32_t VersionStringIndex = 200;

enum class PadMode { Application, Isp };

struct PadEntry {
    PadMode mode = PadMode::Application;
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
    std::string path;       // /dev/hidrawN
    std::string instanceId; // differs for every attachment of a device
    std::string version;    // application mode: from indexed string 200; may be empty
    std::string portPath;   // USB port path ("1-1"), the same in both modes; empty where unknown
};

struct UnopenedDevice {
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
    std::string path;
    std::string reason; // "EACCES (Permission denied)"
    bool permissionDenied = false;
};

struct PadList {
    std::vector<PadEntry> pads;
    std::vector<UnopenedDevice> unopened;
};

bool isAppVendor(std::uint16_t vendor, std::uint16_t appVendor);
bool isIspIdentity(std::uint16_t vendor, std::uint16_t product);

// The version a pad's indexed string 200 carries in its characters 12 to 14
// ("...105" gives "1.05"); empty when the text is shorter than 14.
std::string padVersionText(const std::string& string200);

// Indexed string `index` of an open device, read into 254 UTF-16 units, cut
// at the first NUL and narrowed to bytes (a unit above 0x7F becomes '?').
// Empty for index 0 and on any failure.
std::string readIndexedString(platform::HidAccess& hid, platform::NativeHandle device, std::uint32_t index);

// The instance IDs of every present HID device, without opening any.
std::set<std::string> presentInstanceIds(platform::HidAccess& hid);

// One pass over the present HID devices.
PadList listPads(platform::HidAccess& hid, std::uint16_t appVendor);

} // namespace padflash::core
