#pragma once
// The firmware file as the flasher reads it: a flat 64 KiB flash image whose
// first blocks may be scrambled with ScrambleTable, marked by "En" near its end.

#include <QString>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace padflash {

inline constexpr std::size_t VersionMajorOffset = 0xF7FC;
inline constexpr std::size_t VersionMinorOffset = 0xF7FD;
inline constexpr std::size_t ScrambleMarkOffset = 0xFFF0;
inline constexpr std::size_t ScrambledBlocksOffset = 0xFFF2;
inline constexpr std::size_t ScrambleBlockSize = 256;

// Byte k of every scrambled block is the plain byte XOR entry k.
extern const std::array<std::uint8_t, ScrambleBlockSize> ScrambleTable;

// Sum of the bytes, each unsigned, modulo 65,536.
std::uint16_t imageChecksum(std::span<const std::uint8_t> bytes);

// Four upper-case hexadecimal digits.
QString checksumText(std::uint16_t checksum);

// Undoes the scrambling that the mark and block count of the image announce
// (the mark must be exactly "En"), then zeroes the mark and the count.
void descrambleImage(std::span<std::uint8_t, 65536> image);

// Major in decimal, ".", minor as two upper-case hexadecimal digits: "1.05".
QString versionText(std::span<const std::uint8_t, 65536> image);

} // namespace padflash
