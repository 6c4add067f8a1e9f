#pragma once
// What a POSIX system tells of a path's owner and rights, for folders whose
// files this program later trusts (the backups): judged apart from the
// system calls, so that the judgement is tested for any user. (Windows judges
// owner SIDs and DACLs instead, inside preparePrivateFolder of state_folder.h.)

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace padflash::platform {

struct PathFacts {
    bool link = false; // a symbolic link (only when not followed)
    bool directory = false;
    std::uint32_t owner = 0; // the owner's user ID
    std::uint32_t mode = 0;  // permission bits, with set-ID and sticky (07777)
    // Where the group may write: whether the folder's group has a member
    // other than this user (told only then; an unknown group counts as shared).
    bool groupShared = false;
};

// The facts of `path`, of the link itself unless `followLink`; nullopt with
// the system's reason in `why` ("ENOENT (No such file or directory)").
std::optional<PathFacts> examinePath(const std::string& path, bool followLink, std::string& why);

// The user this program runs as, as owners are told.
std::uint32_t currentUserId();

// Makes `path` a folder of the owner alone (0700); false with the reason.
bool restrictToOwner(const std::string& path, std::string& why);

// How the folders on the way are examined: the path, whether to follow a
// link, and the reason when it cannot be examined.
using ExaminePathFn = std::function<std::optional<PathFacts>(const std::string&, bool, std::string&)>;

// Why another user could place or replace a file in `folder`, or nullopt
// when nobody but user `uid` can: `folder` and its parent are folders of
// `uid`, not links, that nobody else may write; every folder above them
// belongs to `uid` or to root, and others may not write in it unless it is
// sticky (as /tmp is), nor may a group with any other member. Group write
// is allowed above the parent where the group is the user's alone.
std::optional<std::string> ownerModeFolderProblem(const std::filesystem::path& folder, std::uint32_t uid,
                                                  const ExaminePathFn& examine);

} // namespace padflash::platform
