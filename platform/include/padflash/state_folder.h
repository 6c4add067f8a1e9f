#pragma once
// padflash's state folder: where it keeps, for this user, what lasts between
// runs (the backups of a pad's flash, the pads put in ISP mode on request).
// Where it is and how a folder is judged private are the system's questions:
// Linux follows the XDG rules and owner/mode bits, Windows uses
// %LOCALAPPDATA%\padflash and the folder's owner SID and DACL.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace padflash::platform {

struct StateFolder {
    std::optional<std::filesystem::path> path; // nullopt: this system names none
    std::string unnamedWhy;                     // why none can be named, for messages
    std::string remedy;                         // how the user names a folder of their own
    std::string named;                          // where it is, as the help says it
};

// Linux: $XDG_STATE_HOME/padflash, else ~/.local/state/padflash ("neither
// XDG_STATE_HOME nor HOME is an absolute path"; "set XDG_STATE_HOME to a
// folder of your own"). Windows: %LOCALAPPDATA%\padflash, else the local
// application data folder that the system names for the user.
StateFolder userStateFolder();

// The XDG rule from these environment values (null: not set):
// $XDG_STATE_HOME/padflash, else HOME/.local/state/padflash; a relative value
// counts as unset; nullopt when neither gives an absolute path.
std::optional<std::filesystem::path> xdgStateFolder(const char* xdgStateHome, const char* home);

// Makes `folder` and its parent (the state folder) when missing, the user's
// alone (tightening the user's own ones that others may write in), then tells
// why another user could still place or replace a file in `folder`: a
// sentence, or nullopt when nobody but the user (and the system's
// administrators) can. Each of the user's own folders that was open to
// others and is closed now goes into `closed` (when given): what lay in it
// then may have been put there by another user.
std::optional<std::string> preparePrivateFolder(const std::filesystem::path& folder,
                                                std::vector<std::filesystem::path>* closed = nullptr);

} // namespace padflash::platform
