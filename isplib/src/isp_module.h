#pragma once
// The ISP library's module state and operations, free of any platform: it
// talks to the ISP-mode device through HidAccess, walks the USB tree through
// UsbHubAccess and reports through MessageOutput. One instance lives for the
// whole process in the shared library; tests build theirs on fakes.
//
// Not thread-safe by design: callers make one call at a time.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "message_output.h"
#include "padflash/hid_access.h"
#include "padflash/usb_hub_access.h"

namespace padflash::isp {

inline constexpr std::size_t IspReportLength = 265;  // the only feature report length the loader uses
inline constexpr std::size_t FlashSize = 65536;
inline constexpr std::size_t PageSize = 256;
inline constexpr std::size_t PageCount = FlashSize / PageSize;

inline constexpr std::uint8_t CommandReportId = 2;
inline constexpr std::uint8_t DataReportId = 1;

inline constexpr std::uint8_t IspCmdErase = 0xA7;
inline constexpr std::uint8_t IspCmdWrite = 0xA8;
inline constexpr std::uint8_t IspCmdExit = 0xA9;
inline constexpr std::uint8_t IspCmdRead = 0xAA;

// How many HID interfaces the lookup examines, and how long a reconnect waits.
inline constexpr std::uint32_t LookupInterfaceLimit = 20;
inline constexpr int ReconnectPauses = 31;
inline constexpr std::uint32_t ReconnectPauseMs = 1000;

// The message texts, exactly as the user sees them.
inline constexpr const char* MsgPreparsedDataFail = "Get HID PREPARED DATA fail! \n";
inline constexpr const char* MsgChecksumFailFormat = "CheckSum Fail! pBuffer[%x]:%x \n GetFeature_Buffer[%x]:%x \n";
inline constexpr const char* MsgVerifyFail = "Verify Function Fail !!!";
inline constexpr const char* MsgOpenFileError = "Open file error !!";
inline constexpr const char* MsgReadFail = "Read Function Fail !!!";
inline constexpr const char* MsgReadOk = "Read Function OK !";
inline constexpr const char* MsgReadProtectOk = "ReadProtect Function OK !!!";
// Shown (with the device's path) when the exports' lookup finds the ISP-mode
// device only past the interfaces it examines.
inline constexpr const char* MsgIspBeyondCapPrefix =
    "ISP-mode device found beyond the first 20 HID interfaces; the library looks no further: unplug some "
    "other HID devices (keyboards, mice, ...) or flash with padflash-cli, which looks at all of them";
// Followed by the HID layer's reason, e.g. "flock /dev/hidraw3: EWOULDBLOCK, ...".
inline constexpr const char* MsgDeviceBusyPrefix = "Cannot take the ISP device: ";

// What an operation of the loader is, for progress and failure details.
enum class IspOperation { None, Lookup, Erase, Write, Verify, Read, Exit };

// "lookup", "erase", "write", "verify", "read", "exit" ("" for None).
const char* operationName(IspOperation operation);

// The detail of the last failure, in the manner of hidapi's hid_error: what
// was being done, at which page, and the system's reason.
struct IspError {
    IspOperation operation = IspOperation::None;
    std::optional<std::size_t> page;
    std::string reason; // "set feature report: EPIPE (Broken pipe)", "no ISP-mode device found"
    bool busy = false;  // the device is there, but another program holds it
};

// Told about every page that is through, and asked before each page whether
// to stop there. Called on the thread that runs the operation.
class IspProgress {
public:
    virtual ~IspProgress() = default;
    // `done` of `total` pages of `operation` are through (the erase is 1 of 1).
    virtual void pagesDone(IspOperation operation, std::size_t done, std::size_t total) = 0;
    // True ends the operation before its next page, as a failure.
    virtual bool stopRequested() { return false; }
};

// The first byte at which the flash differs from the image.
struct FlashMismatch {
    std::size_t address = 0;
    std::uint8_t expected = 0; // the image's byte
    std::uint8_t actual = 0;   // the flash's byte
};

// Whether a capability record is the ISP loader's.
bool isIspCaps(const platform::HidCaps& caps);
// Whether indexed string 1, as read into its 16-unit buffer, is exactly
// "USB ISP" terminated within the buffer.
bool isIspString(std::span<const char16_t> buffer);

// `Test`: touches no device and no module state.
std::int32_t Test(MessageOutput& output);

class IspModule {
public:
    IspModule(platform::HidAccess& hid, platform::UsbHubAccess& hub, MessageOutput& output);
    IspModule(const IspModule&) = delete;
    IspModule& operator=(const IspModule&) = delete;

    // The exports' work; results as the exports return them.
    std::int32_t USBReconnect();
    std::int32_t USBMassErase165();
    std::int32_t USBDownload165();
    std::int32_t USBVerify165();
    std::int32_t USBExitIsp();
    std::int32_t ReadFlash(const char* path);

