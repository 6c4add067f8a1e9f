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

void IspModule::takeIspDevice() {
    if (IspHandle == platform::InvalidHandle) FindIspDevice();
    lockIspHandle();
}

bool IspModule::lockIspHandle() {
    if (IspHandle == platform::InvalidHandle) return false;
    std::string reason;
    if (hid_.lockExclusive(IspHandle, reason)) return true;
    showMessage((MsgDeviceBusyPrefix + reason).c_str());
    fail(reason);
    lastError_.busy = true;
    closeIspHandle();
    return false;
}

void IspModule::showMessage(const char* text) { output_.show(text); }

const char* operationName(IspOperation operation) {
    switch (operation) {
    case IspOperation::None: return "";
    case IspOperation::Lookup: return "lookup";
    case IspOperation::Erase: return "erase";
    case IspOperation::Write: return "write";
    case IspOperation::Verify: return "verify";
    case IspOperation::Read: return "read";
    case IspOperation::Exit: return "exit";
    }
    return "";
}

void IspModule::begin(IspOperation operation) {
    operation_ = operation;
    page_.reset();
    lastError_ = IspError{};
}

void IspModule::fail(std::string reason) {
    lastError_ = IspError{operation_, page_, std::move(reason)};
}

bool IspModule::mayGoOn(std::size_t page) {
    page_ = page;
    if (progress_ && progress_->stopRequested()) {
        fail("stopped on request");
        return false;
    }
    return true;
}

void IspModule::pageDone(std::size_t done, std::size_t total) {
    if (progress_) progress_->pagesDone(operation_, done, total);
}

// Every report is exactly the length the capability record gave; without a
// device the transfer fails as it would on a closed handle.
bool IspModule::send() {
    if (IspHandle == platform::InvalidHandle) {
        fail("no ISP-mode device found");
        return false;
    }
    if (hid_.setFeature(IspHandle, SendReport)) return true;
    fail("set feature report: " + hid_.lastErrorText());
    return false;
}

bool IspModule::fetch() {
    if (IspHandle == platform::InvalidHandle) {
        fail("no ISP-mode device found");
        return false;
    }
    if (hid_.getFeature(IspHandle, ReplyReport)) return true;
    fail("get feature report: " + hid_.lastErrorText());
    return false;
}

std::int32_t Test(MessageOutput& output) {
    output.show(MsgReadProtectOk);
    return 1;
}

} // namespace padflash::isp
