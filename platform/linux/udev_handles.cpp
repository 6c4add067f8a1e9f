/*
 * Reads sysfs attributes of udev devices as trimmed text, parsed numbers or raw bytes, and works
 * out a USB device's usbfs node path. Each reader returns nullopt for a null device and for a
 * missing or unreadable value, so the readers can be chained without extra checks.
 */
#include "udev_handles.h"
#include "padflash/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace padflash::platform::linux_detail {

std::optional<std::string> sysattr(udev_device* device, const char* name) {
    const char* value = device ? udev_device_get_sysattr_value(device, name) : nullptr;
    if (!value) return std::nullopt;
    std::string text(value);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

std::optional<unsigned long> sysattrNumber(udev_device* device, const char* name, int base) {
    const auto text = sysattr(device, name);
    return text ? parseSysfsNumber(*text, base) : std::nullopt;
}

std::optional<unsigned long> parseSysfsNumber(const std::string& text, int base) {
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    // errno is cleared first so that a leftover value does not make a good parse look out of
    // range.
    errno = 0;
    const unsigned long value = std::strtoul(text.c_str(), &end, base);
    // The whole text must be a number. "1.5" in base 10 stops at the dot and is refused, and so is
    // text that starts with no digit.
    if (errno != 0 || end == text.c_str() || *end != '\0') return std::nullopt;
    return value;
}

std::optional<std::vector<std::uint8_t>> sysfsBytes(udev_device* device, const char* name) {
    const char* syspath = device ? udev_device_get_syspath(device) : nullptr;
    if (!syspath) return std::nullopt;
    const std::string path = std::string(syspath) + "/" + name;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return std::nullopt;
    std::vector<std::uint8_t> bytes;
    std::uint8_t chunk[512];
    // Reads 512-byte chunks until end of file. A read error drops everything read so far.
    for (;;) {
        const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        bytes.insert(bytes.end(), chunk, chunk + n);
        if (bytes.size() > 64 * 1024) break; // descriptors are far smaller; never read without end
    }
    return bytes;
}

std::optional<std::string> usbDeviceNode(udev_device* usbDevice) {
    if (!usbDevice) return std::nullopt;
    if (const char* node = udev_device_get_devnode(usbDevice)) return std::string(node);
    // Without a devnode, the path is built from the bus and device numbers, each padded to three
    // digits. busnum 1 and devnum 5 give /dev/bus/usb/001/005.
    const auto bus = sysattrNumber(usbDevice, "busnum", 10);
    const auto dev = sysattrNumber(usbDevice, "devnum", 10);
    if (!bus || !dev) return std::nullopt;
    char path[64];
    std::snprintf(path, sizeof path, "/dev/bus/usb/%03lu/%03lu", *bus, *dev);
    return std::string(path);
}

} // namespace padflash::platform::linux_detail
