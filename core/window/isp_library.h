#pragma once
// The loaded ISP library, for the whole process: loaded once at window
// creation and never unloaded, since a worker may still be inside it when the
// window goes. Every call into it goes through libraryGate().

#include "library_gate.h"

#include <atomic>
#include <memory>
#include <string>

namespace padflash::core {

// A loaded library as the front-end's platform loads it.
class IspModule {
public:
    using Symbol = void (*)();
    virtual ~IspModule() = default;
    // The export of that name; null when there is none.
    virtual Symbol resolve(const char* name) = 0;
    virtual std::string fileName() const = 0;
};

// The library the window loaded; null while none is. Written only through
// setIspLibrary, on the window's thread.
extern std::unique_ptr<IspModule> IspLibrary;

// Replaces the loaded library (null: none), under the gate's lookups. The
// old object may go; the code it loaded stays mapped.
void setIspLibrary(std::unique_ptr<IspModule> library);
bool ispLibraryLoaded();

// Set, on whichever thread called it, when USBExitIsp accepted the exit: the
// ISP-mode device that took it restarts. The window takes it on its thread.
extern std::atomic<bool> IspExitAccepted;

// Every call into the ISP library, from any thread, goes through this gate;
// it finds exports in IspLibrary at the moment of each call.
LibraryGate& libraryGate();

} // namespace padflash::core
