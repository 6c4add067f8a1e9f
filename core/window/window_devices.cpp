// Device detection: recognising the pad in application and ISP mode among
// the devices the controller reports, and the connection display.

#include "window_logic.h"

#include "isp_library.h"
#include "pad_list.h"

namespace padflash::core {

void WindowLogic::showConnection(Colour colour, const std::string& text) {
    view_.setColour(Control::Shape1, colour);
    view_.setText(Control::lConnect, text);
    view_.setColour(Control::lConnect, colour);
}

bool WindowLogic::HidCtlEnumerate(HidDevice* HidDev, int Idx) {
    view_.processPendingEvents();
    takeIspExit();
    HidController& devices = *environment_.devices;
    const std::uint32_t vendor = HidDev->VendorID();

    if (vendor == state.AppVid || vendor == state.AltAppVid) {
        HidDevice* slot = nullptr;
        devices.CheckOutByIndex(slot, Idx); // already ours when it fails
        state.AppDevice = HidDev;
        state.AppDevice->Tag = PadTag;
        state.AppDeviceConnected = true;
        state.IspDeviceConnected = false;
        state.AppDeviceVid = vendor;
        showConnection(Colour::Blue, "  Connect");
        view_.setText(Control::Label5, std::string());
        state.IspArmed = -1;
        // "…x.yy" style version strings: characters 12, 13 and 14 make "x.yy".
        const std::string version = padVersionText(state.AppDevice->IndexedString(VersionStringIndex));
        if (!version.empty()) view_.setText(Control::DevVer, version);
    }

    const bool armedIsp = HidDev->VendorID() == IspVendor && HidDev->ProductID() == IspProduct && state.IspArmed != 0;
    const bool alwaysIsp = HidDev->VendorID() == IspVendorAlways && HidDev->ProductID() == IspProduct;
    for (bool take : {armedIsp, alwaysIsp}) {
        // Still listed while it restarts after its exit, but no longer there
        // to be written.
        if (!take || HidDev == leavingIsp_) continue;
        HidDevice* slot = nullptr;
        devices.CheckOutByIndex(slot, Idx);
        state.IspDevice = HidDev;
        state.IspDeviceConnected = true;
        showConnection(Colour::Blue, " ISP Connect");
    }
    return true;
}

void WindowLogic::HidCtlArrival(HidDevice*) { view_.processPendingEvents(); }

void WindowLogic::HidCtlDeviceUnplug(HidDevice* HidDev) {
    view_.processPendingEvents();
    // An exit still pending belongs to the device held now, not to a later one.
    takeIspExit();

    HidDevice* released = nullptr;
    if (HidDev->VendorID() == state.AppDeviceVid && HidDev->Tag == PadTag && state.AppDevice) {
        // Whichever pad is held goes: the pad's slot holds one object only.
        released = state.AppDevice;
        releaseDevice(state.AppDevice);
        state.AppDevice = nullptr;
        showConnection(Colour::Black, "DisConnect");
        state.AppDeviceConnected = false;
        // The pad left application mode (into ISP mode, or unplugged): its
        // version is no longer known, and may change before it is back.
        view_.setText(Control::DevVer, " ");
    }
    if (isIspIdentity(HidDev->VendorID(), HidDev->ProductID()) && state.IspDevice) {
        if (state.IspDevice != released) releaseDevice(state.IspDevice);
        state.IspDevice = nullptr;
        showConnection(Colour::Black, "ISP DisConnect");
        state.IspArmed = 0;
        state.IspDeviceConnected = false;
    }
}

void WindowLogic::HidCtlDeviceChange() { enumerateDevices(); }

void WindowLogic::takeIspExit() {
    if (!IspExitAccepted.exchange(false) || !state.IspDevice) return;
    leavingIsp_ = state.IspDevice;
    state.IspDeviceConnected = false;
}

void WindowLogic::releaseDevice(HidDevice* device) {
    // The controller may free it now: nothing may compare against it later.
    if (device == leavingIsp_) leavingIsp_ = nullptr;
    environment_.devices->CheckIn(device);
}

void WindowLogic::enumerateDevices() {
    environment_.devices->Enumerate(
        [this](HidDevice& device, int position) { return HidCtlEnumerate(&device, position); });
}

} // namespace padflash::core
