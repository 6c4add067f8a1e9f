#pragma once
// Writing a file so that it is either complete or not there: the bytes go to
// a temporary name beside it, reach the disk, and only then take its name.

#include <cstdint>
#include <span>
#include <string>

namespace padflash::platform {

// Replaces or creates `path` with `bytes`. False, with the system's reason in
// `why` and nothing left behind, when any step fails.
bool writeWholeFile(const std::string& path, std::span<const std::uint8_t> bytes, std::string& why);

} // namespace padflash::platform
