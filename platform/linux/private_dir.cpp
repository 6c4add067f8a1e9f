/*
 * Finds or makes this user's folder under $TMPDIR or /tmp. The folder is accepted only when
 * privateFolderProblem finds nothing wrong in what lstat reports about it. A folder that already
 * exists is used as found, so the check after mkdir decides, not the mkdir itself.
 */
#include "private_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "owner_checks.h"
#include "padflash/system_error.h"

namespace padflash::platform::linux_detail {

std::optional<std::string> privateFallbackDir(std::string& why) {
    const char* base = std::getenv("TMPDIR");
    std::string dir = base && *base ? base : "/tmp";
    // A slash is added only when missing, so TMPDIR=/var/tmp/ and TMPDIR=/var/tmp both give
    // /var/tmp/padflash-UID.
    if (dir.back() != '/') dir += '/';
    dir += "padflash-" + std::to_string(::geteuid());

    // EEXIST is not a failure: whatever is already there is judged below, just like a new folder.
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
    if (std::string problem = privateFolderProblem(dir, statFacts(st), ::geteuid()); !problem.empty()) {
        why = std::move(problem);
        return std::nullopt;
    }
    return dir;
}

} // namespace padflash::platform::linux_detail
