/*
 * Prints a message to standard error on its own line and flushes it at once.
 */
#include "padflash/system_message.h"

#include <cstdio>

namespace padflash::platform {

void showSystemMessage(const char* text) {
    std::fputs(text, stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

} // namespace padflash::platform
