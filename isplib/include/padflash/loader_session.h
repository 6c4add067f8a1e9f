#pragma once
// A session with the pad's ISP loader: find and open the ISP-mode device (the
// first, or the one with a given device instance, or the one at a port),
// take it for this program alone, then erase, write an image, verify it,
// read the flash and leave ISP mode. Each operation reports its pages to a
// progress observer, stops between pages when asked, and leaves the detail
// of a failure in lastError(): which operation, at which page, and the
// system's error.
//
// The lookups are IspDeviceLookup's and the USB probe is UsbProbe's; the
// session holds the device they hand it and the commands on it. The
// library's exports are a thin adapter on one session that lives as long as
// the library; the command line drives a session of its own. Not
// thread-safe: one call at a time.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "padflash/device_listing.h"
#include "padflash/hid_access.h"
#include "padflash/isp_device_lookup.h"
#include "padflash/loader_protocol.h"
#include "padflash/message_output.h"
#include "padflash/system_error.h"
#include "padflash/usb_hub_access.h"
#include "padflash/usb_probe.h"

namespace padflash::isp {

using loader::FlashSize;
using loader::PageCount;
using loader::PageSize;
inline constexpr std::size_t IspReportLength = loader::ReportLength;

// The text the lock shows, exactly as the user sees it, followed by the HID
// layer's reason, e.g. "flock /dev/hidraw3: EWOULDBLOCK, ...".
inline constexpr const char* MsgDeviceBusyPrefix = "Cannot take the ISP device: ";

// What an operation of the loader is, for progress and failure details.
enum class IspOperation { None, Lookup, Erase, Write, Verify, Read, Exit };

// "lookup", "erase", "write", "verify", "read", "exit" ("" for None).
const char* operationName(IspOperation operation);

// The detail of the last failure: what was being done, at which page, and
// the system's error (kind None when the failure was not the system's, such
// as a difference found by a verify or a stop on request).
struct LoaderError {
    IspOperation operation = IspOperation::None;
    std::optional<std::size_t> page;
    platform::SystemError system;
    std::string reason; // "set feature report: EPIPE (Broken pipe)", "no ISP-mode device found"
    bool busy = false;  // the device is there, but another program holds it
};

// "write failed at page 17: set feature report: EPIPE (Broken pipe)".
std::string describe(const LoaderError& error);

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

using Image = std::span<const std::uint8_t, FlashSize>;

class LoaderSession {
public:
    // `messages` receives the lookup's and the lock's boxes; null: none.
    LoaderSession(platform::HidAccess& hid, platform::UsbHubAccess& hub, MessageOutput* messages = nullptr);
    ~LoaderSession();
    LoaderSession(const LoaderSession&) = delete;
    LoaderSession& operator=(const LoaderSession&) = delete;

    // The exports' lookup: the ISP-mode device among the first
    // LookupInterfaceLimit HID interfaces, left open, not yet locked. False
    // when none is there; a matching device past them is told in a message
    // (and lastError()), left closed, and beyondCap() says so.
    bool find();
    bool beyondCap() const { return beyondCap_; }
    // The lookup without the cap, over every HID interface; with
    // `instanceId`, only that device instance is taken.
    bool findAnywhere(const std::string& instanceId = {});
    // The lookup without the cap, among the interfaces at one USB port
    // ("1-1.3") alone: the others are passed over before they are opened.
    bool findAtPort(const std::string& port);
    // Takes the open device for this program alone until close(). When
    // another holds it, shows why, closes it and returns false.
    bool lock();
    // findAnywhere() unless a device is open, then lock(): the device stays
    // open and locked until close().
    bool open(const std::string& instanceId = {});
    // The same with findAtPort(): only an ISP-mode device at `port` is taken.
    bool openAtPort(const std::string& port);
    void close();
    bool isOpen() const { return handle_ != platform::InvalidHandle; }
    platform::NativeHandle handle() const { return handle_; }

    // Sends the "enter ISP" probe request to every connected non-hub device
    // of the USB tree, once.
    void probeUsbTree();
    // Sends the probe request to the device at one USB port ("1-1.3": bus B
    // is host controller B - 1, then the port on each hub from the root hub
    // down) and to nothing else. False when no device that is not a hub is
    // connected there (or the port cannot be reached); the device's answer
    // does not count.
    bool probeUsbPort(const std::string& port);

    bool erase();
    bool write(Image image);
    // False on a failure or a difference; a difference also fills `mismatch`.
    bool verify(Image image, std::optional<FlashMismatch>& mismatch);
    // Hands each page to `sink` as it is read; false from the sink ends the
    // read as a failure.
    using PageSink = std::function<bool(std::size_t page, std::span<const std::uint8_t, PageSize> data)>;
    bool read(const PageSink& sink);
    bool read(std::span<std::uint8_t, FlashSize> flash);
    bool exit();

    // Null: no progress reports and no stop.
    void setProgress(IspProgress* progress) { progress_ = progress; }
    const LoaderError& lastError() const { return lastError_; }
    // Records a failure of the operation under way that is not the device's
    // (the caller's file, say).
    void fail(std::string reason, platform::SystemError system = {});

private:
    enum class Compare { Equal, Failed, Differs };

    void begin(IspOperation operation);
    bool mayGoOn(std::size_t page);
    void pageDone(std::size_t done, std::size_t total);
    void show(const char* text);
    // The request in sendReport_ out, and a reply into replyReport_; every
    // report is exactly the loader's length. Without a device the transfer
    // fails as it would on a closed handle.
    bool send();
    bool fetch();
    // Records the failed transfer `what` ("set feature report"); false.
    bool transferFailed(const char* what);
    bool readPage(std::uint8_t page);
    Compare comparePages(Image image, FlashMismatch& mismatch);

    platform::HidAccess& hid_;
    MessageOutput* messages_;
    IspDeviceLookup lookup_;
    UsbProbe probe_;
    platform::NativeHandle handle_ = platform::InvalidHandle;
    // One buffer for every request: each request sets only its own bytes, so
    // what an earlier one left in the others goes out again.
    std::array<std::uint8_t, loader::ReportLength> sendReport_{};
    std::array<std::uint8_t, loader::ReportLength> replyReport_{};
    IspProgress* progress_ = nullptr;
    LoaderError lastError_;
    IspOperation operation_ = IspOperation::None;
    std::optional<std::size_t> page_;
    bool beyondCap_ = false;
};

} // namespace padflash::isp
