#pragma once
// Byte layouts of the USB hub I/O control records the reconnect walk uses:
// packed, little-endian, at fixed offsets.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace padflash::isp::usbrec {

// USB_ROOT_HUB_NAME
inline constexpr std::size_t RootHubNameHeader = 6;     // asked first, for ActualLength
inline constexpr std::size_t RootHubNameActualLength = 0;
inline constexpr std::size_t RootHubNameText = 4;

// USB_NODE_INFORMATION
inline constexpr std::size_t NodeInformationSize = 76;
inline constexpr std::size_t NodeInfoNumberOfPorts = 6;

// USB_NODE_CONNECTION_INFORMATION with room for 30 pipe entries
inline constexpr std::size_t ConnectionInformationSize = 365;
inline constexpr std::size_t ConnInfoConnectionIndex = 0;
inline constexpr std::size_t ConnInfoDeviceIsHub = 24;
inline constexpr std::size_t ConnInfoConnectionStatus = 31;
inline constexpr std::uint32_t DeviceConnected = 1;

// USB_DESCRIPTOR_REQUEST with 255 data bytes
inline constexpr std::size_t DescriptorRequestSize = 267;
inline constexpr std::size_t DescReqConnectionIndex = 0;
inline constexpr std::size_t DescReqBmRequest = 4;
inline constexpr std::size_t DescReqBRequest = 5;
inline constexpr std::size_t DescReqWValue = 6;
inline constexpr std::size_t DescReqWIndex = 8;
inline constexpr std::size_t DescReqWLength = 10;

// USB_NODE_CONNECTION_NAME
inline constexpr std::size_t ConnectionNameHeader = 10;  // asked first, for ActualLength
inline constexpr std::size_t ConnNameConnectionIndex = 0;
inline constexpr std::size_t ConnNameActualLength = 4;
inline constexpr std::size_t ConnNameText = 8;

// The probe request: GET_DESCRIPTOR of string 0xFE in language 0x5865.
inline constexpr std::uint16_t ProbeWValue = 0x03FE;
inline constexpr std::uint16_t ProbeWIndex = 0x5865;
inline constexpr std::uint16_t ProbeWLength = 255;

// Names longer than this are not real hub names; a layer that claims one
// gets passed over instead of making the walk allocate without bound.
inline constexpr std::uint32_t MaxNameRecordLength = 4096;

inline std::uint32_t readLe32(std::span<const std::uint8_t> record, std::size_t offset) {
    return static_cast<std::uint32_t>(record[offset]) | static_cast<std::uint32_t>(record[offset + 1]) << 8 |
           static_cast<std::uint32_t>(record[offset + 2]) << 16 | static_cast<std::uint32_t>(record[offset + 3]) << 24;
}

inline void writeLe32(std::span<std::uint8_t> record, std::size_t offset, std::uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i) record[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

inline void writeLe16(std::span<std::uint8_t> record, std::size_t offset, std::uint16_t value) {
    record[offset] = static_cast<std::uint8_t>(value);
    record[offset + 1] = static_cast<std::uint8_t>(value >> 8);
}

// The UTF-16 text from `offset` to its terminator (or the record's end) as an
// 8-bit string: ASCII as it stands, anything else as '?'.
inline std::string narrowName(std::span<const std::uint8_t> record, std::size_t offset) {
    std::string name;
    for (std::size_t i = offset; i + 1 < record.size(); i += 2) {
        const auto unit = static_cast<char16_t>(record[i] | record[i + 1] << 8);
        if (unit == 0) break;
        name += unit < 0x80 ? static_cast<char>(unit) : '?';
    }
    return name;
}

} // namespace padflash::isp::usbrec
