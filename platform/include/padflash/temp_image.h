#pragma once
// The temporary image file that the flasher writes and the ISP library reads.
// Both sides name it with tempImagePath() and open it without following a
// symbolic link, so a link planted in a shared directory redirects nothing.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace padflash::platform {

// Windows: %Temp%\~Ace.tmp (the system's temporary folder when Temp is unset).
// Elsewhere: the first set of Temp, XDG_RUNTIME_DIR, TMPDIR, else /tmp, then /~Ace.tmp.
std::string tempImagePath();

// Reads at most buffer.size() bytes from the start of the file at `path`.
// nullopt when it cannot be opened (missing, a symbolic link, no right);
// otherwise the number of bytes read.
std::optional<std::size_t> readFileNoFollow(const std::string& path, std::span<std::uint8_t> buffer);

// Creates or replaces the file at `path` (mode 0600 where modes exist) and
// writes `bytes`. False when it cannot be created or fully written.
bool writeFileNoFollow(const std::string& path, std::span<const std::uint8_t> bytes);

} // namespace padflash::platform
