#pragma once
// The copies of a pad's flash that `flash` takes before it erases anything:
// plain 64 KiB images under $XDG_STATE_HOME/padflash/backups (by default
// ~/.local/state/padflash/backups), named by date and time, firmware version
// and USB port, the newest BackupsKept of them kept.

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace padflash::cli {

inline constexpr std::size_t BackupsKept = 50;

// padflash's state folder from these environment values (null: not set):
// $XDG_STATE_HOME/padflash, else ~/.local/state/padflash; nullopt when
// neither gives an absolute path.
std::optional<std::filesystem::path> stateFolder(const char* xdgStateHome, const char* home);
// Its "backups" folder.
std::optional<std::filesystem::path> backupFolder(const char* xdgStateHome, const char* home);

// "padflash-20261215-120416-v1.05-port1-1.bin": sorts by time; only file-name
// safe characters of the version and the port are kept.
std::string backupFileName(std::tm local, const std::string& version, const std::string& portPath);

// Writes `flash` into `folder` (created, owner only) under backupFileName for
// now, never over another backup, then removes all but the newest `keep`
// backups there. The path written, or nullopt with the reason in `why`.
std::optional<std::filesystem::path> saveBackup(const std::filesystem::path& folder,
                                                std::span<const std::uint8_t> flash, const std::string& version,
                                                const std::string& portPath, std::string& why,
                                                std::size_t keep = BackupsKept);

// A word the shell takes as it is: 'it'\''s' for it's; plain words stay plain.
std::string shellQuoted(const std::string& word);

} // namespace padflash::cli
