#pragma once
// The firmware file for the window: the shared firmware file code of core/
// with the two texts the window shows as Qt strings.

#include "firmware_file.h"

#include <QString>

namespace padflash {

// Four upper-case hexadecimal digits.
QString checksumText(std::uint16_t checksum);

// Major in decimal, ".", minor as two upper-case hexadecimal digits: "1.05".
QString versionText(std::span<const std::uint8_t, FirmwareSize> image);

} // namespace padflash
