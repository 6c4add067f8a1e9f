#include "padflash/whole_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "padflash/system_error.h"
#include "unique_fd.h"

namespace padflash::platform {

bool writeWholeFile(const std::string& path, std::span<const std::uint8_t> bytes, std::string& why) {
    std::vector<char> temp(path.begin(), path.end());
    const std::string suffix = ".partial-XXXXXX";
    temp.insert(temp.end(), suffix.begin(), suffix.end());
    temp.push_back('\0');
    linux_detail::UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (!fd.valid()) {
        why = "cannot create a file beside " + path + ": " + errnoText(errno);
        return false;
    }
    const auto failed = [&](const char* step) {
        why = std::string(step) + " " + temp.data() + ": " + errnoText(errno);
        ::unlink(temp.data());
        return false;
    };
    // mkstemp makes it 0600; a dump is an ordinary file of the user.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    if (::fchmod(fd.get(), 0666 & ~mask) != 0) return failed("cannot set the mode of");
    std::size_t total = 0;
    while (total < bytes.size()) {
        const ssize_t n = ::write(fd.get(), bytes.data() + total, bytes.size() - total);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return failed("cannot write");
        total += static_cast<std::size_t>(n);
    }
    if (::fsync(fd.get()) != 0) return failed("cannot flush");
    if (::close(fd.release()) != 0) return failed("cannot close");
    if (::rename(temp.data(), path.c_str()) != 0) {
        why = "cannot rename " + std::string(temp.data()) + " to " + path + ": " + errnoText(errno);
        ::unlink(temp.data());
        return false;
    }
    return true;
}

} // namespace padflash::platform
