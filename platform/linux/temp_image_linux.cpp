#include "padflash/temp_image.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "padflash/system_error.h"
#include "padflash/whole_file.h"
#include "owner_checks.h"
#include "private_dir.h"
#include "padflash/unique_fd.h"

namespace padflash::platform {
namespace {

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
    return ::fstat(fd, &st) == 0 && linux_detail::isPrivateImageFile(linux_detail::statFacts(st), ::geteuid());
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
    return linux_detail::untrustedFileProblem(path, linux_detail::statFacts(st), ::geteuid());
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
    std::string why;
    return writeWholeFile(path, bytes, why, FileAccess::Private);
}

} // namespace padflash::platform
