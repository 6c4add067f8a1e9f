#pragma once
// The owner and mode checks of what this program trusts in shared places
// (the library beside it, the temporary image, its private folder), as
// judgements of stat facts alone: the callers pass geteuid() and what
// lstat/fstat told, so the checks can be tried for any user and any owner.

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace padflash::platform::linux_detail {

// What a stat call told of a path.
struct StatFacts {
    mode_t mode = 0;   // st_mode: the type and the permission bits
    uid_t owner = 0;   // st_uid
    nlink_t links = 1; // st_nlink
};

StatFacts statFacts(const struct stat& st);

// Empty when a folder with these facts (of lstat: a link is no folder) at
// `dir` is `user`'s own directory that nobody else may enter; otherwise the
// sentence that says why not.
std::string privateFolderProblem(const std::string& dir, const StatFacts& facts, uid_t user);

// Empty when a file with these facts at `path` may be trusted by `user`: a
// regular file of that user or of root that group and others cannot write.
// Otherwise why not, as a phrase naming the file.
std::string untrustedFileProblem(const std::string& path, const StatFacts& facts, uid_t user);

// Whether the temporary image with these facts (of the opened file) can
// only have been written by `user`: a regular file of that user alone, not
// writable by group or others, with no second name.
bool isPrivateImageFile(const StatFacts& facts, uid_t user);

} // namespace padflash::platform::linux_detail
