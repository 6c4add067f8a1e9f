// The loader session: the device that a lookup hands it, the lock, and the
// commands on the open loader. Every report goes out of the one request
// buffer, built with the protocol header's builders.

#include "padflash/loader_session.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace padflash::isp {

// None and any value outside the enum give an empty name, so describe then starts with " failed".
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

// E.g. a write that fails at page 5 with the reason "set feature report: X" becomes "write failed
// at page 5: set feature report: X".
std::string describe(const LoaderError& error) {
    std::string text = std::string(operationName(error.operation)) + " failed";
    if (error.page) text += " at page " + std::to_string(*error.page);
    return text + ": " + error.reason;
}

LoaderSession::LoaderSession(platform::HidAccess& hid, platform::UsbHubAccess& hub, MessageOutput* messages)
    : hid_(hid), messages_(messages), lookup_(hid, messages), probe_(hub) {}

LoaderSession::~LoaderSession() { close(); }

// handle_ is cleared before the platform close, so the session already reads as closed and a
// second close returns at once.
void LoaderSession::close() {
    if (handle_ == platform::InvalidHandle) return;
    const platform::NativeHandle device = handle_;
    handle_ = platform::InvalidHandle;
    hid_.close(device);
}

void LoaderSession::show(const char* text) {
    if (messages_) messages_->show(text);
}

// Any open device is closed first. A device seen only past the lookup cap is recorded as the
// failure of the current operation, since find does not call begin.
bool LoaderSession::find() {
    close();
    beyondCap_ = false;
    IspDeviceLookup::Capped found = lookup_.withinCap();
    handle_ = found.handle;
    if (found.beyondCap) {
        beyondCap_ = true;
        fail(std::move(*found.beyondCap));
    }
    return isOpen();
}

bool LoaderSession::findAnywhere(const std::string& instanceId) {
    close();
    beyondCap_ = false;
    handle_ = lookup_.anywhere(instanceId);
    return isOpen();
}

bool LoaderSession::findAtPort(const std::string& port) {
    close();
    beyondCap_ = false;
    handle_ = lookup_.atPort(port);
    return isOpen();
}

// The probe goes through the hub layer alone; the session's device plays no part.
void LoaderSession::probeUsbTree() { probe_.probeTree(); }

bool LoaderSession::probeUsbPort(const std::string& port) { return probe_.probePort(port); }

// On refusal the busy box is shown and the reason recorded; busy is set after fail, which replaces
// lastError_, and the device is closed, so isOpen is false afterwards.
bool LoaderSession::lock() {
    if (handle_ == platform::InvalidHandle) return false;
    std::string reason;
    if (hid_.lockExclusive(handle_, reason)) return true;
    show((MsgDeviceBusyPrefix + reason).c_str());
    fail(reason);
    lastError_.busy = true;
    close();
    return false;
}

// begin comes first so every failure here is tagged Lookup; a device that is already open is kept
// and only locked.
bool LoaderSession::open(const std::string& instanceId) {
    begin(IspOperation::Lookup);
    if (handle_ == platform::InvalidHandle && !findAnywhere(instanceId)) {
        fail("no ISP-mode device found");
        return false;
    }
    // Held for the whole session; another program's hold is the failure.
    return lock();
}

bool LoaderSession::openAtPort(const std::string& port) {
    begin(IspOperation::Lookup);
    if (handle_ == platform::InvalidHandle && !findAtPort(port)) {
        fail("no ISP-mode device found at port " + port);
        return false;
    }
    return lock();
}

// Each command starts here so that lastError_ and page_ describe that command alone and no page
// from an earlier one reaches its failure line.
void LoaderSession::begin(IspOperation operation) {
    operation_ = operation;
    page_.reset();
    lastError_ = LoaderError{};
}

void LoaderSession::fail(std::string reason, platform::SystemError system) {
    lastError_ = LoaderError{operation_, page_, std::move(system), std::move(reason)};
}

// page_ is set before the stop check, so a stop or a failed transfer of this page is reported at
// this page.
bool LoaderSession::mayGoOn(std::size_t page) {
    page_ = page;
    if (progress_ && progress_->stopRequested()) {
        fail("stopped on request");
        return false;
    }
    return true;
}

void LoaderSession::pageDone(std::size_t done, std::size_t total) {
    if (progress_) progress_->pagesDone(operation_, done, total);
}

bool LoaderSession::send() {
    // An invalid handle is never passed to the HID layer; transferFailed then reports a missing
    // device instead of a system error.
    if (handle_ != platform::InvalidHandle && hid_.setFeature(handle_, sendReport_)) return true;
    return transferFailed("set feature report");
}

