#pragma once
// The vendor ID setting file "Orvik.tmp": its first four bytes are the
// vendor ID (high byte first), the driver check's outcome and a 0; the rest
// of the file is kept as it is. Free of Qt.

#include <cstdint>
#include <string_view>
#include <vector>

namespace padflash {

inline constexpr char VidSettingFileName[] = "Orvik.tmp";

// The text's value as a hexadecimal number, upper or lower case; an empty
// text is 0 and any character that is not a hexadecimal digit gives -1.
// Digits beyond the eighth push the first ones out of the 32 bits.
std::int32_t ParseHexText(std::string_view text);

// Writes vendor ID and driver flag over the first four bytes of the file's
// contents, growing them to four bytes when shorter.
void writeVidSetting(std::vector<std::uint8_t>& contents, std::int32_t vid, bool driverOk);

} // namespace padflash
