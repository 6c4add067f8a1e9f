#pragma once
// What padflash-cli tells beyond the bare failure: whether a file looks like
// firmware for this pad at all, and how to give the user the pad's nodes.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "firmware_file.h"

namespace padflash::cli {

// Whether a pad's firmware can have this version: major 0 to 9, minor 00 to 99.
bool isFirmwareVersion(unsigned major, unsigned minor);

// Why `file` (its bytes as read, and the image "Load File" made of it) does
// not look like firmware for this pad: an Intel HEX, S-record or other text
// file, recognised by its first bytes, or a version no pad has (major above
// 9, minor above 0x99). nullopt when it looks right.
std::optional<std::string> firmwareDoubt(std::span<const std::uint8_t> file,
                                         std::span<const std::uint8_t, FirmwareSize> image);

// The advice for a pad's node that the user may not open. `installedRules`:
// the rules file that an installation put in a udev folder, if any;
// `sourceRules`: the rules file beside the program, if it is there (the
// build puts a copy beside the program it builds).
std::string udevAdvice(const std::optional<std::filesystem::path>& installedRules,
                       const std::optional<std::filesystem::path>& sourceRules);

// Where this program was started from, as it was started (argv[0]); set once
// at start, before any thread. The advice below looks beside it for the
// rules, so that no path of the machine it was built on is built into it.
void noteProgramPath(const std::string& program);

// The same for this system: looks for the installed rules in udev's folders
// and for the copy beside the program; where the system has advice of its
// own for a refused device (Windows, platform::deniedDeviceAdvice), that
// advice.
std::string udevAdvice();

} // namespace padflash::cli
