#pragma once
// The copies of a pad's flash that `flash` takes before it erases anything:
// plain 64 KiB images in the "backups" folder of padflash's state folder
// (platform/state_folder.h: on Linux $XDG_STATE_HOME/padflash, by default
// ~/.local/state/padflash; on Windows %LOCALAPPDATA%\padflash), named by date
// and time, firmware version and USB port, the newest BackupsKept of them kept.

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "failable.h"
#include "padflash/path_facts.h"

namespace padflash::cli {

inline constexpr std::size_t BackupsKept = 50;

// The "backups" folder of padflash's state folder by the XDG rule from these
// environment values (null: not set; platform::xdgStateFolder): under
// $XDG_STATE_HOME/padflash, else ~/.local/state/padflash; nullopt when
// neither gives an absolute path.
std::optional<std::filesystem::path> backupFolder(const char* xdgStateHome, const char* home);
// The state folder, and its "backups" folder, for this user on this system
// (platform::userStateFolder).
std::optional<std::filesystem::path> stateFolder();
std::optional<std::filesystem::path> backupFolder();

// How the folders on the way to the backups are examined: the path, whether
// to follow a link, and the reason when it cannot be examined.
using ExaminePath = platform::ExaminePathFn;

// Why another user could replace a backup in `backups` (its state folder's
// "backups"), or nullopt when nobody but user `uid` can: the state folder
// and the backup folder are folders of `uid`, not links, that nobody else may
// write; every folder above them belongs to `uid` or to root, and others may
// not write in it unless it is sticky (as /tmp is). Group write is allowed
// above the state folder, where a user's own group may have it.
std::optional<std::string> backupFolderProblem(const std::filesystem::path& backups, std::uint32_t uid,
                                               const ExaminePath& examine);

// Makes `backups` and its state folder when missing, the user's alone
// (tightening them when the user's own folders are open to others), then
// judges them by this system's rules (platform::preparePrivateFolder: on
// Linux as backupFolderProblem does for this user). The user's own folders
// that were open to others and are closed now go into `closed`.
std::optional<std::string> prepareBackupFolder(const std::filesystem::path& backups,
                                               std::vector<std::filesystem::path>* closed = nullptr);

// "padflash-20261215-120416Z-v1.05-port1-1.bin" for a time in UTC (the "Z");
// only file-name safe characters of the version and the port are kept.
std::string backupFileName(std::tm utc, const std::string& version, const std::string& portPath);

// Writes `flash` into `folder` (created, owner only) under backupFileName for
// now (UTC), never over another backup, then prunes the folder (pruneBackups).
// The path written, or why not.
Failable<std::filesystem::path> saveBackup(const std::filesystem::path& folder, std::span<const std::uint8_t> flash,
                                           const std::string& version, const std::string& portPath,
                                           std::size_t keep = BackupsKept);

// Removes the oldest backups in `folder`, by when they were written (not by
// name: a clock may have run fast, or another time zone named them), until
// `keep` are left. It removes only files it can tell are its own (named as
// backupFileName names them, regular, this user's, not writable by others),
// never `made` (this run's), and never a backup that a failure printed in the
// last 30 days (rememberPrintedBackup) nor any younger than it.
void pruneBackups(const std::filesystem::path& folder, const std::filesystem::path& made,
                  std::size_t keep = BackupsKept);

// Notes that a failure printed `backup` for the user to write back.
void rememberPrintedBackup(const std::filesystem::path& backup);

// A word the shell takes as it is: 'it'\''s' for it's; plain words stay plain
// (platform::shellWord: on Windows, double quotes as programs there split
// their command line).
std::string shellQuoted(const std::string& word);

} // namespace padflash::cli
