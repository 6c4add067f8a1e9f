#include "padflash/append_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "padflash/system_error.h"
#include "padflash/unique_fd.h"

namespace padflash::platform {
namespace {

class LinuxAppendFile final : public AppendFile {
public:
    LinuxAppendFile(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

    bool append(std::string_view line, std::string& why) override {
        // O_APPEND puts each write at the end; the lock keeps another
        // program's line from landing inside a write that came back short.
        while (::flock(fd_.get(), LOCK_EX) != 0) {
            if (errno == EINTR) continue;
            why = "cannot lock " + path_ + ": " + errnoText(errno);
            return false;
        }
        bool ok = true;
        std::size_t done = 0;
        while (done < line.size()) {
            const ssize_t n = ::write(fd_.get(), line.data() + done, line.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                why = "cannot write " + path_ + ": " + errnoText(n < 0 ? errno : EIO);
                ok = false;
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        ::flock(fd_.get(), LOCK_UN);
        return ok;
    }

private:
    UniqueFd fd_;
    std::string path_;
};

} // namespace

std::unique_ptr<AppendFile> openAppendFile(const std::string& path, std::string& why) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666));
    if (!fd.valid()) {
        why = "cannot open " + path + ": " + errnoText(errno);
        return nullptr;
    }
    struct stat facts{};
    if (::fstat(fd.get(), &facts) != 0) {
        why = "cannot examine " + path + ": " + errnoText(errno);
        return nullptr;
    }
    // A FIFO or a device would take lines nobody keeps, or block the run.
    if (!S_ISREG(facts.st_mode)) {
        why = path + " is not a regular file";
        return nullptr;
    }
    return std::make_unique<LinuxAppendFile>(std::move(fd), path);
}

} // namespace padflash::platform
