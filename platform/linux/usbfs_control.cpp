/*
 * Sends one standard GET_DESCRIPTOR control transfer to a device through its usbfs node and
 * reports how many bytes came back. The node is opened read-write for this single request and is
 * closed when the descriptor goes out of scope.
 */
#include "usbfs_control.h"

#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>

#include "padflash/unique_fd.h"

namespace padflash::platform::linux_detail {

std::optional<std::size_t> getDescriptor(const std::string& node, std::uint16_t wValue, std::uint16_t wIndex,
                                         std::span<std::uint8_t> data, int* error) {
    UniqueFd fd(::open(node.c_str(), O_RDWR | O_CLOEXEC));
    if (!fd.valid()) {
        if (error) *error = errno;
        return std::nullopt;
    }

    usbdevfs_ctrltransfer transfer{};
    transfer.bRequestType = 0x80; // device to host, standard, device recipient
    transfer.bRequest = 6;        // GET_DESCRIPTOR
    transfer.wValue = wValue;
    transfer.wIndex = wIndex;
    // wLength is 16 bits, so a span longer than 65,535 bytes asks for only its first 65,535.
    transfer.wLength = static_cast<std::uint16_t>(std::min<std::size_t>(data.size(), 0xFFFF));
    transfer.timeout = kControlTimeoutMs;
    transfer.data = data.data();

    int result;
    // The ioctl is repeated while it is interrupted by a signal; the same transfer struct is sent
    // again unchanged.
    do {
        result = ::ioctl(fd.get(), USBDEVFS_CONTROL, &transfer);
    } while (result < 0 && errno == EINTR);
    if (result < 0) {
        if (error) *error = errno;
        return std::nullopt;
    }
    // The ioctl returns the number of bytes moved. Capping it at wLength keeps the reported count
    // within data.
    return std::min<std::size_t>(static_cast<std::size_t>(result), transfer.wLength);
}

} // namespace padflash::platform::linux_detail
