#pragma once
// The system's own way to show a library message when the host program has
// registered no handler: standard error on Linux, a message box on Windows.

namespace padflash::platform {

// Blocks until the text has been shown (and, for a box, dismissed).
void showSystemMessage(const char* text);

} // namespace padflash::platform
