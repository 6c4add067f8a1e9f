#pragma once
// A device-to-host standard GET_DESCRIPTOR request through usbfs. It needs no
// claimed interface, so a bound kernel driver (hid) stays where it is.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace padflash::platform::linux_detail {

inline constexpr unsigned kControlTimeoutMs = 1000;

// Sends GET_DESCRIPTOR (0x80, 6, wValue, wIndex, data.size()) to the device at
// the usbfs `node`; the answer lands in `data` (at most 65,535 bytes asked).
// The number of bytes the device returned, or nullopt when the node cannot be
// opened or the request fails (a stall, a timeout, a vanished device); then
// `error`, when given, holds the errno of the failed step.
std::optional<std::size_t> getDescriptor(const std::string& node, std::uint16_t wValue, std::uint16_t wIndex,
                                         std::span<std::uint8_t> data, int* error = nullptr);

} // namespace padflash::platform::linux_detail
