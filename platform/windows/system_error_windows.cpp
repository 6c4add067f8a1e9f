/*
 * Turns errno and GetLastError codes into message text, and sorts Windows codes into the coarse
 * ErrorKind groups. windowsError bundles the code, its kind and its text into a SystemError. In
 * both text functions, 0 reads as "no error".
 */
#include "padflash/system_error.h"
#include "system_error_windows.h"

#include <windows.h>

#include <cstring>

namespace padflash::platform {
namespace {

// ERROR_NO_SUCH_DEVICE of the Windows SDK, which mingw-w64's winerror.h lacks.
constexpr unsigned long ErrorNoSuchDevice = 433;

} // namespace

std::string errnoText(int error) {
    if (error == 0) return "no error";
    return "errno " + std::to_string(error) + " (" + std::strerror(error) + ")";
}

std::string windowsErrorText(unsigned long error) {
    if (error == 0) return "no error";
    char buffer[256] = {};
    // FormatMessageA returns the length without the terminator, or 0 on failure. In that case only
    // the number is shown.
    const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0,
                                        buffer, sizeof buffer, nullptr);
    // System messages end in CR LF, and these are trimmed, along with trailing spaces, so the text
    // sits cleanly inside the parentheses.
    std::string text(buffer, length);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return "error " + std::to_string(error) + (text.empty() ? "" : " (" + text + ")");
}

// Codes that a device gives after it is unplugged map to Gone. Codes for a request the device
// rejected map to Protocol, and anything unlisted maps to Io.
ErrorKind windowsErrorKind(unsigned long error) {
    switch (error) {
    case ERROR_SUCCESS: return ErrorKind::None;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return ErrorKind::NotFound;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION: return ErrorKind::Permission;
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_DEV_NOT_EXIST:
    case ErrorNoSuchDevice:
    case ERROR_BAD_COMMAND: return ErrorKind::Gone;
    case ERROR_INVALID_FUNCTION:
    case ERROR_INVALID_PARAMETER:
    case ERROR_CRC:
    case ERROR_GEN_FAILURE: return ErrorKind::Protocol;
    default: return ErrorKind::Io;
    }
}

SystemError windowsError(unsigned long error) {
    return SystemError{static_cast<long>(error), windowsErrorKind(error), windowsErrorText(error)};
}

} // namespace padflash::platform
