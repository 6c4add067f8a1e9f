#include "padflash/append_file.h"

#include <windows.h>

#include <algorithm>

#include "system_error_windows.h"

namespace padflash::platform {
namespace {

class WindowsAppendFile final : public AppendFile {
public:
    WindowsAppendFile(HANDLE file, std::string path) : file_(file), path_(std::move(path)) {}
    ~WindowsAppendFile() override { CloseHandle(file_); }
    WindowsAppendFile(const WindowsAppendFile&) = delete;
    WindowsAppendFile& operator=(const WindowsAppendFile&) = delete;

    bool append(std::string_view line, std::string& why) override {
        // Append-only access writes at the end; the lock keeps another
        // program's line from landing inside a write that came back short.
        OVERLAPPED whole{};
        if (!LockFileEx(file_, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) {
            why = "cannot lock " + path_ + ": " + windowsErrorText(GetLastError());
            return false;
        }
        bool ok = true;
        std::size_t done = 0;
        while (done < line.size()) {
            DWORD written = 0;
            const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(line.size() - done, 1u << 30));
            if (!WriteFile(file_, line.data() + done, chunk, &written, nullptr) || written == 0) {
                why = "cannot write " + path_ + ": " + windowsErrorText(GetLastError());
                ok = false;
                break;
            }
            done += written;
        }
        UnlockFileEx(file_, 0, MAXDWORD, MAXDWORD, &whole);
        return ok;
    }

private:
    HANDLE file_;
    std::string path_;
};

} // namespace

std::unique_ptr<AppendFile> openAppendFile(const std::string& path, std::string& why) {
    // LockFileEx takes only a handle opened with GENERIC_READ or
    // GENERIC_WRITE. Read access lets the lock work; without FILE_WRITE_DATA
    // every write still lands at the end of the file, whatever others
    // appended meanwhile.
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | FILE_APPEND_DATA | SYNCHRONIZE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        why = "cannot open " + path + ": " + windowsErrorText(GetLastError());
        return nullptr;
    }
    // A device or a pipe would take lines nobody keeps, or block the run.
    if (GetFileType(file) != FILE_TYPE_DISK) {
        CloseHandle(file);
        why = path + " is not a regular file";
        return nullptr;
    }
    return std::make_unique<WindowsAppendFile>(file, path);
}

} // namespace padflash::platform
