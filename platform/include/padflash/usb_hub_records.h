#pragma once
// Byte layouts of the records that UsbHubAccess passes in and out: packed,
// little-endian, at fixed offsets, as the USB hub I/O controls define them.
// The walk that asks, the layers that answer and the test fake all read and
// write them through this one header, so they cannot drift apart.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace padflash::platform::usbrec {

// USB_ROOT_HUB_NAME
struct RootHubName {
    static constexpr std::size_t ActualLength = 0; // u32: size of the whole record
    static constexpr std::size_t Text = 4;         // UTF-16LE name with terminator
    static constexpr std::size_t FirstAsk = 6;     // asked first, only for ActualLength
};

// USB_NODE_INFORMATION of a hub: NodeType, then the hub descriptor.
struct NodeInformation {
    static constexpr std::size_t Size = 76;
    static constexpr std::size_t NodeType = 0; // u32
    static constexpr std::size_t BDescriptorLength = 4;
    static constexpr std::size_t BDescriptorType = 5;
    static constexpr std::size_t BNumberOfPorts = 6;
};
inline constexpr std::uint32_t UsbHubNodeType = 0;
inline constexpr std::uint8_t HubDescriptorType = 0x29;
inline constexpr std::uint8_t HubDescriptorLength = 9;

// USB_NODE_CONNECTION_INFORMATION
struct ConnectionInformation {
    static constexpr std::size_t RecordSize = 35;      // without the pipe list
    static constexpr std::size_t Size = 365;           // with room for 30 pipe entries of 11 bytes
    static constexpr std::size_t ConnectionIndex = 0;  // u32, 1-based port
    static constexpr std::size_t DeviceDescriptor = 4; // 18 bytes
    static constexpr std::size_t DeviceDescriptorSize = 18;
    static constexpr std::size_t CurrentConfigurationValue = 22;
    static constexpr std::size_t LowSpeed = 23;
    static constexpr std::size_t DeviceIsHub = 24;
    static constexpr std::size_t DeviceAddress = 25;     // u16
    static constexpr std::size_t NumberOfOpenPipes = 27; // u32
    static constexpr std::size_t ConnectionStatus = 31;  // u32
};
inline constexpr std::uint32_t NoDeviceConnected = 0;
inline constexpr std::uint32_t DeviceConnected = 1;

// USB_DESCRIPTOR_REQUEST: the port, a setup packet, then the data.
struct DescriptorRequest {
    static constexpr std::size_t Size = 267;          // with 255 data bytes
    static constexpr std::size_t ConnectionIndex = 0; // u32
    static constexpr std::size_t BmRequest = 4;
    static constexpr std::size_t BRequest = 5;
    static constexpr std::size_t WValue = 6;   // u16
    static constexpr std::size_t WIndex = 8;   // u16
    static constexpr std::size_t WLength = 10; // u16
    static constexpr std::size_t Data = 12;
};

// USB_NODE_CONNECTION_NAME
struct ConnectionName {
    static constexpr std::size_t ConnectionIndex = 0; // u32
    static constexpr std::size_t ActualLength = 4;    // u32: size of the whole record
    static constexpr std::size_t Text = 8;            // UTF-16LE name with terminator
    static constexpr std::size_t FirstAsk = 10;       // asked first, only for ActualLength
};

// Names longer than this are not real hub names; a layer that claims one
// gets passed over instead of making the walk allocate without bound.
inline constexpr std::uint32_t MaxNameRecordLength = 4096;

constexpr std::uint16_t readLe16(std::span<const std::uint8_t> record, std::size_t at) {
    return static_cast<std::uint16_t>(record[at] | record[at + 1] << 8);
}

constexpr std::uint32_t readLe32(std::span<const std::uint8_t> record, std::size_t at) {
    return static_cast<std::uint32_t>(record[at]) | static_cast<std::uint32_t>(record[at + 1]) << 8 |
           static_cast<std::uint32_t>(record[at + 2]) << 16 | static_cast<std::uint32_t>(record[at + 3]) << 24;
}

constexpr void writeLe16(std::span<std::uint8_t> record, std::size_t at, std::uint16_t value) {
    record[at] = static_cast<std::uint8_t>(value);
    record[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

constexpr void writeLe32(std::span<std::uint8_t> record, std::size_t at, std::uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i) record[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// The ActualLength of a name record whose text of `units` UTF-16 units
// starts at `textAt`: header, text and terminator.
constexpr std::size_t nameRecordLength(std::size_t textAt, std::size_t units) { return textAt + 2 * (units + 1); }

// Writes a name record: ActualLength at `lengthAt`, then `name` as UTF-16LE
// with its terminator from `textAt`. The record is cut to the buffer's size,
// as a driver answers a short buffer; ActualLength always tells the full size.
constexpr void writeName(std::span<std::uint8_t> record, std::size_t lengthAt, std::size_t textAt,
                         std::u16string_view name) {
    const auto put = [&](std::size_t at, std::uint32_t value) {
        if (at < record.size()) record[at] = static_cast<std::uint8_t>(value);
    };
    const auto actual = static_cast<std::uint32_t>(nameRecordLength(textAt, name.size()));
    for (std::size_t i = 0; i < 4; ++i) put(lengthAt + i, actual >> (8 * i));
    for (std::size_t i = 0; i <= name.size(); ++i) {
        const char16_t unit = i < name.size() ? name[i] : u'\0';
        put(textAt + 2 * i, unit);
        put(textAt + 2 * i + 1, unit >> 8);
    }
}

// The UTF-16LE text from `textAt` up to its terminator or the record's end.
inline std::u16string readName(std::span<const std::uint8_t> record, std::size_t textAt) {
    std::u16string name;
    for (std::size_t at = textAt; at + 1 < record.size(); at += 2) {
        const auto unit = static_cast<char16_t>(readLe16(record, at));
        if (unit == u'\0') break;
        name += unit;
    }
    return name;
}

// UTF-16 as an 8-bit string for a device path: ASCII as it stands, anything
// else as '?'.
inline std::string narrow(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char16_t unit : text) out += unit < 0x80 ? static_cast<char>(unit) : '?';
    return out;
}

// 8-bit text as UTF-16, byte for byte.
inline std::u16string widen(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    for (const char c : text) out += static_cast<char16_t>(static_cast<unsigned char>(c));
    return out;
}

inline std::string readNarrowName(std::span<const std::uint8_t> record, std::size_t textAt) {
    return narrow(readName(record, textAt));
}

// The answer to a hub's node-information request: a hub with `ports` ports.
constexpr void writeHubNodeInformation(std::span<std::uint8_t> record, std::uint8_t ports) {
    for (auto& byte : record) byte = 0;
    writeLe32(record, NodeInformation::NodeType, UsbHubNodeType);
    record[NodeInformation::BDescriptorLength] = HubDescriptorLength;
    record[NodeInformation::BDescriptorType] = HubDescriptorType;
    record[NodeInformation::BNumberOfPorts] = ports;
}

} // namespace padflash::platform::usbrec
