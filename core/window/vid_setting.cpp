/*
 * Turns hexadecimal text into a 32-bit value and writes a vendor ID and driver flag over the first
 * four bytes of a setting file's contents.
 */
#include "vid_setting.h"

namespace padflash {

std::int32_t ParseHexText(std::string_view text) {
    std::uint32_t value = 0; // unsigned, so that long texts wrap instead of overflowing
    for (const char c : text) {
        std::uint32_t digit;
        if (c >= '0' && c <= '9') digit = static_cast<std::uint32_t>(c - '0');
        else if (c >= 'a' && c <= 'f') digit = static_cast<std::uint32_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') digit = static_cast<std::uint32_t>(c - 'A' + 10);
        else return -1;
        // Each digit shifts the value four bits: "1A" gives 1*16+10 = 26.
        value = value * 16 + digit;
    }
    return static_cast<std::int32_t>(value);
}

void writeVidSetting(std::vector<std::uint8_t>& contents, std::int32_t vid, bool driverOk) {
    if (contents.size() < 4) contents.resize(4, 0);
    // High byte first: vid 0x1234 stores 0x12 here, 0x34 next.
    contents[0] = static_cast<std::uint8_t>((vid >> 8) & 0xFF);
    contents[1] = static_cast<std::uint8_t>(vid & 0xFF);
    contents[2] = driverOk ? 1 : 0;
    contents[3] = 0;
}

} // namespace padflash
