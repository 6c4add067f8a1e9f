#include "padflash/system_error.h"
#include "system_error_windows.h"

#include <windows.h>

#include <cstring>

namespace padflash::platform {

std::string errnoText(int error) {
    if (error == 0) return "no error";
    return "errno " + std::to_string(error) + " (" + std::strerror(error) + ")";
}

std::string windowsErrorText(unsigned long error) {
    if (error == 0) return "no error";
    char buffer[256] = {};
    const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
                                        0, buffer, sizeof buffer, nullptr);
    std::string text(buffer, length);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return "error " + std::to_string(error) + (text.empty() ? "" : " (" + text + ")");
}

} // namespace padflash::platform
