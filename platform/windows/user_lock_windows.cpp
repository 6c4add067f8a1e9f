#include "padflash/user_lock.h"

#include <windows.h>

#include "system_error_windows.h"

namespace padflash::platform {
namespace {

class FileLock final : public UserLock {
public:
    explicit FileLock(HANDLE file) : file_(file) {}
    ~FileLock() override { CloseHandle(file_); } // deleted on close

private:
    HANDLE file_;
};

} // namespace

std::unique_ptr<UserLock> tryUserLock(const std::string& name, const std::string& note, UserLockRefusal& refusal,
                                      UserLockMode mode) {
    const bool exclusive = mode == UserLockMode::Exclusive;
    char dir[MAX_PATH + 1] = {};
    const DWORD n = GetTempPathA(sizeof dir, dir);
    if (n == 0 || n > MAX_PATH) {
        refusal = {false, "no temporary folder for the lock file"};
        return nullptr;
    }
    const std::string path = std::string(dir) + name;
    // Exclusive: no sharing, so a second opener is refused while the first
    // holds it. Shared: reading is shared among the shared holders, which
    // an exclusive opener's sharing of nothing refuses, and the reverse.
    // Every opener shares deletion, as the delete-on-close of the others asks.
    HANDLE file = CreateFileA(path.c_str(), exclusive ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ,
                              exclusive ? 0 : FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        const bool held = error == ERROR_SHARING_VIOLATION;
        refusal = {held, held ? "another process of this user holds " + path
                              : "cannot open the lock file " + path + ": " + windowsErrorText(error)};
        return nullptr;
    }
    if (exclusive) {
        const std::string text = note + ", process " + std::to_string(GetCurrentProcessId());
        DWORD written = 0;
        WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    }
    return std::make_unique<FileLock>(file);
}

} // namespace padflash::platform