bool LoaderSession::fetch() {
    if (handle_ != platform::InvalidHandle && hid_.getFeature(handle_, replyReport_)) return true;
    return transferFailed("get feature report");
}

bool LoaderSession::transferFailed(const char* what) {
    if (handle_ == platform::InvalidHandle) {
        fail("no ISP-mode device found");
        return false;
    }
    platform::SystemError error = hid_.lastError();
    // The text first: the order in which arguments are built is not fixed.
    std::string reason = std::string(what) + ": " + error.text;
    fail(std::move(reason), std::move(error));
    return false;
}

// A page read takes two transfers: the request names the page, then the reply report is selected
// and fetched into replyReport_, where callers take the page with replyPage.
bool LoaderSession::readPage(std::uint8_t page) {
    loader::putReadRequest(sendReport_, page);
    if (!send()) return false;
    loader::selectReadReply(replyReport_);
    return fetch();
}

bool LoaderSession::erase() {
    begin(IspOperation::Erase);
    loader::putEraseRequest(sendReport_);
    if (!send()) return false;
    // The erase is a single report, so progress goes straight to one of one.
    pageDone(1, 1);
    return true;
}

bool LoaderSession::write(Image image) {
    begin(IspOperation::Write);
    for (std::size_t page = 0; page < PageCount; ++page) {
        if (!mayGoOn(page)) return false;
        // The page number is narrowed to a byte, and the page's data is the PageSize bytes
        // starting at pageAddress(page) in the image.
        loader::putWriteRequest(sendReport_, static_cast<std::uint8_t>(page),
                                image.subspan(loader::pageAddress(page)).first<PageSize>());
        if (!send()) return false;
        pageDone(page + 1, PageCount);
    }
    return true;
}

// Returns Failed on a stop or a transfer failure with mismatch untouched, and Differs at the first
// differing byte, whose flash offset is the page address plus its index, e.g. the third byte of
// page 2 gives pageAddress(2) + 2.
LoaderSession::Compare LoaderSession::comparePages(Image image, FlashMismatch& mismatch) {
    for (std::size_t page = 0; page < PageCount; ++page) {
        if (!mayGoOn(page) || !readPage(static_cast<std::uint8_t>(page))) return Compare::Failed;
        const auto data = loader::replyPage(replyReport_);
        const auto expected = image.subspan(loader::pageAddress(page)).first<PageSize>();
        const auto [left, right] = std::mismatch(expected.begin(), expected.end(), data.begin());
        if (left != expected.end()) {
            const std::size_t offset = loader::pageAddress(page) + static_cast<std::size_t>(left - expected.begin());
            mismatch = FlashMismatch{offset, *left, *right};
            char text[64];
            std::snprintf(text, sizeof text, "the flash differs at 0x%04X", static_cast<unsigned>(offset));
            fail(text);
            return Compare::Differs;
        }
        pageDone(page + 1, PageCount);
    }
    return Compare::Equal;
}

// mismatch is reset first and set only for Differs, so callers can tell a differing byte from a
// failed transfer.
bool LoaderSession::verify(Image image, std::optional<FlashMismatch>& mismatch) {
    begin(IspOperation::Verify);
    mismatch.reset();
    FlashMismatch found;
    const Compare result = comparePages(image, found);
    if (result == Compare::Differs) mismatch = found;
    return result == Compare::Equal;
}

bool LoaderSession::read(const PageSink& sink) {
    begin(IspOperation::Read);
    for (std::size_t page = 0; page < PageCount; ++page) {
        if (!mayGoOn(page) || !readPage(static_cast<std::uint8_t>(page))) return false;
        if (!sink(page, loader::replyPage(replyReport_))) {
            // A sink that recorded its own reason through fail keeps it; only a sink that refuses
            // without one gets this reason.
            if (lastError_.reason.empty()) fail("the page could not be stored");
            return false;
        }
        pageDone(page + 1, PageCount);
    }
    return true;
}

bool LoaderSession::read(std::span<std::uint8_t, FlashSize> flash) {
    return read([flash](std::size_t page, std::span<const std::uint8_t, PageSize> data) {
        // Each page lands at its own address, so after success flash holds pages 0 to PageCount -
        // 1 in order.
        std::copy(data.begin(), data.end(), flash.begin() + static_cast<std::ptrdiff_t>(loader::pageAddress(page)));
        return true;
    });
}

bool LoaderSession::exit() {
    begin(IspOperation::Exit);
    loader::putExitRequest(sendReport_);
    if (!send()) return false;
    pageDone(1, 1);
    return true;
}

} // namespace padflash::isp
