// The exports' commands on the session: erase, download, verify, exit and
// the flash read into a file, each with the device looked up for the call.

#include "isp_module.h"

#include <cerrno>
#include <cstdio>
#include <memory>

#include "padflash/temp_image.h"

namespace padflash::isp {
namespace {

// Only a non-null stream reaches this deleter, so a failed fopen is never closed; the File holding
// it closes the stream on each return of ReadFlash.
struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

} // namespace

std::int32_t IspModule::USBMassErase165() {
    // Declared first so that the device takeIspDevice opens is closed only after the erase result
    // and the failure line are done, on both returns.
    HandleReleaser release(*this);
    takeIspDevice();
    if (session_.erase()) return 0;
    reportFailure(IspOperation::Erase);
    return 1;
}

std::int32_t IspModule::USBDownload165() {
    HandleReleaser release(*this);
    // The image is loaded before any device is taken, so a missing file fails the download without
    // opening or locking a pad.
    if (!LoadTempImage(image_)) {
        reportFailure(IspOperation::Write, "cannot read the temporary image file " + platform::tempImagePath());
        return 1;
    }
    takeIspDevice();
    if (session_.write(image_)) return 0;
    reportFailure(IspOperation::Write);
    return 1;
}

// Results run the other way from the other commands: 1 when every page matches, and 0 for a
// missing file, a failed transfer or a differing byte.
std::int32_t IspModule::USBVerify165() {
    HandleReleaser release(*this);
    if (!LoadTempImage(image_)) {
        showMessage(MsgOpenFileError);
        reportFailure(IspOperation::Verify, "cannot read the temporary image file " + platform::tempImagePath());
        return 0;
    }
    takeIspDevice();
    std::optional<FlashMismatch> mismatch;
    if (session_.verify(image_, mismatch)) return 1;
    // No mismatch means the compare ended on a transfer failure or a stop request, not on a
    // differing byte.
    if (!mismatch) {
        showMessage(MsgVerifyFail);
    } else {
        // The third value is the byte's offset inside its page, e.g. an address of PageSize + 5
        // prints 5; text longer than the 256-byte buffer is cut off.
        std::snprintf(messageText_.data(), messageText_.size(), MsgChecksumFailFormat,
                      static_cast<unsigned>(mismatch->address), static_cast<unsigned>(mismatch->expected),
                      static_cast<unsigned>(mismatch->address % PageSize), static_cast<unsigned>(mismatch->actual));
        showMessage(messageText_.data());
    }
    reportFailure(IspOperation::Verify);
    return 0;
}

std::int32_t IspModule::USBExitIsp() {
    HandleReleaser release(*this);
    takeIspDevice();
    // isOpen is tested first because a failed lookup or lock leaves the session closed, and then
    // no exit request is sent.
    if (session_.isOpen() && session_.exit()) return 0;
    reportFailure(IspOperation::Exit, session_.isOpen() ? std::string() : "no ISP-mode device found");
    return 1;
}

std::int32_t IspModule::ReadFlash(const char* path) {
    // The file is created before the device is taken, so a null or unwritable path never touches
    // the pad.
    File file(path ? std::fopen(path, "wb") : nullptr);
    if (!file) {
        showMessage(MsgOpenFileError);
        reportFailure(IspOperation::Read, std::string("cannot create ") + (path ? path : "(no file name)"));
        return 1;
    }
    // Unbuffered, so a write that the file refuses shows at that page and
    // not later when nobody looks.
    std::setvbuf(file.get(), nullptr, _IONBF, 0);

    HandleReleaser release(*this);
    takeIspDevice();
    bool ok = session_.read([&](std::size_t, std::span<const std::uint8_t, PageSize> data) {
        // The error recorded below survives, since read fills in its own reason only when
        // lastError_ has none.
        if (std::fwrite(data.data(), 1, data.size(), file.get()) == data.size()) return true;
        const platform::SystemError error = platform::errnoError(errno);
        session_.fail(std::string("cannot write ") + path + ": " + error.text, error);
        return false;
    });
    if (ok && std::fflush(file.get()) != 0) {
        const platform::SystemError error = platform::errnoError(errno);
        session_.fail(std::string("cannot write ") + path + ": " + error.text, error);
        ok = false;
    }
    // The box comes first; the device and the file are closed after it.
    showMessage(ok ? MsgReadOk : MsgReadFail);
    if (!ok) reportFailure(IspOperation::Read);
    return 1;
}

} // namespace padflash::isp
