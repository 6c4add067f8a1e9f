/*
 * Reads a file the user picked into memory, up to a byte limit. The file is opened without
 * blocking and checked through fstat on that same descriptor: only a regular file goes on. Its
 * trust verdict from the shared owner checks is recorded, blocking reads are restored, and the
 * content is read into a buffer that grows as needed. The result carries a status and a reason
 * text, and it carries the bytes only when the status is Read.
 */
#include "padflash/picked_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "owner_checks.h"
#include "padflash/unique_fd.h"

namespace padflash::platform {

PickedFile readPickedFile(const std::string& path, std::size_t limit) {
    using Status = PickedFile::Status;
    PickedFile result;
    // A FIFO opens at once with O_NONBLOCK and is then refused by its type.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
        result.reason = std::strerror(errno);
        return result;
    }
    if (!S_ISREG(st.st_mode)) {
        result.reason = S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "not a regular file";
        return result;
    }
    // The trust verdict is stored next to the data and does not stop the read.
    result.untrusted = linux_detail::untrustedFileProblem(path, linux_detail::statFacts(st), ::geteuid());
    const int flags = ::fcntl(fd.get(), F_GETFL);
    // Blocking mode is switched back on so that read below waits for data instead of failing with
    // EAGAIN.
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        result.reason = std::strerror(errno);
        result.status = Status::ReadError;
        return result;
    }

    // One byte past the limit tells a file that is, or has grown, too large.
    const std::size_t wanted = limit + 1;
    // The fstat size plus one lets a file of that exact size reach end of file without a resize.
    // With st_size 1000 and limit 4096, the buffer starts at 1001 bytes. An empty or sizeless file
    // starts at 4096, and the start is never more than limit + 1.
    const std::size_t sizeHint = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 4096;
    std::vector<std::uint8_t> bytes(std::min(wanted, sizeHint));
    std::size_t total = 0;
    for (;;) {
        // A full buffer doubles, up to limit + 1. Once a limit + 1 buffer is full, reading stops.
        // For example, with limit 10 the buffer is 11 bytes, 11 bytes are read, the loop breaks,
        // and TooLarge follows.
        if (total == bytes.size()) {
            if (bytes.size() >= wanted) break;
            bytes.resize(std::min(wanted, bytes.size() * 2));
        }
        const ssize_t n = ::read(fd.get(), bytes.data() + total, bytes.size() - total);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            result.reason = std::strerror(errno);
            result.status = Status::ReadError;
            return result;
        }
        if (n == 0) break;
        total += static_cast<std::size_t>(n);
    }
    if (total > limit) {
        result.status = Status::TooLarge;
        return result;
    }
    bytes.resize(total);
    result.status = Status::Read;
    result.bytes = std::move(bytes);
    return result;
}

} // namespace padflash::platform
