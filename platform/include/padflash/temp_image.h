#pragma once
// The temporary image file that the flasher writes and the ISP library reads.
// Both sides name it with tempImagePath(). The file itself is never opened
// through a symbolic link (a directory on the way may be one), so a link
// planted in a shared directory redirects nothing.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace padflash::platform {

// Windows: %Temp%\~Ace.tmp (the system's temporary folder when Temp is unset).
// Elsewhere: the first set of Temp and XDG_RUNTIME_DIR, else the user's
// private folder $TMPDIR/padflash-UID (TMPDIR unset: /tmp), made with mode
// 0700 when missing; then /~Ace.tmp. Empty when that folder is not a private
// one of this user: then nothing can be written or read.
std::string tempImagePath();

// Empty when the file at `path` may be trusted as this user's own: where
// files have owners (Linux), a regular file of the effective user or of root
// that group and others cannot write. Otherwise why not, as a phrase naming
// the file. Windows: always empty.
std::string untrustedFileReason(const std::string& path);

// Reads at most buffer.size() bytes from the start of the file at `path`.
// nullopt when it cannot be opened (missing, a symbolic link, no right) and,
// where files have owners (Linux), when it is not a regular file of the
// effective user that only that user can write and that has no other link:
// such a file counts as missing. Otherwise the number of bytes read.
std::optional<std::size_t> readFileNoFollow(const std::string& path, std::span<std::uint8_t> buffer);

// Puts a file holding `bytes` at `path` (mode 0600 where modes exist). On
// Linux a new file is written under a random name beside it and renamed over
// `path`, so an existing file there is replaced, never written into; the
// random name never stays behind. False when it cannot be created or fully
// written.
bool writeFileNoFollow(const std::string& path, std::span<const std::uint8_t> bytes);

} // namespace padflash::platform
