#pragma once
// The exports' adapter on a loader session: what the exports add to it is
// the lookup per call (the device is closed again when each export returns),
// the temporary image file, the library's message boxes and results as the
// exports return them. One instance lives for the whole process in the
// shared library, so its session's request buffer carries what one command
// left to the next; tests build theirs on fakes.
//
// Not thread-safe by design: callers make one call at a time.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "padflash/hid_access.h"
#include "padflash/loader_session.h"
#include "padflash/usb_hub_access.h"

namespace padflash::isp {

// How long a reconnect waits.
inline constexpr int ReconnectPauses = 31;
inline constexpr std::uint32_t ReconnectPauseMs = 1000;

// The message texts, exactly as the user sees them.
inline constexpr const char* MsgChecksumFailFormat = "CheckSum Fail! pBuffer[%x]:%x \n GetFeature_Buffer[%x]:%x \n";
inline constexpr const char* MsgVerifyFail = "Verify Function Fail !!!";
inline constexpr const char* MsgOpenFileError = "Open file error !!";
inline constexpr const char* MsgReadFail = "Read Function Fail !!!";
inline constexpr const char* MsgReadOk = "Read Function OK !";
inline constexpr const char* MsgReadProtectOk = "ReadProtect Function OK !!!";

// `Test`: touches no device and no module state.
std::int32_t Test(MessageOutput& output);

class IspModule {
public:
    // `failures` receives one line per failed export (operation, page and
    // the system's error); null: none.
    using FailureLine = std::function<void(const std::string& line)>;
    IspModule(platform::HidAccess& hid, platform::UsbHubAccess& hub, MessageOutput& output, FailureLine failures = {});
    IspModule(const IspModule&) = delete;
    IspModule& operator=(const IspModule&) = delete;

    // The exports' work; results as the exports return them.
    std::int32_t USBReconnect();
    std::int32_t USBMassErase165();
    std::int32_t USBDownload165();
    std::int32_t USBVerify165();
    std::int32_t USBExitIsp();
    std::int32_t ReadFlash(const char* path);

    // Reads the temporary image file into `image`, zero-filled; false when it
    // cannot be opened.
    bool LoadTempImage(std::span<std::uint8_t, FlashSize> image);

    LoaderSession& session() { return session_; }

private:
    // Closes the session's device when an export's scope ends, on every path.
    class HandleReleaser {
    public:
        explicit HandleReleaser(IspModule& module) : module_(module) {}
        ~HandleReleaser() { module_.session_.close(); }
        HandleReleaser(const HandleReleaser&) = delete;
        HandleReleaser& operator=(const HandleReleaser&) = delete;

    private:
        IspModule& module_;
    };

    // The device for this call alone: looked up unless one is open, then
    // locked. A device that cannot be had makes the operation's first
    // transfer fail as on a closed handle.
    void takeIspDevice();
    void showMessage(const char* text);
    // Writes the failure line of an export of `operation`: the session's
    // last error when it is of that operation, else `reason`.
    void reportFailure(IspOperation operation, const std::string& reason = {});

    platform::UsbHubAccess& hub_;
    MessageOutput& output_;
    FailureLine failures_;
    LoaderSession session_;
    std::optional<LoaderError> lockError_; // why takeIspDevice could not lock the device
    std::array<char, 256> messageText_{};  // the text of the last formatted message box
    std::array<std::uint8_t, FlashSize> image_{};
};

} // namespace padflash::isp
