#pragma once
// SHA-256 of a file's bytes, for records that name a firmware file by its
// content (a bench's books), not only by its name.

#include <cstdint>
#include <span>
#include <string>

namespace padflash::core {

// The digest as 64 lowercase hexadecimal digits.
std::string sha256Hex(std::span<const std::uint8_t> bytes);

} // namespace padflash::core
