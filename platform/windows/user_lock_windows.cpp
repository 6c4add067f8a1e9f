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

std::unique_ptr<UserLock> tryUserLock(const std::string& name, const std::string& note, UserLockRefusal& refusal) {
    char dir[MAX_PATH + 1] = {};
    const DWORD n = GetTempPathA(sizeof dir, dir);
    if (n == 0 || n > MAX_PATH) {
        refusal = {false, "no temporary folder for the lock file"};
        return nullptr;
    }
    const std::string path = std::string(dir) + name;
    // No sharing: a second opener is refused while the first holds it.
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        const bool held = error == ERROR_SHARING_VIOLATION;
        refusal = {held, held ? "another process of this user holds " + path
                              : "cannot open the lock file " + path + ": " + windowsErrorText(error)};
        return nullptr;
    }
    const std::string text = note + ", process " + std::to_string(GetCurrentProcessId());
    DWORD written = 0;
    WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    return std::make_unique<FileLock>(file);
}

} // namespace padflash::platform
