#pragma once
// Folders whose files this program later trusts (the backups, the lock
// files), judged by Windows' own rules: the folder's owner SID and the
// rights its DACL grants. Trusted besides the user: the system itself
// (SYSTEM, TrustedInstaller) and the Administrators, who can take any file
// anyway, as root can on Linux.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace padflash::platform::windows_detail {

// Makes `folder` and its parent when missing, the user's alone, tightens the
// user's own ones that others may write in, and tells why another user could
// still place or replace a file in `folder`; nullopt when nobody can. The
// user's own folders that were open and are closed now go into `closed`.
std::optional<std::string> preparePrivateFolderWindows(const std::filesystem::path& folder,
                                                       std::vector<std::filesystem::path>* closed = nullptr);

// Why another user could place or replace a file in `folder` as it is now
// (nothing is changed); nullopt when nobody can.
std::optional<std::string> privateFolderProblemWindows(const std::filesystem::path& folder);

// A path as UTF-8, for messages.
std::string utf8Path(const std::filesystem::path& path);

// The user's local application data folder: %LOCALAPPDATA%, else the one the
// system names (FOLDERID_LocalAppData); nullopt when neither does.
std::optional<std::filesystem::path> localAppDataFolder();

} // namespace padflash::platform::windows_detail
