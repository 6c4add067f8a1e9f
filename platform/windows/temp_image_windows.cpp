/*
 * Gives the fixed path of the temporary image and reads and writes it without following links.
 * Reading opens the name with FILE_FLAG_OPEN_REPARSE_POINT, so a link opens as itself, and accepts
 * it only when it is neither a reparse point nor a directory. Writing goes through writeWholeFile
 * with private access. Handle owns a HANDLE and closes it on destruction unless it was released.
 */
#include "padflash/temp_image.h"
#include "padflash/whole_file.h"

#include <windows.h>

namespace padflash::platform {
namespace {

class Handle {
public:
    explicit Handle(HANDLE h) : h_(h) {}
    ~Handle() {
        if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return h_; }
    HANDLE release() {
        HANDLE h = h_;
        h_ = INVALID_HANDLE_VALUE;
        return h;
    }

private:
    HANDLE h_;
};

bool isPlainFile(HANDLE h) {
    BY_HANDLE_FILE_INFORMATION info{};
    return GetFileInformationByHandle(h, &info) &&
           !(info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY));
}

} // namespace

// On this platform the check always returns an empty reason.
std::string untrustedFileReason(const std::string&) { return {}; }

std::string tempImagePath() {
    char dir[MAX_PATH + 1] = {};
    // The Temp variable is tried first, then GetTempPathA. When both fail or overflow, n is 0 and
    // the result is just "\~Ace.tmp".
    DWORD n = GetEnvironmentVariableA("Temp", dir, sizeof dir);
    if (n == 0 || n >= sizeof dir) {
        n = GetTempPathA(sizeof dir, dir);
        if (n == 0 || n >= sizeof dir) n = 0;
    }
    std::string path(dir, n);
    if (!path.empty() && path.back() == '\\') path.pop_back();
    return path + "\\~Ace.tmp";
}

std::optional<std::size_t> readFileNoFollow(const std::string& path, std::span<std::uint8_t> buffer) {
    Handle h(CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (h.get() == INVALID_HANDLE_VALUE || !isPlainFile(h.get())) return std::nullopt;
    std::size_t total = 0;
    // Reads until the buffer is full, a read fails, or end of file. A short file or a failed read
    // still returns the bytes counted so far, not nullopt.
    while (total < buffer.size()) {
        DWORD got = 0;
        if (!ReadFile(h.get(), buffer.data() + total, static_cast<DWORD>(buffer.size() - total), &got, nullptr) ||
            got == 0)
            break;
        total += got;
    }
    return total;
}

bool writeFileNoFollow(const std::string& path, std::span<const std::uint8_t> bytes) {
    // A new file, written in full, then moved over the name: a link or a
    // file another program holds under the name is replaced, never written into.
    std::string why;
    return writeWholeFile(path, bytes, why, FileAccess::Private);
}

} // namespace padflash::platform
