// The user's locks on Windows: LockFileEx on files in padflash's state
// folder %LOCALAPPDATA%\padflash (private to the user: owner and DACL
// checked). A lock ends with its handle, so also when the holder crashes.
#include "padflash/user_lock.h"

#include <windows.h>
#include <aclapi.h>

#include "padflash/state_folder.h"
#include "private_folder_windows.h"
#include "system_error_windows.h"

namespace padflash::platform {
namespace {

using namespace windows_detail;

// The byte that is locked lies far beyond the note: a locked range cannot be
// read by others, and a refused process reads the note at offset 0.
constexpr DWORD LockOffsetHigh = 0x40000000;

OVERLAPPED lockRange() {
    OVERLAPPED range{};
    range.OffsetHigh = LockOffsetHigh;
    return range;
}

class FileLock final : public UserLock {
public:
    FileLock(HANDLE file, bool exclusive) : file_(file), exclusive_(exclusive) {}
    ~FileLock() override {
        // The note goes (a shared holder has none, and others may still hold
        // the lock); closing the handle drops the lock.
        if (exclusive_) {
            LARGE_INTEGER start{};
            if (SetFilePointerEx(file_, start, nullptr, FILE_BEGIN)) SetEndOfFile(file_);
        }
        OVERLAPPED range = lockRange();
        UnlockFileEx(file_, 0, 1, 0, &range);
        CloseHandle(file_);
    }

private:
    HANDLE file_;
    bool exclusive_;
};

std::string readNote(HANDLE file) {
    char buffer[256];
    OVERLAPPED at{};
    DWORD n = 0;
    if (!ReadFile(file, buffer, sizeof buffer - 1, &n, &at)) return {};
    return std::string(buffer, n);
}

std::wstring widen(const std::string& text) {
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
    if (size > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
    return wide;
}

// A regular file (no link) of this user.
bool isOwnPlainFile(HANDLE file) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
        return false;
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                        &descriptor) != ERROR_SUCCESS)
        return false;
    HANDLE token = nullptr;
    bool mine = false;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        for (TOKEN_INFORMATION_CLASS kind : {TokenUser, TokenOwner}) {
            BYTE buffer[SECURITY_MAX_SID_SIZE + 64];
            DWORD size = 0;
            if (!GetTokenInformation(token, kind, buffer, sizeof buffer, &size)) continue;
            const PSID sid = kind == TokenUser ? reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid
                                               : reinterpret_cast<TOKEN_OWNER*>(buffer)->Owner;
            if (owner && EqualSid(owner, sid)) mine = true;
        }
        CloseHandle(token);
    }
    LocalFree(descriptor);
    return mine;
}

} // namespace

std::unique_ptr<UserLock> tryUserLock(const std::string& name, const std::string& note, UserLockRefusal& refusal,
                                      UserLockMode mode) {
    const bool exclusive = mode == UserLockMode::Exclusive;
    const auto state = userStateFolder();
    if (!state.path) {
        refusal = {false, "no folder for the lock file: " + state.unnamedWhy};
        return nullptr;
    }
    // The state folder itself: another user who could write there could
    // take the name first, or read and fake the notes.
    const std::filesystem::path folder = *state.path;
    if (auto problem = preparePrivateFolderWindows(folder / "locks")) {
        refusal = {false, "the lock folder is not private: " + *problem};
        return nullptr;
    }
    const std::filesystem::path path = folder / "locks" / widen(name);
    const std::string shown = utf8Path(path);
    // Every opener shares reading and writing: the lock is the locked byte,
    // not the sharing mode, so a refused process can still read the note.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        refusal = {false, "cannot open the lock file " + shown + ": " + windowsErrorText(GetLastError())};
        return nullptr;
    }
    if (!isOwnPlainFile(file)) {
        CloseHandle(file);
        refusal = {false, "the lock file " + shown + " is not a regular file of this user"};
        return nullptr;
    }
    OVERLAPPED range = lockRange();
    if (!LockFileEx(file, LOCKFILE_FAIL_IMMEDIATELY | (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0), 0, 1, 0, &range)) {
        const DWORD error = GetLastError();
        if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) {
            const std::string holder = readNote(file);
            refusal = {true, holder.empty() ? "another process of this user holds " + shown : holder};
        } else {
            refusal = {false, "cannot lock " + shown + ": " + windowsErrorText(error)};
        }
        CloseHandle(file);
        return nullptr;
    }
    // A shared holder clears what a holder that died may have left.
    LARGE_INTEGER start{};
    if (SetFilePointerEx(file, start, nullptr, FILE_BEGIN) && SetEndOfFile(file) && exclusive) {
        const std::string text = note + ", process " + std::to_string(GetCurrentProcessId());
        DWORD written = 0;
        WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr); // the note only helps the message
    }
    return std::make_unique<FileLock>(file, exclusive);
}

} // namespace padflash::platform
