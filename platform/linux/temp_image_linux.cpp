#include "padflash/temp_image.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "padflash/system_error.h"
#include "private_dir.h"
#include "unique_fd.h"

namespace padflash::platform {
namespace {

using linux_detail::UniqueFd;

const char* firstSet(std::initializer_list<const char*> names) {
    for (const char* name : names) {
        const char* value = std::getenv(name);
        if (value && *value) return value;
    }
    return nullptr;
}

// The image is taken only from a file that nobody but this user can have
// written or can still change: a regular file of the effective user, not
// writable by group or others, and with no second name elsewhere.
bool isPrivateFile(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 && st.st_nlink == 1;
}

bool writeAll(int fd, std::span<const std::uint8_t> bytes) {
    std::size_t total = 0;
    while (total < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + total, bytes.size() - total);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        total += static_cast<std::size_t>(n);
    }
    return true;
}

// A new file beside `path` under a random name that nobody can have taken
// before: O_EXCL refuses any existing name, a link included.
UniqueFd createUniqueBeside(const std::string& path, std::string& name) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::uint64_t random = 0;
        if (::getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return UniqueFd();
        char suffix[24];
        std::snprintf(suffix, sizeof suffix, ".%016llx", static_cast<unsigned long long>(random));
        name = path + suffix;
        UniqueFd fd(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd.valid() || errno != EEXIST) return fd;
    }
    return UniqueFd();
}

} // namespace

std::string tempImagePath() {
    const char* dir = firstSet({"Temp", "XDG_RUNTIME_DIR"});
    std::string path;
    if (dir) {
        path = dir;
    } else {
        // A shared directory: only inside the user's private folder there.
        std::string why;
        const auto own = linux_detail::privateFallbackDir(why);
        if (!own) return {};
        path = *own;
    }
    if (path.back() != '/') path += '/';
    return path + "~Ace.tmp";
}

std::string untrustedFileReason(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return "cannot examine " + path + ": " + errnoText(errno);
    if (!S_ISREG(st.st_mode)) return path + " is not a regular file";
    if (st.st_uid != ::geteuid() && st.st_uid != 0)
        return path + " belongs to another user (" + std::to_string(st.st_uid) + ")";
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return path + " can be written by other users (mode " + mode + ")";
    }
    return {};
}

std::optional<std::size_t> readFileNoFollow(const std::string& path, std::span<std::uint8_t> buffer) {
    // O_NONBLOCK so that a FIFO planted under the name cannot stall the reader.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid() || !isPrivateFile(fd.get())) return std::nullopt;
    std::size_t total = 0;
    while (total < buffer.size()) {
        ssize_t n = ::read(fd.get(), buffer.data() + total, buffer.size() - total);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break; // a short read is not an error
        total += static_cast<std::size_t>(n);
    }
    return total;
}

bool writeFileNoFollow(const std::string& path, std::span<const std::uint8_t> bytes) {
    if (path.empty()) return false; // no folder to put it in
    // Never into an existing file, which another user may own or hold open:
    // a new private file, written in full, then renamed over the name.
    std::string temporary;
    UniqueFd fd = createUniqueBeside(path, temporary);
    if (!fd.valid()) return false;
    // The umask may have taken bits away; the mode is 0600 exactly.
    const bool written = ::fchmod(fd.get(), 0600) == 0 && writeAll(fd.get(), bytes);
    if (::close(fd.release()) != 0 || !written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

} // namespace padflash::platform
