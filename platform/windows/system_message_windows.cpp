#include "padflash/system_message.h"

#include <windows.h>

namespace padflash::platform {

void showSystemMessage(const char* text) {
    // The library has no window of its own, so the box has no owner.
    MessageBoxA(nullptr, text, "71K4600S", MB_OK);
}

} // namespace padflash::platform
