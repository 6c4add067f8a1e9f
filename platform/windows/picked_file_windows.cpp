/*
 * Reads a file the user picked into memory, up to a byte limit, and says why when it cannot. It
 * opens the path for reading and refuses anything that is not a disk file. It then reads into a
 * buffer that starts at no more than 64 KiB and doubles, capped at limit + 1 bytes. Reading one
 * byte past the limit tells an oversized file apart from one exactly at the limit.
 */
#include "padflash/picked_file.h"

#include <windows.h>

#include <algorithm>

#include "system_error_windows.h"

namespace padflash::platform {

PickedFile readPickedFile(const std::string& path, std::size_t limit) {
    using Status = PickedFile::Status;
    PickedFile result;
    // A directory does not open without FILE_FLAG_BACKUP_SEMANTICS; a pipe or
    // a device opens, and is refused by its type.
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        result.reason = windowsErrorText(GetLastError());
        return result;
    }
    if (GetFileType(h) != FILE_TYPE_DISK) {
        result.reason = "not a regular file";
        CloseHandle(h);
        return result;
    }
    // For example, limit 100 gives wanted 101. If a 101st byte arrives, the loop stops at the full
    // buffer, total exceeds the limit, and the status becomes TooLarge with no bytes returned.
    const std::size_t wanted = limit + 1;
    std::vector<std::uint8_t> bytes(std::min<std::size_t>(wanted, 65536));
    std::size_t total = 0;
    result.status = Status::Read;
    for (;;) {
        if (total == bytes.size()) {
            if (bytes.size() >= wanted) break;
            bytes.resize(std::min(wanted, bytes.size() * 2));
        }
        DWORD got = 0;
        const DWORD ask = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - total, MAXDWORD));
        if (!ReadFile(h, bytes.data() + total, ask, &got, nullptr)) {
            result.reason = windowsErrorText(GetLastError());
            result.status = Status::ReadError;
            break;
        }
        if (got == 0) break;
        total += got;
    }
    CloseHandle(h);
    if (result.status != Status::Read) return result;
    if (total > limit) {
        result.status = Status::TooLarge;
        return result;
    }
    bytes.resize(total);
    result.bytes = std::move(bytes);
    return result;
}

} // namespace padflash::platform
