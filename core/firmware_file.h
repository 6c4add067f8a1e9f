#pragma once
// The firmware file as the flasher reads it: a flat 64 KiB flash image whose
// first blocks may be scrambled with ScrambleTable, marked by "En" near its
// end. Shared by the window's "Load File" and the command line, so both read,
// check and descramble a file the same way. Plain C++, no toolkit.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "padflash/loader_protocol.h"

namespace padflash {

// A firmware file is an image of the whole flash.
inline constexpr std::size_t FirmwareSize = loader::FlashSize;
inline constexpr std::size_t VersionMajorOffset = 0xF7FC;
inline constexpr std::size_t VersionMinorOffset = 0xF7FD;
inline constexpr std::size_t ScrambleMarkOffset = 0xFFF0;
inline constexpr std::size_t ScrambledBlocksOffset = 0xFFF2;
inline constexpr std::size_t ScrambleBlockSize = 256;
// The last block holds the mark and the count, so it is never scrambled.
inline constexpr unsigned MaxScrambledBlocks = 255;

// Byte k of every scrambled block is the plain byte XOR entry k.
extern const std::array<std::uint8_t, ScrambleBlockSize> ScrambleTable;

// Sum of the bytes, each unsigned, modulo 65,536.
std::uint16_t imageChecksum(std::span<const std::uint8_t> bytes);

// Four upper-case hexadecimal digits: "0A1F"; also the form of USB vendor
// and product IDs and of flash addresses in messages.
std::string checksumHex(std::uint16_t checksum);

// Whether the mark is exactly "En" ("EN" or "en" is no mark).
bool hasScrambleMark(std::span<const std::uint8_t, FirmwareSize> image);

// Undoes the scrambling that the mark and block count of the image announce,
// then zeroes the mark and the count.
void descrambleImage(std::span<std::uint8_t, FirmwareSize> image);

// The firmware tools' side of descrambleImage: scrambles the first `blocks`
// blocks (at most MaxScrambledBlocks) and writes the mark and the count.
// False, with the image unchanged, for more blocks than that.
bool scrambleImage(std::span<std::uint8_t, FirmwareSize> image, unsigned blocks);

// Major in decimal, ".", minor as two upper-case hexadecimal digits: "1.05".
std::string versionString(std::span<const std::uint8_t, FirmwareSize> image);

// Parses "MAJOR.MINOR" in the form versionString writes (major 0-255 in
// decimal, minor as two hexadecimal digits): "1.06" gives {1, 6}.
bool parseVersion(const std::string& text, std::uint8_t& major, std::uint8_t& minor);

// Why a firmware file could not be read. The texts are the window's.
struct FirmwareFileError {
    enum class Kind { CannotOpen, ReadError, TooLarge, NotOwn };
    Kind kind;
    // "Cannot open file PATH", "Stream read error", "File too large: ...";
    // for NotOwn why the file is not the user's: "PATH belongs to another user (1001)".
    std::string message;
    std::string reason; // the system's words for CannotOpen and ReadError: "No such file or directory"
};

// Reads a whole firmware file of at most FirmwareSize bytes. Only regular
// files: a FIFO or a device could block or never end. A file that is or grows
// longer than FirmwareSize is TooLarge; nothing beyond that is read.
std::variant<std::vector<std::uint8_t>, FirmwareFileError> readFirmwareFile(const std::filesystem::path& path);

// readFirmwareFile for a file that goes into the pad unjudged, so it must be
// the user's own: where files have owners, one that is not the user's or
// root's, or that group or others may write, is NotOwn. The file is judged
// as opened, so one swapped in under its name after a look is never read.
std::variant<std::vector<std::uint8_t>, FirmwareFileError> readOwnFirmwareFile(const std::filesystem::path& path);

// "File too large: PATH is longer than 65536 bytes".
std::string tooLargeMessage(const std::string& path);

// What loading a file into an image buffer found.
struct LoadedFirmware {
    std::size_t length = 0;       // bytes of the file
    std::uint16_t checksum = 0;   // of the file as stored
    bool scrambled = false;       // the mark "En" was there
    unsigned scrambledBlocks = 0; // the count as stored (0 without the mark)
    std::string version;          // after descrambling
};

// "Load File" on a buffer: copies the file over the start of `image` (bytes
// beyond it keep what they held), takes the checksum, descrambles, and reads
// the version. `file` must not be longer than FirmwareSize.
LoadedFirmware loadFirmware(std::span<const std::uint8_t> file, std::span<std::uint8_t, FirmwareSize> image);

} // namespace padflash
