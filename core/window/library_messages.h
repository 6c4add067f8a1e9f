#pragma once
// The ISP library's messages, shown as the window's message boxes. The
// library may speak from any thread; the box is always shown on the window's
// thread, and the speaking thread waits until the user dismissed it. Its
// failure lines become the library gate's last failure.

#include <functional>
#include <string>

namespace padflash::core {

class IspModule;
class WindowView;

// Runs the function on the window's thread and returns once it ran; false
// when there is no window thread to run it on.
using WindowThreadRunner = std::function<bool(const std::function<void()>& run)>;

// The front-end's runner; set before the library is loaded, kept for the
// process.
void setWindowThreadRunner(WindowThreadRunner runner);

// Where messages go from now on; null: standard error. Window thread only.
void setLibraryMessageTarget(WindowView* view);

// The handlers given to the library.
void libraryMessageHandler(const char* text);
void libraryFailureHandler(const char* line);

// Hands both handlers to the library (the failure handler where it has the
// export); false when it has no message export.
bool registerLibraryMessageHandler(IspModule& library);

} // namespace padflash::core
