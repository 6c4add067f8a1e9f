#pragma once
// The library's messages reach the window's thread through Qt's event loop.

namespace padflash {

// Makes Qt's application thread the window thread of the library's messages
// (see core/window/library_messages.h).
void useQtWindowThreadForLibraryMessages();

} // namespace padflash
