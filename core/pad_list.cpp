#include "pad_list.h"

#include <array>

namespace padflash::core {

using platform::InvalidHandle;

bool isAppVendor(std::uint16_t vendor, std::uint16_t appVendor) {
    return vendor == appVendor || vendor == AltAppVendor;
}

bool isIspIdentity(std::uint16_t vendor, std::uint16_t product) {
    return (vendor == IspVendor || vendor == IspVendorAlways) && product == IspProduct;
}

std::string padVersionText(const std::string& string200) {
    if (string200.size() <= 13) return {};
    return string200.substr(11, 1) + "." + string200.substr(12, 2);
}

std::string readIndexedString(platform::HidAccess& hid, platform::NativeHandle device, std::uint32_t index) {
    if (index == 0 || index > 0xFF || device == InvalidHandle) return {};
    std::array<char16_t, 254> units{};
    if (!hid.getIndexedString(device, index, units)) return {};
    std::string text;
    for (char16_t unit : units) {
        if (unit == u'\0') break;
        text.push_back(unit < 0x80 ? static_cast<char>(unit) : '?');
    }
    return text;
}

namespace {

bool isKnownVendor(std::uint16_t vendor, std::uint16_t appVendor) {
    return isAppVendor(vendor, appVendor) || vendor == IspVendor || vendor == IspVendorAlways;
}

} // namespace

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

namespace {

bool atPort(platform::HidAccess& hid, std::uint32_t index, const std::optional<std::string>& port) {
    return !port || hid.listedPort(index) == *port;
}

} // namespace

std::set<std::string> presentInstanceIds(platform::HidAccess& hid, const std::optional<std::string>& port) {
    std::set<std::string> ids;
    if (!hid.openDeviceList()) return ids;
    for (std::uint32_t index = 0; hid.enumerateInterface(index); ++index) {
        if (!atPort(hid, index, port)) continue;
        if (auto id = hid.interfaceInstanceId(index)) ids.insert(*id);
        else if (auto path = hid.interfacePath(index)) ids.insert(*path);
    }
    hid.closeDeviceList();
    return ids;
}

PadList listPads(platform::HidAccess& hid, std::uint16_t appVendor, const std::optional<std::string>& port) {
    PadList list;
    if (!hid.openDeviceList()) return list;
    struct Listed {
        std::string path, instanceId;
        std::optional<platform::HidAttributes> ids;
        std::string port, serial;
    };
    std::vector<Listed> present;
    for (std::uint32_t index = 0; hid.enumerateInterface(index); ++index) {
        if (!atPort(hid, index, port)) continue;
        const auto path = hid.interfacePath(index);
        if (!path) continue;
        const auto instanceId = hid.interfaceInstanceId(index);
        present.push_back({*path, instanceId ? *instanceId : *path, hid.listedAttributes(index),
                           hid.listedPort(index).value_or(""), hid.listedSerial(index).value_or("")});
    }
    hid.closeDeviceList();

    for (const Listed& entry : present) {
        const platform::NativeHandle device = hid.open(entry.path);
        if (device == InvalidHandle) {
            // Only devices that may be ours are worth a line, and not one
            // that is just leaving (its node is already gone).
            const platform::SystemError error = hid.lastError();
            const bool leaving = error.kind == platform::ErrorKind::NotFound || error.kind == platform::ErrorKind::Gone;
            if (!leaving && entry.ids && isKnownVendor(entry.ids->VendorID, appVendor)) {
                list.unopened.push_back({entry.ids->VendorID, entry.ids->ProductID, entry.path, error.text,
                                         error.kind == platform::ErrorKind::Permission});
            }
            continue;
        }
        platform::HidAttributes attributes;
        if (hid.getAttributes(device, attributes)) {
            PadEntry pad{PadMode::Application, attributes.VendorID, attributes.ProductID, entry.path,
                         entry.instanceId, {}, entry.port, entry.serial};
            if (isIspIdentity(attributes.VendorID, attributes.ProductID)) {
                pad.mode = PadMode::Isp;
                list.pads.push_back(std::move(pad));
            } else if (isAppVendor(attributes.VendorID, appVendor)) {
                pad.version = padVersionText(readIndexedString(hid, device, VersionStringIndex));
                list.pads.push_back(std::move(pad));
            }
        }
        hid.close(device);
    }
    return list;
}

std::vector<ListedPad> listPadsUnopened(platform::HidAccess& hid, std::uint16_t appVendor) {
    std::vector<ListedPad> pads;
    if (!hid.openDeviceList()) return pads;
    for (std::uint32_t index = 0; hid.enumerateInterface(index); ++index) {
        const auto ids = hid.listedAttributes(index);
        const auto port = hid.listedPort(index);
        if (!ids || !port) continue;
        const bool isp = isIspIdentity(ids->VendorID, ids->ProductID);
        if (!isp && !isAppVendor(ids->VendorID, appVendor)) continue;
        const auto instanceId = hid.interfaceInstanceId(index);
        pads.push_back({*port, instanceId.value_or(*port), isp ? PadMode::Isp : PadMode::Application});
    }
    hid.closeDeviceList();
    return pads;
}

} // namespace padflash::core
