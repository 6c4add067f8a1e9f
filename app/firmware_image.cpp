/*
 * Turns the core's checksum and version texts into Qt strings for the window to show.
 */
#include "firmware_image.h"

namespace padflash {

QString checksumText(std::uint16_t checksum) { return QString::fromStdString(checksumHex(checksum)); }

QString versionText(std::span<const std::uint8_t, FirmwareSize> image) {
    return QString::fromStdString(versionString(image));
}

} // namespace padflash
