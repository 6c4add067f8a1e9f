// Device detection: recognising the pad in application and ISP mode among
// the devices the controller reports, and the connection display.

#include "form1.h"

#include "hid_device_controller.h"
#include "pad_list.h"
#include "label.h"
#include "lamp_shape.h"
#include "state.h"

#include <QCoreApplication>

namespace padflash {
namespace {

using core::IspProduct;
using core::IspVendor;
using core::IspVendorAlways;

constexpr std::int32_t PadTag = 1000;

} // namespace

void TForm1::showConnection(const QColor& color, const QString& text) {
    Shape1->setBrushColor(color);
    lConnect->setText(text);
    lConnect->setTextColour(color);
}

bool TForm1::HidCtlEnumerate(core::HidDevice* HidDev, int Idx) {
    QCoreApplication::processEvents();
    takeIspExit();
    core::HidController& devices = HidCtl->devices();
    const std::uint32_t vendor = HidDev->VendorID();

    if (vendor == AppVid || vendor == AltAppVid) {
        core::HidDevice* slot = nullptr;
        devices.CheckOutByIndex(slot, Idx); // already ours when it fails
        AppDevice = HidDev;
        AppDevice->Tag = PadTag;
        AppDeviceConnected = true;
        IspDeviceConnected = false;
        AppDeviceVid = vendor;
        showConnection(Qt::blue, QStringLiteral("  Connect"));
        Label5->setText(QString());
        IspArmed = -1;
        // "…x.yy" style version strings: characters 12, 13 and 14 make "x.yy".
        const std::string version = core::padVersionText(AppDevice->IndexedString(core::VersionStringIndex));
        if (!version.empty())
            DevVer->setText(QString::fromLatin1(version.data(), static_cast<qsizetype>(version.size())));
    }

    const bool armedIsp = HidDev->VendorID() == IspVendor && HidDev->ProductID() == IspProduct && IspArmed != 0;
    const bool alwaysIsp = HidDev->VendorID() == IspVendorAlways && HidDev->ProductID() == IspProduct;
    for (bool take : {armedIsp, alwaysIsp}) {
        // Still listed while it restarts after its exit, but no longer there
        // to be written.
        if (!take || HidDev == leavingIsp_) continue;
        core::HidDevice* slot = nullptr;
        devices.CheckOutByIndex(slot, Idx);
        IspDevice = HidDev;
        IspDeviceConnected = true;
        showConnection(Qt::blue, QStringLiteral(" ISP Connect"));
    }
    return true;
}

void TForm1::HidCtlArrival(core::HidDevice*) { QCoreApplication::processEvents(); }

void TForm1::HidCtlDeviceUnplug(core::HidDevice* HidDev) {
    QCoreApplication::processEvents();
    // An exit still pending belongs to the device held now, not to a later one.
    takeIspExit();

    core::HidDevice* released = nullptr;
    if (HidDev->VendorID() == AppDeviceVid && HidDev->Tag == PadTag && AppDevice) {
        // Whichever pad is held goes: the pad's slot holds one object only.
        released = AppDevice;
        releaseDevice(AppDevice);
        AppDevice = nullptr;
        showConnection(Qt::black, QStringLiteral("DisConnect"));
        AppDeviceConnected = false;
        // The pad left application mode (into ISP mode, or unplugged): its
        // version is no longer known, and may change before it is back.
        DevVer->setText(QStringLiteral(" "));
    }
    if (core::isIspIdentity(HidDev->VendorID(), HidDev->ProductID()) && IspDevice) {
        if (IspDevice != released) releaseDevice(IspDevice);
        IspDevice = nullptr;
        showConnection(Qt::black, QStringLiteral("ISP DisConnect"));
        IspArmed = 0;
        IspDeviceConnected = false;
    }
}

void TForm1::HidCtlDeviceChange(QObject*) { enumerateDevices(); }

void TForm1::takeIspExit() {
    if (!IspExitAccepted.exchange(false) || !IspDevice) return;
    leavingIsp_ = IspDevice;
    IspDeviceConnected = false;
}

void TForm1::releaseDevice(core::HidDevice* device) {
    // The controller may free it now: nothing may compare against it later.
    if (device == leavingIsp_) leavingIsp_ = nullptr;
    HidCtl->devices().CheckIn(device);
}

void TForm1::enumerateDevices() {
    HidCtl->devices().Enumerate(
        [this](core::HidDevice& device, int position) { return HidCtlEnumerate(&device, position); });
}

} // namespace padflash
