// The loader's commands: erase, page writes, read-back and exit. SendReport
// is shared by all of them and each command sets only its own bytes, so
// whatever the previous report left in the others goes out again.

#include "isp_module.h"

#include <algorithm>
#include <cstdio>
#include <memory>

namespace padflash::isp {
namespace {

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

} // namespace

bool IspModule::readPage(std::uint8_t page) {
    SendReport[0] = CommandReportId;
    SendReport[1] = IspCmdRead;
    SendReport[2] = page;
    SendReport[3] = 0;
    SendReport[4] = 0x01;
    SendReport[5] = 0x00;
    if (!send()) return false;
    ReplyReport[0] = DataReportId; // selects the data report to fetch
    return fetch();
}

bool IspModule::sendErase() {
    SendReport[0] = CommandReportId;
    SendReport[1] = IspCmdErase;
    if (!send()) return false;
    pageDone(1, 1);
    return true;
}

bool IspModule::writePages(std::span<const std::uint8_t, FlashSize> image) {
    for (std::size_t page = 0; page < PageCount; ++page) {
        if (!mayGoOn(page)) return false;
        SendReport[0] = DataReportId;
        SendReport[1] = IspCmdWrite;
        SendReport[2] = static_cast<std::uint8_t>(page);
        SendReport[3] = 0;
        SendReport[4] = 0x01;
        SendReport[5] = 0x00;
        const auto* data = image.data() + page * PageSize;
        std::copy(data, data + PageSize, SendReport.begin() + 9);
        if (!send()) return false;
        pageDone(page + 1, PageCount);
    }
    return true;
}

IspModule::Compare IspModule::comparePages(std::span<const std::uint8_t, FlashSize> image, FlashMismatch& mismatch) {
    for (std::size_t page = 0; page < PageCount; ++page) {
        if (!mayGoOn(page) || !readPage(static_cast<std::uint8_t>(page))) return Compare::Failed;
        for (std::size_t k = 0; k < PageSize; ++k) {
            const std::size_t offset = page * PageSize + k;
            if (image[offset] != ReplyReport[1 + k]) {
                mismatch = FlashMismatch{offset, image[offset], ReplyReport[1 + k]};
                char text[64];
                std::snprintf(text, sizeof text, "the flash differs at 0x%04X", static_cast<unsigned>(offset));
                fail(text);
                return Compare::Differs;
            }
        }
        pageDone(page + 1, PageCount);
    }
    return Compare::Equal;
}

bool IspModule::sendExit() {
    SendReport[0] = CommandReportId;
    SendReport[1] = IspCmdExit;
    if (!send()) return false;
    pageDone(1, 1);
    return true;
}

std::int32_t IspModule::USBMassErase165() {
    HandleReleaser release(*this);
    begin(IspOperation::Erase);
    takeIspDevice();
    return sendErase() ? 0 : 1;
}

std::int32_t IspModule::USBDownload165() {
    HandleReleaser release(*this);
    begin(IspOperation::Write);
    if (!LoadTempImage(image_)) return 1;
    takeIspDevice();
    return writePages(image_) ? 0 : 1;
}

std::int32_t IspModule::USBVerify165() {
    HandleReleaser release(*this);
    begin(IspOperation::Verify);
    if (!LoadTempImage(image_)) {
        showMessage(MsgOpenFileError);
        return 0;
    }
    takeIspDevice();
    FlashMismatch mismatch;
    switch (comparePages(image_, mismatch)) {
    case Compare::Equal:
        return 1;
    case Compare::Failed:
        showMessage(MsgVerifyFail);
        return 0;
    case Compare::Differs:
        std::snprintf(messageText_.data(), messageText_.size(), MsgChecksumFailFormat,
                      static_cast<unsigned>(mismatch.address), static_cast<unsigned>(mismatch.expected),
                      static_cast<unsigned>(mismatch.address % PageSize), static_cast<unsigned>(mismatch.actual));
        showMessage(messageText_.data());
        return 0;
    }
    return 0;
}

std::int32_t IspModule::USBExitIsp() {
    HandleReleaser release(*this);
    begin(IspOperation::Exit);
    takeIspDevice();
    if (IspHandle == platform::InvalidHandle) return 1;
    return sendExit() ? 0 : 1;
}

std::int32_t IspModule::ReadFlash(const char* path) {
    File file(path ? std::fopen(path, "wb") : nullptr);
    if (!file) {
        showMessage(MsgOpenFileError);
        return 1;
    }
    // Unbuffered, so a write that the file refuses shows at that page and
    // not later when nobody looks.
    std::setvbuf(file.get(), nullptr, _IONBF, 0);

    HandleReleaser release(*this);
    begin(IspOperation::Read);
    takeIspDevice();
    const char* outcome = MsgReadOk;
    for (std::size_t page = 0; page < PageCount; ++page) {
        if (!mayGoOn(page) || !readPage(static_cast<std::uint8_t>(page)) ||
            std::fwrite(ReplyReport.data() + 1, 1, PageSize, file.get()) != PageSize) {
            outcome = MsgReadFail;
            break;
        }
    }
    if (outcome == MsgReadOk && std::fflush(file.get()) != 0) outcome = MsgReadFail;
    // The box comes first; the device and the file are closed after it.
    showMessage(outcome);
    return 1;
}

// ---- In-process operations: the device stays open between them ------------

bool IspModule::openIspDevice() {
    begin(IspOperation::Lookup);
    if (IspHandle == platform::InvalidHandle) {
        findIspDeviceAnywhere();
        if (IspHandle == platform::InvalidHandle) {
            fail("no ISP-mode device found");
            return false;
        }
    }
    // Held for the whole run; another program's hold is the failure.
    return lockIspHandle();
}

bool IspModule::openIspDeviceAt(const std::string& port) {
    begin(IspOperation::Lookup);
    if (IspHandle == platform::InvalidHandle) {
        findIspDeviceAt(port);
        if (IspHandle == platform::InvalidHandle) {
            fail("no ISP-mode device found at port " + port);
            return false;
        }
    }
    return lockIspHandle();
}

void IspModule::closeIspDevice() { closeIspHandle(); }

bool IspModule::eraseFlash() {
    begin(IspOperation::Erase);
    return sendErase();
}

bool IspModule::writeImage(std::span<const std::uint8_t, FlashSize> image) {
    begin(IspOperation::Write);
    return writePages(image);
}

bool IspModule::verifyImage(std::span<const std::uint8_t, FlashSize> image, std::optional<FlashMismatch>& mismatch) {
    begin(IspOperation::Verify);
    mismatch.reset();
    FlashMismatch found;
    const Compare result = comparePages(image, found);
    if (result == Compare::Differs) mismatch = found;
    return result == Compare::Equal;
}

bool IspModule::readImage(std::span<std::uint8_t, FlashSize> flash) {
    begin(IspOperation::Read);
    for (std::size_t page = 0; page < PageCount; ++page) {
        if (!mayGoOn(page) || !readPage(static_cast<std::uint8_t>(page))) return false;
        std::copy_n(ReplyReport.begin() + 1, PageSize, flash.begin() + static_cast<std::ptrdiff_t>(page * PageSize));
        pageDone(page + 1, PageCount);
    }
    return true;
}

bool IspModule::exitIsp() {
    begin(IspOperation::Exit);
    return sendExit();
}

} // namespace padflash::isp
