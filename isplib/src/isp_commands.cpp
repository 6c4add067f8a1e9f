// The loader's commands: erase, page writes, read-back and exit. SendReport
// is shared by all of them and each command sets only its own bytes, so
// whatever the previous report left in the others goes out again.

#include "isp_module.h"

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

std::int32_t IspModule::USBMassErase165() {
    HandleReleaser release(*this);
    openIspDevice();
    SendReport[0] = CommandReportId;
    SendReport[1] = IspCmdErase;
    return send() ? 0 : 1;
}

std::int32_t IspModule::USBDownload165() {
    HandleReleaser release(*this);
    if (!LoadTempImage(image_)) return 1;
    openIspDevice();
    for (std::size_t page = 0; page < PageCount; ++page) {
        SendReport[0] = DataReportId;
        SendReport[1] = IspCmdWrite;
        SendReport[2] = static_cast<std::uint8_t>(page);
        SendReport[3] = 0;
        SendReport[4] = 0x01;
        SendReport[5] = 0x00;
        const auto* data = image_.data() + page * PageSize;
        std::copy(data, data + PageSize, SendReport.begin() + 9);
        if (!send()) return 1;
    }
    return 0;
}

std::int32_t IspModule::USBVerify165() {
    HandleReleaser release(*this);
    if (!LoadTempImage(image_)) {
        showMessage(MsgOpenFileError);
        return 0;
    }
    openIspDevice();
    for (std::size_t page = 0; page < PageCount; ++page) {
        if (!readPage(static_cast<std::uint8_t>(page))) {
            showMessage(MsgVerifyFail);
            return 0;
        }
        for (std::size_t k = 0; k < PageSize; ++k) {
            const std::size_t offset = page * PageSize + k;
            if (image_[offset] != ReplyReport[1 + k]) {
                std::snprintf(messageText_.data(), messageText_.size(), MsgChecksumFailFormat,
                              static_cast<unsigned>(offset), static_cast<unsigned>(image_[offset]),
                              static_cast<unsigned>(k), static_cast<unsigned>(ReplyReport[1 + k]));
                showMessage(messageText_.data());
                return 0;
            }
        }
    }
    return 1;
}

std::int32_t IspModule::USBExitIsp() {
    HandleReleaser release(*this);
    openIspDevice();
    if (IspHandle == platform::InvalidHandle) return 1;
    SendReport[0] = CommandReportId;
    SendReport[1] = IspCmdExit;
    return send() ? 0 : 1;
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
    openIspDevice();
    const char* outcome = MsgReadOk;
    for (std::size_t page = 0; page < PageCount; ++page) {
        if (!readPage(static_cast<std::uint8_t>(page)) ||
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

} // namespace padflash::isp
