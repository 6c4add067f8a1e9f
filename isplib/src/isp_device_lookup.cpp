// The lookups of the ISP-mode device among the present HID interfaces.

#include "padflash/isp_device_lookup.h"

#include <array>
#include <string_view>

namespace padflash::isp {

using platform::HidCaps;
using platform::InvalidHandle;
using platform::NativeHandle;

bool isIspCaps(const HidCaps& caps) {
    return caps.Usage == 1 && caps.UsagePage == 0xFF00 && caps.FeatureReportByteLength == loader::ReportLength &&
           caps.NumberLinkCollectionNodes == 1 && caps.NumberInputButtonCaps == 0 && caps.NumberInputValueCaps == 0 &&
           caps.NumberInputDataIndices == 0 && caps.NumberOutputButtonCaps == 0 && caps.NumberOutputValueCaps == 0 &&
           caps.NumberOutputDataIndices == 0 && caps.NumberFeatureButtonCaps == 2 && caps.NumberFeatureValueCaps == 0 &&
           caps.NumberFeatureDataIndices == 2;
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

IspDeviceLookup::IspDeviceLookup(platform::HidAccess& hid, MessageOutput* messages) : hid_(hid), messages_(messages) {}

void IspDeviceLookup::show(const char* text) {
    if (messages_) messages_->show(text);
}

IspDeviceLookup::Examined IspDeviceLookup::examine(platform::DeviceListing& list, const platform::ListedDevice& listed,
                                                   bool quiet, NativeHandle& found) {
    if (!listed.path) return quiet ? Examined::NotIsp : Examined::EndLookup;
    const platform::IdentifiedDevice identified = list.identify(*listed.path);
    if (!identified.identified()) {
        // One that cannot be opened is passed over; one that opens and
        // cannot say its IDs ends the look.
        if (identified.failed == platform::IdentifyStep::Open) return Examined::NotIsp;
        return quiet ? Examined::NotIsp : Examined::EndLookup;
    }
    const NativeHandle device = identified.handle;

    platform::PreparsedData preparsed;
    if (!hid_.getPreparsedData(device, preparsed)) {
        // The box comes while the device is still open.
        if (!quiet) show(MsgPreparsedDataFail);
        hid_.close(device);
        return quiet ? Examined::NotIsp : Examined::EndLookup;
    }
    // The status is not looked at: the record itself is tested below.
    (void)hid_.getCaps(preparsed, caps_);
    hid_.freePreparsedData(preparsed);
    if (!isIspCaps(caps_)) {
        hid_.close(device);
        return Examined::NotIsp;
    }

    std::array<char16_t, 16> name{};
    if (hid_.getIndexedString(device, 1, name) && isIspString(name)) {
        found = device;
        return Examined::Isp;
    }
    hid_.close(device);
    return Examined::NotIsp;
}

IspDeviceLookup::Capped IspDeviceLookup::withinCap() {
    Capped result;
    platform::DeviceListing list(hid_);
    if (!list.available()) return result;

    for (std::uint32_t index = 0; index < LookupInterfaceLimit; ++index) {
        if (!list.has(index)) continue;
        const Examined examined = examine(list, list.read(index), false, result.handle);
        if (examined != Examined::NotIsp) return result;
    }
    // The exports look no further, as their callers may expect; but a device
    // that is there and only hidden by the cap is told, not just missed.
    for (std::uint32_t index = LookupInterfaceLimit; list.has(index); ++index) {
        const platform::ListedDevice listed = list.read(index);
        NativeHandle device = InvalidHandle;
        if (examine(list, listed, true, device) != Examined::Isp) continue;
        hid_.close(device);
        result.beyondCap = std::string(MsgIspBeyondCapPrefix) + " (" + listed.path.value_or("") + ")";
        show(result.beyondCap->c_str());
        return result;
    }
    return result;
}

NativeHandle IspDeviceLookup::first(const Wanted& wanted) {
    platform::DeviceListing list(hid_);
    for (std::uint32_t index = 0; list.has(index); ++index) {
        const platform::ListedDevice listed = list.read(index);
        if (!wanted(list, listed)) continue;
        // What the system lists of its report descriptor rules out most
        // devices unopened: only one with the loader's record is asked.
        if (const auto caps = list.listedCaps(listed.index); caps && !isIspCaps(*caps)) continue;
        NativeHandle found = InvalidHandle;
        if (examine(list, listed, false, found) != Examined::NotIsp) return found;
    }
    return InvalidHandle;
}

NativeHandle IspDeviceLookup::anywhere(const std::string& instanceId) {
    return first([&instanceId](platform::DeviceListing&, const platform::ListedDevice& listed) {
        return instanceId.empty() || (listed.path && listed.instanceId == instanceId);
    });
}

NativeHandle IspDeviceLookup::atPort(const std::string& port) {
    // Interfaces at other ports are passed over before they are opened, so
    // nothing reaches another pad.
    return first([&port](platform::DeviceListing& list, const platform::ListedDevice& listed) {
        return list.port(listed.index) == port;
    });
}

} // namespace padflash::isp
