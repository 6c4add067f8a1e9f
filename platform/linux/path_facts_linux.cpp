#include "padflash/path_facts.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "padflash/system_error.h"

namespace padflash::platform {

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
    return facts;
}

std::uint32_t currentUserId() { return ::geteuid(); }

bool restrictToOwner(const std::string& path, std::string& why) {
    if (::chmod(path.c_str(), 0700) == 0) return true;
    why = errnoText(errno);
    return false;
}

} // namespace padflash::platform
