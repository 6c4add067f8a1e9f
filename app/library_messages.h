#pragma once
// Shows the ISP library's messages as the window's message boxes. The library
// may speak from any thread; the box is always shown on the window's thread
// and the speaking thread waits until the user dismisses it.

#include "ui_prompts.h"

namespace padflash::core {
class IspModule;
}

namespace padflash {

// Where messages go from now on; null: standard error.
// Called on the window's thread only.
void setLibraryMessageTarget(UiPrompts* prompts);

// The handler given to the library.
void libraryMessageHandler(const char* text);

// The handler of the library's failure lines: each becomes the library
// gate's last failure. Called on the thread of the failed call.
void libraryFailureHandler(const char* line);

// Hands libraryMessageHandler (and libraryFailureHandler, where the library
// has the export) to the library; false when it has no message export.
bool registerLibraryMessageHandler(core::IspModule& library);

} // namespace padflash
