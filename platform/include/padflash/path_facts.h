#pragma once
// What the system tells of a path's owner and rights, for folders whose
// files this program later trusts (the backups): judged by the caller, so
// that the judgement is tested for any user.

#include <cstdint>
#include <optional>
#include <string>

namespace padflash::platform {

struct PathFacts {
    bool link = false; // a symbolic link (only when not followed)
    bool directory = false;
    std::uint32_t owner = 0; // the owner's user ID
    std::uint32_t mode = 0;  // permission bits, with set-ID and sticky (07777)
};

// The facts of `path`, of the link itself unless `followLink`; nullopt with
// the system's reason in `why` ("ENOENT (No such file or directory)").
std::optional<PathFacts> examinePath(const std::string& path, bool followLink, std::string& why);

// The user this program runs as, as owners are told.
std::uint32_t currentUserId();

// Makes `path` a folder of the owner alone (0700); false with the reason.
bool restrictToOwner(const std::string& path, std::string& why);

} // namespace padflash::platform
