// The lookup of the ISP-mode device among the present HID interfaces.

#include "isp_module.h"

#include <string_view>

namespace padflash::isp {

using platform::HidCaps;
using platform::InvalidHandle;
using platform::NativeHandle;

bool isIspCaps(const HidCaps& caps) {
    // The loader is recognised by its capability record and string alone,
    // never by vendor or product ID.
    return caps.Usage == 1 && caps.UsagePage == 0xFF00 && caps.FeatureReportByteLength == IspReportLength &&
           caps.NumberLinkCollectionNodes == 1 && caps.NumberInputButtonCaps == 0 &&
           caps.NumberInputValueCaps == 0 && caps.NumberInputDataIndices == 0 &&
           caps.NumberOutputButtonCaps == 0 && caps.NumberOutputValueCaps == 0 &&
           caps.NumberOutputDataIndices == 0 && caps.NumberFeatureButtonCaps == 2 &&
           caps.NumberFeatureValueCaps == 0 && caps.NumberFeatureDataIndices == 2;
}

bool isIspString(std::span<const char16_t> buffer) {
    constexpr std::u16string_view expected = u"USB ISP";
    // The terminator must lie inside the buffer too.
    if (buffer.size() <= expected.size()) return false;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        if (buffer[i] != expected[i]) return false;
    }
    return buffer[expected.size()] == u'\0';
}

namespace {

// Releases the device list once, however the lookup ends.
class DeviceList {
public:
    explicit DeviceList(platform::HidAccess& hid) : hid_(hid), open_(hid.openDeviceList()) {}
    ~DeviceList() { if (open_) hid_.closeDeviceList(); }
    DeviceList(const DeviceList&) = delete;
    DeviceList& operator=(const DeviceList&) = delete;
    bool isOpen() const { return open_; }
private:
    platform::HidAccess& hid_;
    bool open_;
};

} // namespace

// One interface of the list: whether it is the loader (left open in
// IspHandle), is not, or ends the lookup. `quiet` looks without message boxes
// and passes over what would end the lookup (for the look past the cap).
IspModule::Examined IspModule::examineInterface(std::uint32_t index, bool quiet) {
    const std::optional<std::string> path = hid_.interfacePath(index);
    if (!path) return quiet ? Examined::NotIsp : Examined::EndLookup;
    const NativeHandle device = hid_.open(*path);
    if (device == InvalidHandle) return Examined::NotIsp;

    platform::HidAttributes attributes;
    if (!hid_.getAttributes(device, attributes)) {
        hid_.close(device);
        return quiet ? Examined::NotIsp : Examined::EndLookup;
    }
    IspHandle = device;

    platform::PreparsedData preparsed;
    if (!hid_.getPreparsedData(device, preparsed)) {
        if (!quiet) showMessage(MsgPreparsedDataFail);
        IspHandle = InvalidHandle;
        hid_.close(device);
        return quiet ? Examined::NotIsp : Examined::EndLookup;
    }
    // The status is not looked at: the record itself is tested below.
    (void)hid_.getCaps(preparsed, IspCaps);
    hid_.freePreparsedData(preparsed);
    if (!isIspCaps(IspCaps)) {
        IspHandle = InvalidHandle;
        hid_.close(device);
        return Examined::NotIsp;
    }

    std::array<char16_t, 16> name{};
    if (hid_.getIndexedString(device, 1, name) && isIspString(name)) return Examined::Isp;
    IspHandle = InvalidHandle;
    hid_.close(device);
    return Examined::NotIsp;
}

void IspModule::FindIspDevice() {
    IspHandle = InvalidHandle;
    ispBeyondCap_ = false;
    DeviceList list(hid_);
    if (!list.isOpen()) return;

    for (std::uint32_t index = 0; index < LookupInterfaceLimit; ++index) {
        if (!hid_.enumerateInterface(index)) continue;
        switch (examineInterface(index, false)) {
        case Examined::Isp:
        case Examined::EndLookup: return;
        case Examined::NotIsp: break;
        }
    }
    // The exports look no further, as their callers may expect; but a device
    // that is there and only hidden by the cap is told, not just missed.
    for (std::uint32_t index = LookupInterfaceLimit; hid_.enumerateInterface(index); ++index) {
        if (examineInterface(index, true) != Examined::Isp) continue;
        const std::string where = hid_.interfacePath(index).value_or("");
        closeIspHandle();
        ispBeyondCap_ = true;
        const std::string text = std::string(MsgIspBeyondCapPrefix) + " (" + where + ")";
        showMessage(text.c_str());
        fail(text);
        return;
    }
}

// The in-process lookup (the command line's) has no cap: it looks at every
// HID interface.
void IspModule::findIspDeviceAnywhere() {
    IspHandle = InvalidHandle;
    ispBeyondCap_ = false;
    DeviceList list(hid_);
    if (!list.isOpen()) return;
    for (std::uint32_t index = 0; hid_.enumerateInterface(index); ++index) {
        if (examineInterface(index, false) != Examined::NotIsp) return;
    }
}

void IspModule::findIspDeviceAt(const std::string& port) {
    IspHandle = InvalidHandle;
    ispBeyondCap_ = false;
    DeviceList list(hid_);
    if (!list.isOpen()) return;
    // Interfaces at other ports are passed over before they are opened, so
    // nothing reaches another pad.
    for (std::uint32_t index = 0; hid_.enumerateInterface(index); ++index) {
        if (hid_.listedPort(index) != port) continue;
        if (examineInterface(index, false) != Examined::NotIsp) return;
    }
}

} // namespace padflash::isp
