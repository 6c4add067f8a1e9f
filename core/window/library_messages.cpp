#include "library_messages.h"

#include "isp_exports.h"
#include "isp_library.h"
#include "window_view.h"

#include <cstdio>

namespace padflash::core {
namespace {

// Set once, before the library can speak.
WindowThreadRunner runner;
// Read and written on the window's thread only.
WindowView* messageTarget = nullptr;

void toStandardError(const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); }

} // namespace

void setWindowThreadRunner(WindowThreadRunner windowThreadRunner) { runner = std::move(windowThreadRunner); }

void setLibraryMessageTarget(WindowView* view) { messageTarget = view; }

void libraryMessageHandler(const char* text) {
    const std::string message = text ? text : "";
    const bool shown = runner && runner([&message] {
        if (messageTarget) messageTarget->showMessage(message, MessageKind::Information);
        else toStandardError(message);
    });
    if (!shown) toStandardError(message);
}

void libraryFailureHandler(const char* line) { libraryGate().noteFailure(line ? line : ""); }

bool registerLibraryMessageHandler(IspModule& library) {
    // A library without it still runs; the window then says less about why.
    if (auto setFailureHandler =
            reinterpret_cast<IspSetFailureHandlerFn>(library.resolve(isp_export::SetFailureHandler)))
        setFailureHandler(&libraryFailureHandler);
    auto setHandler = reinterpret_cast<IspSetMessageHandlerFn>(library.resolve(isp_export::SetMessageHandler));
    if (!setHandler) return false;
    setHandler(&libraryMessageHandler);
    return true;
}

} // namespace padflash::core