    // Leaves IspHandle open on the ISP-mode device, or invalid. Examines the
    // first LookupInterfaceLimit interfaces; a matching device past them is
    // told in a message (and lastError()) and left closed.
    void FindIspDevice();
    // Whether the last FindIspDevice found the device only past the cap.
    bool ispBeyondCap() const { return ispBeyondCap_; }
    // Sends the probe request to every connected non-hub device of the USB tree.
    void ProbeUsbTree();
    // Sends the probe request to the device at one USB port ("1-1.3": bus B
    // is host controller B - 1, then the port on each hub from the root hub
    // down) and to nothing else. False when no device that is not a hub is
    // connected there (or the port cannot be reached); the device's answer
    // does not count.
    bool probeUsbPort(const std::string& port);
    // Reads the temporary image file into `image`, zero-filled; false when it
    // cannot be opened.
    bool LoadTempImage(std::span<std::uint8_t, FlashSize> image);

    // For callers inside the process (the command line), beside the exports
    // and without changing them: the device is looked up once and stays open
    // from openIspDevice() to closeIspDevice(), the image comes from memory,
    // each page is reported to the progress observer, and every failure
    // leaves its detail in lastError().
    bool openIspDevice();
    // The same, but only an ISP-mode device at this USB port is taken; the
    // interfaces at other ports are never opened.
    bool openIspDeviceAt(const std::string& port);
    void closeIspDevice();
    bool isIspDeviceOpen() const { return IspHandle != platform::InvalidHandle; }
    bool eraseFlash();
    bool writeImage(std::span<const std::uint8_t, FlashSize> image);
    // False on a failure or a difference; a difference also fills `mismatch`.
    bool verifyImage(std::span<const std::uint8_t, FlashSize> image, std::optional<FlashMismatch>& mismatch);
    bool readImage(std::span<std::uint8_t, FlashSize> flash);
    bool exitIsp();

    // Null: no progress reports and no stop (so the exports behave as ever).
    void setProgress(IspProgress* progress) { progress_ = progress; }
    const IspError& lastError() const { return lastError_; }

    platform::NativeHandle IspHandle = platform::InvalidHandle;
    platform::HidCaps IspCaps{};
    std::array<std::uint8_t, IspReportLength> SendReport{};
    std::array<std::uint8_t, IspReportLength> ReplyReport{};

private:
    // Closes IspHandle when an export's scope ends, on every path.
    class HandleReleaser {
    public:
        explicit HandleReleaser(IspModule& module) : module_(module) {}
        ~HandleReleaser() { module_.closeIspHandle(); }
        HandleReleaser(const HandleReleaser&) = delete;
        HandleReleaser& operator=(const HandleReleaser&) = delete;
    private:
        IspModule& module_;
    };

    void closeIspHandle();
    enum class Examined { Isp, NotIsp, EndLookup };
    Examined examineInterface(std::uint32_t index, bool quiet);
    // FindIspDevice without the cap, for openIspDevice().
    void findIspDeviceAnywhere();
    // FindIspDevice without the cap, restricted to the interfaces at one USB
    // port: the others are never opened.
    void findIspDeviceAt(const std::string& port);
    // Runs FindIspDevice when IspHandle is invalid, then takes the device
    // for this call alone (see lockIspHandle).
    void takeIspDevice();
    // Locks IspHandle against other programs for the rest of the call. When
    // another holds it, says why, closes IspHandle and returns false, so the
    // call goes on as if no device were there and fails like a failed send.
    bool lockIspHandle();
    void showMessage(const char* text);
    bool send();
    bool fetch();
    // Sends the read request for `page` and fetches the reply into ReplyReport.
    bool readPage(std::uint8_t page);

    // The page loops that the exports and the in-process operations share.
    // Each failure is recorded in lastError_.
    bool sendErase();
    bool writePages(std::span<const std::uint8_t, FlashSize> image);
    enum class Compare { Equal, Failed, Differs };
    Compare comparePages(std::span<const std::uint8_t, FlashSize> image, FlashMismatch& mismatch);
    bool sendExit();
    // Starts an operation: clears the last error and names what a failure is of.
    void begin(IspOperation operation);
    // Before page `page`: false (and a recorded failure) when asked to stop.
    bool mayGoOn(std::size_t page);
    void pageDone(std::size_t done, std::size_t total);
    void fail(std::string reason);

    void probeRootHub(platform::NativeHandle controller);
    // The root hub's name of an open host controller; empty when it cannot be had.
    std::string rootHubName(platform::NativeHandle controller);
    void probeHub(const std::string& hubName, int depth);
    void probePort(platform::NativeHandle hub, std::uint32_t port);
    std::string connectedHubName(platform::NativeHandle hub, std::uint32_t port);

    platform::HidAccess& hid_;
    platform::UsbHubAccess& hub_;
    MessageOutput& output_;
    std::array<char, 256> messageText_{};  // the text of the last formatted message box
    std::array<std::uint8_t, FlashSize> image_{};
    IspProgress* progress_ = nullptr;
    IspError lastError_;
    IspOperation operation_ = IspOperation::None;
    std::optional<std::size_t> page_;
    bool ispBeyondCap_ = false;
};

} // namespace padflash::isp
