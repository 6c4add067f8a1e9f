#pragma once
// The pads present, in either mode, as the command line lists and finds them:
// the pad in application mode by its vendor ID (the configured one or 0x0F0D),
// the ISP-mode device by its vendor and product ID, and every device of those
// vendors that cannot be opened, with the system's reason.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "padflash/device_listing.h"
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
    std::string port;       // the USB port ("1-1.3"); empty where the system does not tell it
    std::string serial;     // the USB serial number; empty when the pad has none
    // Application mode: why indexed string 200 could not be read ("EPIPE
    // (Broken pipe)"); empty when it was read, also when it holds no version.
    std::string versionUnread;
};

struct UnopenedDevice {
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
    std::string path;
    std::string reason; // "EACCES (Permission denied)"
    bool permissionDenied = false;
    platform::IdentifyStep step = platform::IdentifyStep::Open;
};

struct PadList {
    std::vector<PadEntry> pads;
    std::vector<UnopenedDevice> unopened;
};

bool isAppVendor(std::uint16_t vendor, std::uint16_t appVendor);
bool isIspIdentity(std::uint16_t vendor, std::uint16_t product);
// Whether a device of these IDs can be a pad in either mode: an application
// vendor (`appVendor` or 0x0F0D) or the loader's vendor and product.
bool canBePad(const platform::HidAttributes& ids, std::uint16_t appVendor);

// Whether a listed device is worth opening in a search for pads: the IDs the
// system lists for it can be a pad's, or the system lists none (then only an
// open tells them). Every other device, such as a keyboard, is left unopened,
// so that no request reaches it and a listing costs next to nothing per
// device that is no pad.
bool worthOpening(platform::DeviceListing& list, const platform::ListedDevice& listed, std::uint16_t appVendor);

// The version a pad's indexed string 200 carries in its characters 12 to 14
// ("...105" gives "1.05"); empty when the text is shorter than 14.
std::string padVersionText(const std::string& string200);

// Indexed string `index` of an open device, read into 254 UTF-16 units, cut
// at the first NUL and narrowed to bytes (a unit above 0x7F becomes '?').
// Empty for index 0 and on any failure.
std::string readIndexedString(platform::HidAccess& hid, platform::NativeHandle device, std::uint32_t index);

// The version of a pad in application mode, from its indexed string 200
// (padVersionText). A failed read is tried once more, and when that fails
// too its reason lands in `versionUnread`: a version that could not be read
// is not a pad that tells none. A pad gone meanwhile (its node or device no
// longer there) gets neither.
void readPadVersion(platform::HidAccess& hid, platform::NativeHandle device, PadEntry& pad);

// The one rule for a device that could not be opened or identified: it is
// told when the system lists it with a pad's IDs (the application vendor,
// 0x0F0D or the loader's) and it is not just leaving (its node already
// gone). Other vendors' devices, such as the keyboards and mice a user may
// not open, and devices whose IDs the system tells only once they are open,
// are passed over in silence, so that the line that matters is not buried.
std::optional<UnopenedDevice> unopenedWorthTelling(platform::DeviceListing& list, const platform::ListedDevice& listed,
                                                   const platform::IdentifiedDevice& identified,
                                                   std::uint16_t appVendor);
// "cannot open /dev/hidraw3 (0F0D:00C1): EACCES (Permission denied)"
std::string unopenedText(const UnopenedDevice& device);

// The instance IDs of every present HID device (with `port`: only of those at
// that USB port), without opening any.
std::set<std::string> presentInstanceIds(platform::HidAccess& hid, const std::optional<std::string>& port = {});

// One pass over the present HID devices. A device that cannot be a pad
// (worthOpening), and with `port` a device at any other port, is passed over
// before it is opened, so no request reaches it.
PadList listPads(platform::HidAccess& hid, std::uint16_t appVendor, const std::optional<std::string>& port = {});

// A pad as the system lists it, without opening it (so without a request to it).
struct ListedPad {
    std::string port;
    std::string instanceId;
    PadMode mode = PadMode::Application;
};
// The pads present, by the vendor and product IDs the system lists, for
// platforms that tell ports and IDs without opening a device; empty elsewhere.
std::vector<ListedPad> listPadsUnopened(platform::HidAccess& hid, std::uint16_t appVendor);

// Whether `text` is a USB port path: a bus number, '-', then port numbers
// joined by '.' ("1-1", "1-1.3", "2-4.1.2").
bool isPortPath(const std::string& text);

} // namespace padflash::core
