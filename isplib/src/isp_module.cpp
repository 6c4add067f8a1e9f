// The adapter's plumbing: the device per call, the message boxes, the
// failure line, and the temporary image file.

#include "isp_module.h"

#include <algorithm>

#include "padflash/temp_image.h"

namespace padflash::isp {

IspModule::IspModule(platform::HidAccess& hid, platform::UsbHubAccess& hub, MessageOutput& output, FailureLine failures)
    : hub_(hub), output_(output), failures_(std::move(failures)), session_(hid, hub, &output) {}

void IspModule::takeIspDevice() {
    lockError_.reset();
    if (!session_.isOpen()) session_.find();
    if (session_.isOpen() && !session_.lock()) lockError_ = session_.lastError();
}

void IspModule::showMessage(const char* text) { output_.show(text); }

void IspModule::reportFailure(IspOperation operation, const std::string& reason) {
    if (!failures_) return;
    LoaderError error = session_.lastError();
    if (lockError_) {
        // Another program holds the device: that is the reason, not the
        // transfer that then had no device.
        error = LoaderError{operation, std::nullopt, lockError_->system, lockError_->reason};
    } else if (!reason.empty() || error.operation != operation || error.reason.empty()) {
        error.operation = operation;
        error.page.reset();
        error.system = platform::SystemError{};
        error.reason = reason.empty() ? "failed" : reason;
    }
    failures_(describe(error));
}

bool IspModule::LoadTempImage(std::span<std::uint8_t, FlashSize> image) {
    // A short file leaves the rest zero; anything past 64 KiB is never read.
    std::fill(image.begin(), image.end(), std::uint8_t{0});
    return platform::readFileNoFollow(platform::tempImagePath(), image).has_value();
}

std::int32_t Test(MessageOutput& output) {
    output.show(MsgReadProtectOk);
    return 1;
}

} // namespace padflash::isp
