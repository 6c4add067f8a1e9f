// Module state and the plumbing every operation shares.

#include "isp_module.h"

namespace padflash::isp {

IspModule::IspModule(platform::HidAccess& hid, platform::UsbHubAccess& hub, MessageOutput& output)
    : hid_(hid), hub_(hub), output_(output) {}

void IspModule::closeIspHandle() {
    if (IspHandle == platform::InvalidHandle) return;
    const platform::NativeHandle device = IspHandle;
    IspHandle = platform::InvalidHandle;
    hid_.close(device);
}

void IspModule::openIspDevice() {
    if (IspHandle == platform::InvalidHandle) FindIspDevice();
    lockIspHandle();
}

bool IspModule::lockIspHandle() {
    if (IspHandle == platform::InvalidHandle) return false;
    std::string reason;
    if (hid_.lockExclusive(IspHandle, reason)) return true;
    showMessage((MsgDeviceBusyPrefix + reason).c_str());
    closeIspHandle();
    return false;
}

void IspModule::showMessage(const char* text) { output_.show(text); }

// Every report is exactly the length the capability record gave; without a
// device the transfer fails as it would on a closed handle.
bool IspModule::send() {
    if (IspHandle == platform::InvalidHandle) return false;
    return hid_.setFeature(IspHandle, SendReport);
}

bool IspModule::fetch() {
    if (IspHandle == platform::InvalidHandle) return false;
    return hid_.getFeature(IspHandle, ReplyReport);
}

std::int32_t Test(MessageOutput& output) {
    output.show(MsgReadProtectOk);
    return 1;
}

} // namespace padflash::isp
