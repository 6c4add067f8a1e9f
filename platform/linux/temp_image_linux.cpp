#include "padflash/temp_image.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "udev_handles.h"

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

bool isRegularFile(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace

std::string tempImagePath() {
    const char* dir = firstSet({"Temp", "XDG_RUNTIME_DIR", "TMPDIR"});
    std::string path = dir ? dir : "/tmp";
    if (path.empty() || path.back() != '/') path += '/';
    return path + "~Ace.tmp";
}

std::optional<std::size_t> readFileNoFollow(const std::string& path, std::span<std::uint8_t> buffer) {
    // O_NONBLOCK so that a FIFO planted under the name cannot stall the reader.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0 || !isRegularFile(fd.get())) return std::nullopt;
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
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
    if (fd.get() < 0 || !isRegularFile(fd.get())) return false;
    // Truncate only once we know it is our regular file, and keep it private.
    if (::ftruncate(fd.get(), 0) != 0 || ::fchmod(fd.get(), 0600) != 0) return false;
    std::size_t total = 0;
    while (total < bytes.size()) {
        ssize_t n = ::write(fd.get(), bytes.data() + total, bytes.size() - total);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        total += static_cast<std::size_t>(n);
    }
    return ::close(fd.release()) == 0;
}

} // namespace padflash::platform
