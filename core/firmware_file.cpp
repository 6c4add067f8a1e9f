/*
 * Turns a firmware file into a plain flash image and back. readFirmwareFile and
 * readOwnFirmwareFile share readFile, which reads the file once through readPickedFile and maps
 * its status to a FirmwareFileError. loadFirmware copies the bytes into the caller's buffer, takes
 * the checksum and the stored mark and count, then descrambles in place and reads the version from
 * the plain bytes. scrambleImage and descrambleImage share xorBlocks, so scrambling n blocks and
 * then descrambling gives back the plain blocks, with the mark and count zeroed.
 */
#include "firmware_file.h"

#include "padflash/picked_file.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <system_error>

namespace padflash {

const std::array<std::uint8_t, ScrambleBlockSize> ScrambleTable = {
    0xA9, 0xE8, 0x81, 0xFE, 0xB4, 0xE4, 0x44, 0x45, 0xB6, 0x10, 0x78, 0x90, 0x0E, 0x53, 0x53, 0xD0, 0x99, 0x5E, 0x11,
    0x9A, 0x6D, 0xE9, 0xB0, 0x9E, 0xD8, 0xF5, 0xBB, 0xDC, 0xDC, 0x2B, 0x95, 0x35, 0xEB, 0xBC, 0x42, 0x17, 0xFF, 0xBD,
    0x25, 0xBD, 0xE4, 0xA6, 0xF2, 0x7D, 0x9A, 0x14, 0x8C, 0x35, 0x20, 0x8A, 0xE9, 0xD9, 0xEB, 0x65, 0x2C, 0x77, 0x90,
    0x69, 0xE0, 0x5F, 0xAB, 0x44, 0x86, 0x21, 0x2D, 0xCF, 0x99, 0x84, 0x19, 0x79, 0x95, 0x73, 0xD8, 0x73, 0x4C, 0x08,
    0x24, 0xAC, 0xE7, 0x44, 0xC2, 0x82, 0x3D, 0x2E, 0xE8, 0xED, 0x52, 0x5F, 0x3C, 0xE9, 0x5C, 0x21, 0x36, 0x60, 0xC9,
    0x5D, 0x7E, 0x7E, 0x5F, 0x6F, 0xA2, 0x52, 0x25, 0x9F, 0x15, 0x87, 0xF7, 0x00, 0x8A, 0xAC, 0x93, 0xBC, 0x9C, 0x80,
    0xA5, 0x19, 0x6B, 0xCA, 0xB8, 0xD9, 0x08, 0xFB, 0x81, 0x12, 0xCA, 0xA9, 0xAA, 0xAE, 0x9A, 0x91, 0xD1, 0x2A, 0x25,
    0x3F, 0xBA, 0x0B, 0x77, 0x19, 0x4E, 0x23, 0x12, 0x64, 0xD0, 0x2F, 0xFB, 0x9D, 0xCF, 0xB3, 0xAC, 0x95, 0xE9, 0x14,
    0xB9, 0x14, 0xD1, 0x63, 0x70, 0x95, 0xD3, 0xB7, 0x3E, 0x06, 0x25, 0x90, 0x62, 0xF2, 0xBF, 0xDD, 0x69, 0x5E, 0xB7,
    0x89, 0x79, 0x20, 0xE3, 0xD2, 0x7D, 0x1C, 0x3A, 0x78, 0x11, 0x9A, 0x32, 0x04, 0xAD, 0xE9, 0x33, 0x4F, 0x99, 0xCF,
    0xBE, 0xEC, 0xFB, 0x10, 0xD3, 0xF6, 0xC1, 0x4E, 0x70, 0xAA, 0x9F, 0x9E, 0x27, 0x3A, 0x86, 0x34, 0xED, 0x27, 0x6C,
    0x1F, 0xF1, 0xE2, 0x97, 0x36, 0x47, 0x40, 0x8A, 0x4A, 0xEA, 0xB4, 0x6E, 0xB8, 0x6F, 0xB3, 0x81, 0x97, 0xF1, 0x38,
    0x2C, 0x7E, 0xFA, 0x51, 0x13, 0xDB, 0xB3, 0x72, 0xF9, 0x07, 0xA9, 0xC9, 0x24, 0xE6, 0x78, 0xA9, 0xCE, 0xC1, 0x11,
    0x27, 0xAF, 0x5C, 0x96, 0x1F, 0xD8, 0x43, 0x95, 0x8A,
};

// Adds in 16 bits and lets the sum wrap: a run of 65,536 bytes of 0xFF sums to 255 × 65,536, which
// wraps to 0000.
std::uint16_t imageChecksum(std::span<const std::uint8_t> bytes) {
    std::uint16_t sum = 0;
    for (std::uint8_t b : bytes) sum = static_cast<std::uint16_t>(sum + b);
    return sum;
}

std::string checksumHex(std::uint16_t checksum) {
    // Eight bytes hold the four digits of any 16-bit value plus the terminating NUL.
    char text[8];
    std::snprintf(text, sizeof text, "%04X", unsigned{checksum});
    return text;
}

bool hasScrambleMark(std::span<const std::uint8_t, FirmwareSize> image) {
    return image[ScrambleMarkOffset] == 0x45 && image[ScrambleMarkOffset + 1] == 0x6E;
}

namespace {

// start and end are byte offsets that are multiples of ScrambleBlockSize. Byte k of each block in
// [start, end) is XORed with table entry k, so a second pass over the same range restores it.
void xorBlocks(std::span<std::uint8_t, FirmwareSize> image, std::size_t start, std::size_t end) {
    for (std::size_t block = start; block < end; block += ScrambleBlockSize)
        for (std::size_t k = 0; k < ScrambleBlockSize; ++k) image[block + k] ^= ScrambleTable[k];
}

} // namespace

void descrambleImage(std::span<std::uint8_t, FirmwareSize> image) {
    // The count and mark are read before they are zeroed below. A count of 3 gives end 768: with
    // the mark, start is 0 and blocks 0 to 2 are XORed; without it, start equals end and nothing
    // is XORed, though the count byte is still cleared.
    const std::size_t end = std::size_t{image[ScrambledBlocksOffset]} * ScrambleBlockSize;
    const std::size_t start = hasScrambleMark(image) ? 0 : end;

    image[ScrambleMarkOffset] = 0;
    image[ScrambleMarkOffset + 1] = 0;
    image[ScrambledBlocksOffset] = 0;

    // At most 255 blocks, so the block holding the mark is never touched.
    xorBlocks(image, start, end);
}

bool scrambleImage(std::span<std::uint8_t, FirmwareSize> image, unsigned blocks) {
    // Refused before any byte is written, so a false return leaves the image as it was; the cast
    // below is then lossless.
    if (blocks > MaxScrambledBlocks) return false;
    xorBlocks(image, 0, std::size_t{blocks} * ScrambleBlockSize);
    image[ScrambleMarkOffset] = 0x45;
    image[ScrambleMarkOffset + 1] = 0x6E;
    image[ScrambledBlocksOffset] = static_cast<std::uint8_t>(blocks);
    return true;
}

std::string versionString(std::span<const std::uint8_t, FirmwareSize> image) {
    char text[16];
    std::snprintf(text, sizeof text, "%u.%02X", unsigned{image[VersionMajorOffset]},
                  unsigned{image[VersionMinorOffset]});
    return text;
}

// Needs a non-empty major and exactly two characters after the first dot, so "1.5", ".05" and
// "1.2.3" fail. from_chars must consume each part whole, the major in decimal up to 255 and the
// minor in hexadecimal, which two digits keep within 0xFF. On failure major and minor keep their
// old values.
bool parseVersion(const std::string& text, std::uint8_t& major, std::uint8_t& minor) {
    const auto dot = text.find('.');
    if (dot == std::string::npos || dot == 0 || text.size() - dot - 1 != 2) return false;
    unsigned majorValue = 0, minorValue = 0;
    const char* begin = text.data();
    const auto [majorEnd, majorError] = std::from_chars(begin, begin + dot, majorValue, 10);
    const auto [minorEnd, minorError] = std::from_chars(begin + dot + 1, begin + text.size(), minorValue, 16);
    if (majorError != std::errc{} || majorEnd != begin + dot || majorValue > 0xFF) return false;
    if (minorError != std::errc{} || minorEnd != begin + text.size()) return false;
    major = static_cast<std::uint8_t>(majorValue);
    minor = static_cast<std::uint8_t>(minorValue);
    return true;
}

std::string tooLargeMessage(const std::string& path) {
    return "File too large: " + path + " is longer than " + std::to_string(FirmwareSize) + " bytes";
}

namespace {

std::variant<std::vector<std::uint8_t>, FirmwareFileError> readFile(const std::filesystem::path& path, bool ownOnly) {
    const std::string shown = path.string();
    // Opened once without blocking and judged as opened: a FIFO swapped in
    // under the name can neither hang the reader nor pass for the file.
    platform::PickedFile file = platform::readPickedFile(shown, FirmwareSize);
    // Ownership is judged first: a NotOwn file is refused even when its bytes were read, and its
    // message is the untrusted text that readPickedFile filled in.
    if (ownOnly && !file.untrusted.empty())
        return FirmwareFileError{FirmwareFileError::Kind::NotOwn, std::move(file.untrusted), {}};
    switch (file.status) {
    case platform::PickedFile::Status::Read: return std::move(file.bytes);
    case platform::PickedFile::Status::TooLarge:
        return FirmwareFileError{FirmwareFileError::Kind::TooLarge, tooLargeMessage(shown), {}};
    case platform::PickedFile::Status::ReadError:
        return FirmwareFileError{FirmwareFileError::Kind::ReadError, "Stream read error", std::move(file.reason)};
    // CannotOpen leaves the switch for the return below, as does any status not listed.
    case platform::PickedFile::Status::CannotOpen: break;
    }
    return FirmwareFileError{FirmwareFileError::Kind::CannotOpen, "Cannot open file " + shown, std::move(file.reason)};
}

} // namespace

std::variant<std::vector<std::uint8_t>, FirmwareFileError> readFirmwareFile(const std::filesystem::path& path) {
    return readFile(path, false);
}

std::variant<std::vector<std::uint8_t>, FirmwareFileError> readOwnFirmwareFile(const std::filesystem::path& path) {
    return readFile(path, true);
}

LoadedFirmware loadFirmware(std::span<const std::uint8_t> file, std::span<std::uint8_t, FirmwareSize> image) {
    LoadedFirmware loaded;
    // A longer file is cut to FirmwareSize bytes; the checksum covers only the copied bytes as
    // stored, before descrambling.
    loaded.length = std::min(file.size(), FirmwareSize);
    file = file.first(loaded.length);
    std::ranges::copy(file, image.begin());
    loaded.checksum = imageChecksum(file);
    // The mark and count are taken before descrambleImage, which zeroes both.
    loaded.scrambled = hasScrambleMark(image);
    loaded.scrambledBlocks = loaded.scrambled ? image[ScrambledBlocksOffset] : 0;
    descrambleImage(image);
    // Read after descrambling because the version bytes at 0xF7FC lie in block 247, which is
    // scrambled whenever the count is 248 or more.
    loaded.version = versionString(image);
    return loaded;
}

} // namespace padflash
