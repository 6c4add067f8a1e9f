#pragma once
// Owning handles for libudev objects, and small sysfs readers shared by the
// Linux HID and USB hub layers.

#include <libudev.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace padflash::platform::linux_detail {

struct UdevUnref {
    void operator()(udev* u) const { udev_unref(u); }
};
struct UdevDeviceUnref {
    void operator()(udev_device* d) const { udev_device_unref(d); }
};
struct UdevEnumerateUnref {
    void operator()(udev_enumerate* e) const { udev_enumerate_unref(e); }
};

using UdevPtr = std::unique_ptr<udev, UdevUnref>;
using UdevDevicePtr = std::unique_ptr<udev_device, UdevDeviceUnref>;
using UdevEnumeratePtr = std::unique_ptr<udev_enumerate, UdevEnumerateUnref>;

// The text of a sysfs attribute without its trailing line feed.
std::optional<std::string> sysattr(udev_device* device, const char* name);
// A sysfs attribute as a number in the given base (16 for bDeviceClass, bcdDevice).
std::optional<unsigned long> sysattrNumber(udev_device* device, const char* name, int base);
// A whole sysfs value as a number in `base`; nullopt when it is not one.
std::optional<unsigned long> parseSysfsNumber(const std::string& text, int base);
// The raw bytes of a sysfs file of the device (for the binary `descriptors`).
std::optional<std::vector<std::uint8_t>> sysfsBytes(udev_device* device, const char* name);

// The usbfs node of a USB device: its devnode, else /dev/bus/usb/BBB/DDD.
std::optional<std::string> usbDeviceNode(udev_device* usbDevice);

} // namespace padflash::platform::linux_detail
