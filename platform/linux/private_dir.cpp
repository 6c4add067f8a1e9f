#include "private_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "padflash/system_error.h"

namespace padflash::platform::linux_detail {

std::optional<std::string> privateFallbackDir(std::string& why) {
    const char* base = std::getenv("TMPDIR");
    std::string dir = base && *base ? base : "/tmp";
    if (dir.back() != '/') dir += '/';
    dir += "padflash-" + std::to_string(::geteuid());

    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        why = "cannot create the folder " + dir + ": " + errnoText(errno);
        return std::nullopt;
    }
    // Judged as it is now, whoever made it: lstat, so a link is no folder.
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
        why = "cannot examine the folder " + dir + ": " + errnoText(errno);
        return std::nullopt;
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        why = "the folder " + dir + " is not a private folder of this user (owner " + std::to_string(st.st_uid) +
              ", mode " + mode + (S_ISDIR(st.st_mode) ? "" : ", not a directory") + ")";
        return std::nullopt;
    }
    return dir;
}

} // namespace padflash::platform::linux_detail
