#pragma once
// Notices that the system's set of HID devices changed. Linux hands them out
// on a descriptor (a udev monitor on hidraw) that an event loop watches;
// Windows sends them to every top-level window as a WM_DEVICECHANGE message,
// which the window's native event filter passes here to be recognised.

#include <memory>

namespace padflash::platform {

class DeviceChangeNotices {
public:
    virtual ~DeviceChangeNotices() = default;
    // A descriptor that turns readable while a notice is pending; -1 where
    // notices arrive as window messages instead.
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
