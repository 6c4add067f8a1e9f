#pragma once
// The one way into the ISP library. The library keeps its device handle and
// buffers in module-wide variables and takes one call at a time, so every
// caller (the flash run's worker, the engineering panel's single steps) goes
// through this gate: it looks each export up by name at the moment of the
// call, and it tells whether anything is inside the library or a worker is
// still alive, so that nothing else starts meanwhile.

#include "isp_exports.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace padflash::core {

class LibraryGate {
public:
    using Command = std::int32_t (*)();
    // The export of that name in the loaded library; null when the library is
    // not loaded or has no such export.
    using Lookup = std::function<Command(const char* name)>;

    explicit LibraryGate(Lookup lookup) : lookup_(std::move(lookup)) {}
    LibraryGate(const LibraryGate&) = delete;
    LibraryGate& operator=(const LibraryGate&) = delete;

    // Nothing is inside the library and no worker is alive.
    bool idle() const { return !inCall_.load() && !workerAlive_.load(); }
    bool workerAlive() const { return workerAlive_.load(); }
    // A call is inside the library.
    bool inCall() const { return inCall_.load(); }

    // Looks `name` up and calls it on this thread; `beforeCall` runs once the
    // export is found, just before the call. nullopt when the export is
    // missing or another call is inside the library: nothing was called. A
    // missing export counts as a failure (see lastFailure).
    std::optional<std::int32_t> call(const char* name, const std::function<void()>& beforeCall = {});

    // Why the last call failed, in the library's own words ("write failed at
    // page 17: set feature report: EPIPE (Broken pipe)"): the library tells
    // each failed call's line through its failure handler, which hands it
    // here from the calling thread. Empty once cleared.
    void noteFailure(std::string line);
    std::string lastFailure() const;
    void clearFailure();

    // Runs `body` on a new detached thread that counts as the worker until
    // `body` returns. False when a worker is alive or no thread can be made.
    bool startWorker(std::function<void()> body);
    // Blocks until no worker is alive.
    void waitForWorker() const;

    // Ends the alive worker's use of the library: no further call gets in
    // (once this returns, a call either is inside already, see inCall(), or
    // will be refused), and the library's stop export (StopExportName, when the library has
    // it) makes the call under way fail before its next page. Both end with
    // the worker. True when the library was told to stop, so the worker ends
    // at a page boundary; false when no worker is alive or the library has
    // no such export (an older one), so its call runs to its end.
    bool requestStop();

    // Called with 1 to stop, 0 to let calls run again; may be called while
    // another call is inside the library.
    static constexpr const char* StopExportName = isp_export::USBStopAtNextPage;

private:
    using StopCommand = void (*)(std::int32_t stop);
    StopCommand stopCommand() const;

    Lookup lookup_;
    std::atomic<bool> inCall_{false};
    std::atomic<bool> workerAlive_{false};
    std::atomic<bool> stopping_{false};
    // Orders a stop against the end of the worker it is meant for.
    mutable std::mutex stopMutex_;
    mutable std::mutex failureMutex_;
    std::string lastFailure_;
};

} // namespace padflash::core
