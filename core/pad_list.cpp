/*
 * Finds the pads among the system's HID devices and tells what each is. listPads walks one
 * DeviceListing, skips any device whose listed IDs cannot be a pad, and identifies the rest. It
 * keeps the failures that unopenedWorthTelling passes, builds a PadEntry for each identified pad,
 * asks an application-mode pad for its version, and closes each handle it got. presentInstanceIds
 * and listPadsUnopened read only the listing and open no device, and all of them judge IDs through
 * the same vendor tests.
 */
#include "pad_list.h"

#include <array>

#include "firmware_file.h"

namespace padflash::core {

using platform::InvalidHandle;

bool isAppVendor(std::uint16_t vendor, std::uint16_t appVendor) {
    return vendor == appVendor || vendor == AltAppVendor;
}

bool isIspIdentity(std::uint16_t vendor, std::uint16_t product) {
    return (vendor == IspVendor || vendor == IspVendorAlways) && product == IspProduct;
}

// Characters 11 to 13, counted from zero, give the major and minor: a 14-character text ending in
// "105" gives "1.05"; a text of 13 characters or fewer gives an empty version.
std::string padVersionText(const std::string& string200) {
    if (string200.size() <= 13) return {};
    return string200.substr(11, 1) + "." + string200.substr(12, 2);
}

namespace {

std::optional<std::string> indexedString(platform::HidAccess& hid, platform::NativeHandle device, std::uint32_t index) {
    // Index 0, an index above 255 and an invalid handle are refused before any request. A nullopt,
    // unlike an empty text, tells readPadVersion that the read failed.
    if (index == 0 || index > 0xFF || device == InvalidHandle) return std::nullopt;
    std::array<char16_t, 254> units{};
    if (!hid.getIndexedString(device, index, units)) return std::nullopt;
    std::string text;
    // The zeroed buffer ends the text at the first NUL; a reply that has none gives all 254 units.
    for (char16_t unit : units) {
        if (unit == u'\0') break;
        text.push_back(unit < 0x80 ? static_cast<char>(unit) : '?');
    }
    return text;
}

} // namespace

std::string readIndexedString(platform::HidAccess& hid, platform::NativeHandle device, std::uint32_t index) {
    return indexedString(hid, device, index).value_or("");
}

void readPadVersion(platform::HidAccess& hid, platform::NativeHandle device, PadEntry& pad) {
    // One request can fail on a healthy bus (a lost packet, a busy device);
    // a pad that fails it twice has its version refused, not guessed.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // A successful read ends the loop and clears any reason the first attempt left, even when
        // the text is too short to hold a version.
        if (const auto text = indexedString(hid, device, VersionStringIndex)) {
            pad.version = padVersionText(*text);
            pad.versionUnread.clear();
            return;
        }
        const platform::SystemError error = hid.lastError();
        // A pad that is leaving (another program's mode change, a replug) is
        // no pad whose version failed: what it comes back as is for the
        // flash's next steps to see, and a pad in ISP mode is guarded by the
        // version its flash holds.
        if (error.kind == platform::ErrorKind::Gone || error.kind == platform::ErrorKind::NotFound) {
            pad.versionUnread.clear();
            return;
        }
        // Any other failure records its reason and tries once more, so after two failures the
        // reason kept is the second's; a system error with no text gets a fixed one.
        pad.versionUnread = error.text.empty() ? std::string("the request failed") : error.text;
    }
}

bool canBePad(const platform::HidAttributes& ids, std::uint16_t appVendor) {
    return isAppVendor(ids.VendorID, appVendor) || isIspIdentity(ids.VendorID, ids.ProductID);
}

bool worthOpening(platform::DeviceListing& list, const platform::ListedDevice& listed, std::uint16_t appVendor) {
    const auto ids = list.listedIds(listed.index);
    return !ids || canBePad(*ids, appVendor);
}

namespace {

bool isKnownVendor(std::uint16_t vendor, std::uint16_t appVendor) {
    return isAppVendor(vendor, appVendor) || vendor == IspVendor || vendor == IspVendorAlways;
}

} // namespace

