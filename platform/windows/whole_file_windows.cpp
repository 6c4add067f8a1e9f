/*
 * Writes a whole file without touching the target until the new contents are complete. It creates
 * a fresh temporary name beside the target and writes every byte in chunks. It then flushes and
 * closes the temporary and renames it over the target. On any failure the temporary is deleted,
 * and why names the step, the file and the Windows error text.
 */
#include "padflash/whole_file.h"

#include <windows.h>

#include <algorithm>

#include "padflash/system_error.h"
#include "system_error_windows.h"

namespace padflash::platform {

bool writeWholeFile(const std::string& path, std::span<const std::uint8_t> bytes, std::string& why, FileAccess access) {
    // A new file takes its folder's access rules here: the user's own
    // folders keep it to the user, so both kinds are written alike.
    (void)access;
    // CREATE_NEW: a name that nobody had, never a file already there.
    HANDLE file = INVALID_HANDLE_VALUE;
    std::string temp;
    // Up to 16 names are tried. Only ERROR_FILE_EXISTS moves on to the next number; any other
    // error stops the loop at once. For example, process 42 first tries path + ".partial-42-0".
    for (unsigned attempt = 0; attempt < 16 && file == INVALID_HANDLE_VALUE; ++attempt) {
        temp = path + ".partial-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(attempt);
        file = CreateFileA(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) break;
    }
    if (file == INVALID_HANDLE_VALUE) {
        // When all 16 names were taken, temp holds the last name tried and the error is
        // ERROR_FILE_EXISTS.
        why = "cannot create " + temp + ": " + windowsErrorText(GetLastError());
        return false;
    }
    const auto failed = [&](const char* step) {
        why = std::string(step) + " " + temp + ": " + windowsErrorText(GetLastError());
        if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
        DeleteFileA(temp.c_str());
        return false;
    };
    std::size_t total = 0;
    while (total < bytes.size()) {
        DWORD written = 0;
        // Each WriteFile gets at most 1 GiB because its length is a DWORD. A 3 GiB image goes as
        // three chunks.
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - total, 1u << 30));
        // A write that reports zero bytes counts as failure, so the loop cannot spin forever.
        if (!WriteFile(file, bytes.data() + total, chunk, &written, nullptr) || written == 0)
            return failed("cannot write");
        total += written;
    }
    if (!FlushFileBuffers(file)) return failed("cannot flush");
    const BOOL closed = CloseHandle(file);
    // The handle is marked closed before the check, so failed does not close it a second time.
    file = INVALID_HANDLE_VALUE;
    if (!closed) return failed("cannot close");
    // MOVEFILE_WRITE_THROUGH makes the call return only after the move reaches the disk.
    if (!MoveFileExA(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        why = "cannot rename " + temp + " to " + path + ": " + windowsErrorText(GetLastError());
        DeleteFileA(temp.c_str());
        return false;
    }
    return true;
}

} // namespace padflash::platform
