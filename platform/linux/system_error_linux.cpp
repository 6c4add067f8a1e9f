/*
 * Formats an errno value as its symbolic name followed by its message, or as errno N when the name
 * is unknown.
 */
#include "padflash/system_error.h"

#include <cstring>

namespace padflash::platform {

std::string errnoText(int error) {
    if (error == 0) return "no error";
    const char* name = strerrorname_np(error);
    std::string text = name ? name : "errno " + std::to_string(error);
    text += " (";
    text += std::strerror(error);
    text += ")";
    return text;
}

} // namespace padflash::platform
