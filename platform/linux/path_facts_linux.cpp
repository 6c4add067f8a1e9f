#include "padflash/path_facts.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include "padflash/system_error.h"

namespace padflash::platform {
namespace {

// Whether group `gid` has a member other than user `me`: named in the group
// entry, or with it as primary group. An unknown group counts as shared.
bool groupHasOthers(gid_t gid, uid_t me) {
    // The password database's walk is not thread-safe, and gang workers may ask at once.
    static std::mutex walk;
    const std::lock_guard lock(walk);
    std::vector<char> buffer(1 << 16);
    group entry {};
    group* found = nullptr;
    if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return true;
    const passwd* mine = ::getpwuid(me);
    const std::string myName = mine ? mine->pw_name : std::string();
    for (char** member = found->gr_mem; member && *member; ++member)
        if (myName != *member) return true;
    bool others = false;
    ::setpwent();
    while (const passwd* user = ::getpwent())
        if (user->pw_gid == gid && user->pw_uid != me) {
            others = true;
            break;
        }
    ::endpwent();
    return others;
}

} // namespace

std::optional<PathFacts> examinePath(const std::string& path, bool followLink, std::string& why) {
    struct stat st {};
    if ((followLink ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) {
        why = errnoText(errno);
        return std::nullopt;
    }
    PathFacts facts;
    facts.link = S_ISLNK(st.st_mode);
    facts.directory = S_ISDIR(st.st_mode);
    facts.owner = st.st_uid;
    facts.mode = st.st_mode & 07777;
    if (facts.mode & S_IWGRP) facts.groupShared = groupHasOthers(st.st_gid, ::geteuid());
    return facts;
}

std::uint32_t currentUserId() { return ::geteuid(); }

bool restrictToOwner(const std::string& path, std::string& why) {
    if (::chmod(path.c_str(), 0700) == 0) return true;
    why = errnoText(errno);
    return false;
}

} // namespace padflash::platform
