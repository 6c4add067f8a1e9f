#pragma once
// The lookup of the ISP-mode device among the present HID interfaces: the
// exports' lookup over the first LookupInterfaceLimit of them, the same
// without the cap (optionally for one device instance), and the one at a
// single USB port. The loader is recognised by its capability record and its
// indexed string 1 alone, never by vendor or product ID. A lookup that
// succeeds hands over an open handle; everything else it opened is closed
// again.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "padflash/device_listing.h"
#include "padflash/hid_access.h"
#include "padflash/loader_protocol.h"
#include "padflash/message_output.h"

namespace padflash::isp {

// How many HID interfaces the exports' lookup examines.
inline constexpr std::uint32_t LookupInterfaceLimit = 20;

// The texts the lookup shows, exactly as the user sees them.
inline constexpr const char* MsgPreparsedDataFail = "Get HID PREPARED DATA fail! \n";
// Shown (with the device's path) when the exports' lookup finds the ISP-mode
// device only past the interfaces it examines.
inline constexpr const char* MsgIspBeyondCapPrefix =
    "ISP-mode device found beyond the first 20 HID interfaces; the library looks no further: unplug some "
    "other HID devices (keyboards, mice, ...) or flash with padflash-cli, which looks at all of them";

// Whether a capability record is the ISP loader's.
bool isIspCaps(const platform::HidCaps& caps);
// Whether indexed string 1, as read into its 16-unit buffer, is exactly
// "USB ISP" terminated within the buffer.
bool isIspString(std::span<const char16_t> buffer);

class IspDeviceLookup {
public:
    // `messages` receives the lookup's boxes; null: none.
    IspDeviceLookup(platform::HidAccess& hid, MessageOutput* messages);

    struct Capped {
        platform::NativeHandle handle = platform::InvalidHandle; // open on the loader, or invalid
        // Set (to the text shown) when the loader is there only past the cap;
        // it is left closed then.
        std::optional<std::string> beyondCap;
    };
    // The exports' lookup: the loader among the first LookupInterfaceLimit
    // interfaces. An interface that opens and cannot say its IDs or give
    // its descriptor ends the look there.
    Capped withinCap();
    // Every interface, in the system's order; with `instanceId`, only that
    // device instance.
    platform::NativeHandle anywhere(const std::string& instanceId = {});
    // Among the interfaces at one USB port ("1-1.3") alone: the others are
    // passed over before they are opened.
    platform::NativeHandle atPort(const std::string& port);

private:
    enum class Examined { Isp, NotIsp, EndLookup };
    // One interface: the loader (left open in `found`), not it, or the end
    // of the lookup. `quiet` looks without message boxes and passes over
    // what would end the lookup (for the look past the cap).
    Examined examine(platform::DeviceListing& list, const platform::ListedDevice& listed, bool quiet,
                     platform::NativeHandle& found);
    using Wanted = std::function<bool(platform::DeviceListing&, const platform::ListedDevice&)>;
    // The first loader among the interfaces `wanted` lets through.
    platform::NativeHandle first(const Wanted& wanted);
    void show(const char* text);

    platform::HidAccess& hid_;
    MessageOutput* messages_;
    platform::HidCaps caps_{}; // the record of the last capability query
};

} // namespace padflash::isp
