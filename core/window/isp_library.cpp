#include "isp_library.h"

#include "isp_exports.h"

#include <cstring>
#include <mutex>
#include <utility>

namespace padflash::core {

std::unique_ptr<IspModule> IspLibrary;
std::atomic<bool> IspExitAccepted{false};

namespace {
// Guards IspLibrary between the window's thread and the worker's lookups.
std::mutex libraryMutex;

LibraryGate::Command findExport(const char* name) {
    std::lock_guard lock(libraryMutex);
    if (!IspLibrary) return nullptr;
    return reinterpret_cast<LibraryGate::Command>(IspLibrary->resolve(name));
}

// USBExitIsp as every caller gets it (the run's worker, the panel's button):
// found at the moment of the call, and its success noted, since the device
// that accepted the exit is about to restart.
std::int32_t exitIspNoted() {
    const LibraryGate::Command exitIsp = findExport(isp_export::USBExitIsp);
    if (!exitIsp) return 1;
    const std::int32_t result = exitIsp();
    if (result == 0) IspExitAccepted.store(true);
    return result;
}
} // namespace

void setIspLibrary(std::unique_ptr<IspModule> library) {
    std::unique_ptr<IspModule> old;
    std::lock_guard lock(libraryMutex);
    old = std::exchange(IspLibrary, std::move(library));
}

bool ispLibraryLoaded() {
    std::lock_guard lock(libraryMutex);
    return IspLibrary != nullptr;
}

LibraryGate& libraryGate() {
    // Never destroyed: a worker still inside the library when the process
    // ends must not find it gone.
    static auto* gate = new LibraryGate([](const char* name) -> LibraryGate::Command {
        const LibraryGate::Command found = findExport(name);
        if (found && std::strcmp(name, isp_export::USBExitIsp) == 0) return &exitIspNoted;
        return found;
    });
    return *gate;
}

} // namespace padflash::core
