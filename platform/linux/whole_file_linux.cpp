#include "padflash/whole_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdint>

#include "padflash/system_error.h"
#include "padflash/unique_fd.h"

namespace padflash::platform {

namespace {

// A new file beside `path` under a random name that nobody can have taken
// before: O_EXCL refuses any existing name, a link included.
UniqueFd createUniqueBeside(const std::string& path, std::string& name) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::uint64_t random = 0;
        if (::getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) break;
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, ".partial-%016llx", static_cast<unsigned long long>(random));
        name = path + suffix;
        UniqueFd fd(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd.valid() || errno != EEXIST) return fd;
    }
    return UniqueFd();
}

} // namespace

bool writeWholeFile(const std::string& path, std::span<const std::uint8_t> bytes, std::string& why, FileAccess access) {
    std::string temp;
    UniqueFd fd = createUniqueBeside(path, temp);
    if (!fd.valid()) {
        why = "cannot create a file beside " + path + ": " + errnoText(errno);
        return false;
    }
    const auto failed = [&](const char* step) {
        why = std::string(step) + " " + temp + ": " + errnoText(errno);
        ::unlink(temp.c_str());
        return false;
    };
    // Made 0600 less the umask: a private file is 0600 exactly,
    // an ordinary one (a dump) gets the mode any new file of the user gets.
    mode_t mode = 0600;
    if (access == FileAccess::Ordinary) {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    if (::fchmod(fd.get(), mode) != 0) return failed("cannot set the mode of");
    std::size_t total = 0;
    while (total < bytes.size()) {
        const ssize_t n = ::write(fd.get(), bytes.data() + total, bytes.size() - total);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return failed("cannot write");
        total += static_cast<std::size_t>(n);
    }
    if (::fsync(fd.get()) != 0) return failed("cannot flush");
    if (::close(fd.release()) != 0) return failed("cannot close");
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        why = "cannot rename " + temp + " to " + path + ": " + errnoText(errno);
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

} // namespace padflash::platform
