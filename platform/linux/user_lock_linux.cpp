#include "padflash/user_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "padflash/system_error.h"
#include "private_dir.h"
#include "padflash/unique_fd.h"

namespace padflash::platform {
namespace {

// Empty, with `why`, when there is no private place for it.
std::string lockPath(const std::string& name, std::string& why) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime) return std::string(runtime) + "/" + name;
    // In a shared directory another user could take a predictable name first.
    const auto own = linux_detail::privateFallbackDir(why);
    return own ? *own + "/" + name : std::string();
}

class FlockLock final : public UserLock {
public:
    FlockLock(UniqueFd fd, bool exclusive) : fd_(std::move(fd)), exclusive_(exclusive) {}
    ~FlockLock() override {
        // The note goes (a shared holder has none, and others may still hold
        // the lock); closing the descriptor drops the lock.
        if (exclusive_ && ::ftruncate(fd_.get(), 0) != 0) { /* the lock still ends with the descriptor */
        }
    }

private:
    UniqueFd fd_;
    bool exclusive_;
};

std::string readNote(int fd) {
    char buffer[256];
    const ssize_t n = ::pread(fd, buffer, sizeof buffer - 1, 0);
    if (n <= 0) return {};
    return std::string(buffer, static_cast<std::size_t>(n));
}

} // namespace

std::unique_ptr<UserLock> tryUserLock(const std::string& name, const std::string& note, UserLockRefusal& refusal,
                                      UserLockMode mode) {
    const bool exclusive = mode == UserLockMode::Exclusive;
    std::string why;
    const std::string path = lockPath(name, why);
    if (path.empty()) {
        refusal = {false, why};
        return nullptr;
    }
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
    if (fd.get() < 0) {
        refusal = {false, "cannot open the lock file " + path + ": " + errnoText(errno)};
        return nullptr;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid()) {
        refusal = {false, "the lock file " + path + " is not a regular file of this user"};
        return nullptr;
    }
    if (::flock(fd.get(), (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
        const int error = errno;
        if (error == EWOULDBLOCK) {
            const std::string holder = readNote(fd.get());
            refusal = {true, holder.empty() ? "another process of this user holds " + path : holder};
        } else {
            refusal = {false, "cannot lock " + path + ": " + errnoText(error)};
        }
        return nullptr;
    }
    // A shared holder clears what a holder that died may have left.
    const std::string text = note + ", process " + std::to_string(::getpid());
    if (::ftruncate(fd.get(), 0) == 0 && exclusive) {
        if (::pwrite(fd.get(), text.data(), text.size(), 0) < 0) { /* the note only helps the message */
        }
    }
    return std::make_unique<FlockLock>(std::move(fd), exclusive);
}

} // namespace padflash::platform