// Traced on "1-1.3": each '-' or '.' must follow at least one digit and resets the flag, and the
// text must end on a digit. So "1-", "1-1..2", a '.' before the dash and a second '-' all fail; a
// text over 64 characters is refused first.
bool isPortPath(const std::string& text) {
    const auto dash = text.find('-');
    if (dash == 0 || dash == std::string::npos || text.size() > 64) return false;
    bool digit = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c >= '0' && c <= '9') {
            digit = true;
        } else if (i == dash || (c == '.' && i > dash)) {
            if (!digit) return false;
            digit = false;
        } else {
            return false;
        }
    }
    return digit;
}

std::optional<UnopenedDevice> unopenedWorthTelling(platform::DeviceListing& list, const platform::ListedDevice& listed,
                                                   const platform::IdentifiedDevice& identified,
                                                   std::uint16_t appVendor) {
    // Only a device that failed identification and has a listed path qualifies. Its listed IDs
    // decide, not IDs from an open, and an ISP vendor counts whatever its product ID is.
    if (identified.identified() || !listed.path) return std::nullopt;
    const platform::ErrorKind kind = identified.error.kind;
    if (kind == platform::ErrorKind::NotFound || kind == platform::ErrorKind::Gone) return std::nullopt;
    const auto ids = list.listedIds(listed.index);
    if (!ids || !isKnownVendor(ids->VendorID, appVendor)) return std::nullopt;
    return UnopenedDevice{
        ids->VendorID,     ids->ProductID, *listed.path, identified.error.text, kind == platform::ErrorKind::Permission,
        *identified.failed};
}

std::string unopenedText(const UnopenedDevice& device) {
    const char* step = device.step == platform::IdentifyStep::Open ? "cannot open " : "cannot identify ";
    return step + device.path + " (" + checksumHex(device.vendor) + ":" + checksumHex(device.product) +
           "): " + device.reason;
}

std::set<std::string> presentInstanceIds(platform::HidAccess& hid, const std::optional<std::string>& port) {
    std::set<std::string> ids;
    platform::DeviceListing list(hid);
    for (const platform::ListedDevice& listed : list.all(port)) ids.insert(listed.instanceId);
    return ids;
}

PadList listPads(platform::HidAccess& hid, std::uint16_t appVendor, const std::optional<std::string>& port) {
    PadList result;
    platform::DeviceListing list(hid);
    for (const platform::ListedDevice& listed : list.all(port)) {
        if (!worthOpening(list, listed, appVendor)) continue;
        const platform::IdentifiedDevice identified = list.identify(*listed.path);
        // A failed device is not closed here: only an identified one has a handle to close.
        if (!identified.identified()) {
            if (auto unopened = unopenedWorthTelling(list, listed, identified, appVendor))
                result.unopened.push_back(std::move(*unopened));
            continue;
        }
        const platform::HidAttributes& attributes = identified.attributes;
        // Only a pad's port and serial number are read.
        const bool isp = isIspIdentity(attributes.VendorID, attributes.ProductID);
        if (isp || isAppVendor(attributes.VendorID, appVendor)) {
            PadEntry pad{isp ? PadMode::Isp : PadMode::Application,
                         attributes.VendorID,
                         attributes.ProductID,
                         *listed.path,
                         listed.instanceId,
                         {},
                         list.port(listed.index).value_or(""),
                         list.serial(listed.index).value_or(""),
                         {}};
            // An ISP-mode pad gets no version request; the version is read before the handle is
            // closed below.
            if (!isp) readPadVersion(hid, identified.handle, pad);
            result.pads.push_back(std::move(pad));
        }
        // Each identified device is closed, pad or not.
        hid.close(identified.handle);
    }
    return result;
}

std::vector<ListedPad> listPadsUnopened(platform::HidAccess& hid, std::uint16_t appVendor) {
    std::vector<ListedPad> pads;
    platform::DeviceListing list(hid);
    for (const platform::ListedDevice& listed : list.all()) {
        const auto ids = list.listedIds(listed.index);
        const auto port = list.port(listed.index);
        // A device whose listing gives no IDs or no port is skipped, so a platform that tells
        // neither without an open yields an empty list.
        if (!ids || !port || !canBePad(*ids, appVendor)) continue;
        const bool isp = isIspIdentity(ids->VendorID, ids->ProductID);
        pads.push_back({*port, listed.instanceId, isp ? PadMode::Isp : PadMode::Application});
    }
    return pads;
}

} // namespace padflash::core
