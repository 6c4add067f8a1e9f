#pragma once
// Notices that the system's set of HID devices changed. Linux hands them out
// on a descriptor (a udev monitor on hidraw) that an event loop watches.
// Windows sends them to every top-level window as a WM_DEVICECHANGE message,
// which a window's native event filter passes here to be recognised; for a
// program without a window (the command line) they also come on a
// "descriptor" that only console.h's waitReadable understands (an event set
// from a message-only window that Windows tells of HID interfaces).

#include <memory>

namespace padflash::platform {

class DeviceChangeNotices {
public:
    virtual ~DeviceChangeNotices() = default;
    // A descriptor that turns readable while a notice is pending, for
    // waitReadable (console.h). On Linux a file descriptor that an event loop
    // can watch as well; on Windows a number that only waitReadable knows, so
    // a window there takes the messages instead (isNoticeMessage).
    virtual int descriptor() const = 0;
    // Takes every pending notice without blocking; true when any was pending.
    virtual bool drain() = 0;
    // Whether a native window message (an MSG on Windows) says that device
    // nodes changed. Always false where notices come on the descriptor.
    virtual bool isNoticeMessage(const void* message) const = 0;
};

// Notices for HID devices on this system; null when none can be had.
std::unique_ptr<DeviceChangeNotices> createHidChangeNotices();

} // namespace padflash::platform
