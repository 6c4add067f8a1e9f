/*
 * Builds the byte images of the USB device, configuration and string descriptors from a
 * UsbIdentity, and defines the identities of the pad in application and ISP mode, the root and
 * external hubs, a keyboard and a mouse. Multi-byte fields are written little-endian through
 * put16. The configuration body depends on the identity: a hub gets a hub-class interface with a
 * status change endpoint, a HID identity gets a HID class descriptor that carries its report
 * descriptor's length, and anything else gets a vendor-specific interface.
 */
#include "usb_descriptors.h"

#include "report_descriptors.h"

namespace padsim {
namespace {

// Low byte first, as USB fields are little-endian: 0x0200 is written as 00 02.
void put16(Bytes& bytes, std::uint16_t value) {
    bytes.push_back(static_cast<std::uint8_t>(value & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(value >> 8));
}

template <std::size_t N>
Bytes bytesOf(const std::array<std::uint8_t, N>& descriptor) {
    return {descriptor.begin(), descriptor.end()};
}

// Only the low four bits are used, so a caller can pass a whole byte or its high nibble.
char hexDigit(unsigned value) { return "0123456789ABCDEF"[value & 0xF]; }

} // namespace

std::string UsbIdentity::stringAt(std::uint8_t index) const {
    const auto it = strings.find(index);
    // An unknown index yields an empty string.
    return it == strings.end() ? std::string() : it->second;
}

Bytes deviceDescriptor(const UsbIdentity& identity) {
    // bLength 18 and descriptor type 1 (device); the remaining fields follow in their standard
    // order.
    Bytes d{18, 0x01};
    put16(d, 0x0200); // bcdUSB
    d.push_back(identity.deviceClass);
    d.push_back(0x00);                           // bDeviceSubClass
    d.push_back(identity.isHub() ? 0x01 : 0x00); // bDeviceProtocol: single-TT hub
    d.push_back(64);                             // bMaxPacketSize0
    put16(d, identity.vendorId);
    put16(d, identity.productId);
    put16(d, identity.bcdDevice);
    d.push_back(identity.manufacturerIndex);
    d.push_back(identity.productIndex);
    d.push_back(identity.serialIndex);
    d.push_back(1); // bNumConfigurations
    return d;
}

Bytes configurationDescriptor(const UsbIdentity& identity) {
    Bytes body;
    // Interface 0
    body.insert(body.end(), {9, 0x04, 0, 0, 1});
    if (identity.isHub()) {
        body.insert(body.end(), {0x09, 0x00, 0x00, 0});
        // The endpoint has a 2-byte maximum packet and an interval of 12.
        body.insert(body.end(), {7, 0x05, 0x81, 0x03, 0x02, 0x00, 0x0C}); // status change endpoint
    } else if (identity.hid) {
        body.insert(body.end(), {0x03, identity.hid->interfaceSubClass, identity.hid->interfaceProtocol, 0});
        // HID descriptor: bcdHID 1.11, no country code, one class descriptor of type 0x22
        // (report), followed by its length.
        body.insert(body.end(), {9, 0x21, 0x11, 0x01, 0x00, 1, 0x22});
        put16(body, static_cast<std::uint16_t>(identity.hid->reportDescriptor.size()));
        // Endpoint 1 IN, interrupt transfers, 64-byte packets, interval 10.
        body.insert(body.end(), {7, 0x05, 0x81, 0x03, 0x40, 0x00, 0x0A}); // interrupt IN
    } else {
        body.insert(body.end(), {0xFF, 0x00, 0x00, 0});
        body.insert(body.end(), {7, 0x05, 0x81, 0x03, 0x40, 0x00, 0x0A});
    }
    Bytes d{9, 0x02};
    // wTotalLength counts the 9-byte header plus the body; a HID body is 9 + 9 + 7 = 25 bytes,
    // giving 34.
    put16(d, static_cast<std::uint16_t>(9 + body.size()));
    d.insert(d.end(), {1, 1, 0, 0xA0, 50}); // one interface, configuration 1, remote wakeup, 100 mA
    d.insert(d.end(), body.begin(), body.end());
    return d;
}

std::optional<Bytes> stringDescriptor(const UsbIdentity& identity, std::uint8_t index) {
    // Index 0 is the language list, holding the single ID 0x0409 in little-endian order.
    if (index == 0) return Bytes{4, 0x03, 0x09, 0x04};
    const auto it = identity.strings.find(index);
    if (it == identity.strings.end()) return std::nullopt;
    const std::string& text = it->second;
    // bLength is one byte, so at most 126 UTF-16 units fit: 2 + 2 × 126 = 254.
    const std::size_t units = std::min<std::size_t>(text.size(), 126);
    Bytes d{static_cast<std::uint8_t>(2 + 2 * units), 0x03};
    // Each ASCII character becomes one UTF-16LE unit with a zero high byte, so 'A' gives 41 00.
    for (std::size_t i = 0; i < units; ++i) put16(d, static_cast<std::uint8_t>(text[i]));
    return d;
}

std::string versionString(std::uint8_t major, std::uint8_t minor) {
    // "Gamepad FW " is 11 characters, so the version takes characters 12 to 14.
    std::string text = "Gamepad FW ";
    // A major number above 15 has no single hex digit and is shown as '?'.
    text += major < 16 ? hexDigit(major) : '?';
    // The minor number always takes two digits, so 0x05 gives "05".
    text += hexDigit(minor >> 4);
    text += hexDigit(minor);
    return text;
}

UsbIdentity applicationModePad(std::uint16_t vendorId, std::uint8_t versionMajor, std::uint8_t versionMinor) {
    UsbIdentity id;
    id.vendorId = vendorId;
    id.productId = AppProductId;
    // The major number goes in the high byte and the minor in the low byte: 1 and 5 give 0x0105.
    id.bcdDevice = static_cast<std::uint16_t>(versionMajor << 8 | versionMinor);
    id.manufacturerIndex = 1;
    id.productIndex = 2;
    id.strings = {
        {1, "padsim"}, {2, "Virtual Gamepad"}, {VersionStringIndex, versionString(versionMajor, versionMinor)}};
    // Subclass and protocol 0 mark an interface that is not a boot device.
    id.hid = HidFunction{bytesOf(kGamepadDescriptor), 0, 0};
    return id;
}

UsbIdentity ispModePad(std::uint16_t vendorId) {
    UsbIdentity id;
    id.vendorId = vendorId;
    id.productId = IspProductId;
    id.bcdDevice = 0x0100;
    id.productIndex = 1;
    id.strings = {{1, "USB ISP"}};
    id.hid = HidFunction{bytesOf(kIspDescriptor), 0, 0};
    return id;
}

UsbIdentity rootHub(std::uint8_t ports) {
    UsbIdentity id;
    id.vendorId = 0x1D6B; // the Linux Foundation's ID that every root hub carries
    id.productId = 0x0002;
    id.bcdDevice = 0x0601;
    id.deviceClass = 0x09;
    id.hubPorts = ports;
    id.manufacturerIndex = 3;
    id.productIndex = 2;
    id.serialIndex = 1;
    id.strings = {{1, "0000:00:14.0"}, {2, "xHCI Host Controller"}, {3, "Linux xhci-hcd"}};
    return id;
}

UsbIdentity externalHub(std::uint8_t ports) {
    UsbIdentity id;
    id.vendorId = 0x05E3;
    id.productId = 0x0608;
    id.bcdDevice = 0x6060;
    id.deviceClass = 0x09;
    id.hubPorts = ports;
    id.productIndex = 1;
    id.strings = {{1, "USB2.0 Hub"}};
    return id;
}

UsbIdentity keyboard() {
    UsbIdentity id;
    id.vendorId = 0x046D;
    id.productId = 0xC31C;
    id.bcdDevice = 0x6400;
    id.manufacturerIndex = 1;
    id.productIndex = 2;
    id.strings = {{1, "Logitech"}, {2, "USB Keyboard"}};
    // Boot interface with the keyboard protocol.
    id.hid = HidFunction{bytesOf(kBootKeyboardDescriptor), 1, 1};
    return id;
}

UsbIdentity mouse() {
    UsbIdentity id;
    id.vendorId = 0x046D;
    id.productId = 0xC077;
    id.bcdDevice = 0x7200;
    id.manufacturerIndex = 1;
    id.productIndex = 2;
    id.strings = {{1, "Logitech"}, {2, "USB Optical Mouse"}};
    // Boot interface with the mouse protocol.
    id.hid = HidFunction{bytesOf(kBootMouseDescriptor), 1, 2};
    return id;
}

} // namespace padsim
