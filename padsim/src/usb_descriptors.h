#pragma once
// The descriptors of the emulated USB devices: USB device, configuration and
// string descriptors. Their HID report descriptors are in report_descriptors.h.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace padsim {

using Bytes = std::vector<std::uint8_t>;

struct HidFunction {
    Bytes reportDescriptor;
    std::uint8_t interfaceSubClass = 0; // 1: boot interface
    std::uint8_t interfaceProtocol = 0; // 1: keyboard, 2: mouse
};

// What a USB device shows of itself, independent of where it is plugged in.
struct UsbIdentity {
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::uint16_t bcdDevice = 0;
    std::uint8_t deviceClass = 0; // 0x09: hub
    std::uint8_t hubPorts = 0;    // hubs only
    std::uint8_t manufacturerIndex = 0;
    std::uint8_t productIndex = 0;
    std::uint8_t serialIndex = 0;
    std::map<std::uint8_t, std::string> strings; // by string index; ASCII
    std::optional<HidFunction> hid;

    bool isHub() const { return deviceClass == 0x09; }
    std::string stringAt(std::uint8_t index) const;
};

Bytes deviceDescriptor(const UsbIdentity& identity);
// Configuration, interface, HID class (HID functions) and endpoint descriptors.
Bytes configurationDescriptor(const UsbIdentity& identity);
// String descriptor `index` as the device sends it (index 0: the language
// list, US English); nullopt when the device has no such string.
std::optional<Bytes> stringDescriptor(const UsbIdentity& identity, std::uint8_t index);

// The text of indexed string 200 of the pad in application mode: 14 characters
// whose characters 12, 13 and 14 are the version, the major number as one
// hexadecimal digit and the minor number as two, read from flash bytes
// 0xF7FC and 0xF7FD (0x01, 0x05 give "...105").
std::string versionString(std::uint8_t major, std::uint8_t minor);

inline constexpr std::uint16_t IspProductId = 0x5865;
inline constexpr std::uint16_t AppProductId = 0x4650;
inline constexpr std::uint8_t VersionStringIndex = 200;

UsbIdentity applicationModePad(std::uint16_t vendorId, std::uint8_t versionMajor, std::uint8_t versionMinor);
UsbIdentity ispModePad(std::uint16_t vendorId);
UsbIdentity rootHub(std::uint8_t ports);
UsbIdentity externalHub(std::uint8_t ports);
UsbIdentity keyboard();
UsbIdentity mouse();

} // namespace padsim
