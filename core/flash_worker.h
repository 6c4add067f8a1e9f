#pragma once
// The flash run's worker: erase, write, exit, each through the library gate,
// a failing step tried again at once for as long as the run is on. It shares
// the run's state and step with the window as whole 32-bit values.

#include "library_gate.h"

#include <atomic>
#include <cstdint>

namespace padflash::core {

// RunState values.
inline constexpr std::int32_t RunIdle = 0;
inline constexpr std::int32_t RunRunning = 1;
inline constexpr std::int32_t RunSucceeded = 10;

// RunStep values (indexes of the step texts).
inline constexpr std::int32_t StepErase = 1;
inline constexpr std::int32_t StepDownload = 2;
inline constexpr std::int32_t StepExit = 3;
inline constexpr std::int32_t StepExitCalled = 4;

// Stores a new run state and wakes a worker that waits for it to change.
void setRunState(std::atomic<std::int32_t>& runState, std::int32_t value);

class Orvik71K4600ISP {
public:
    Orvik71K4600ISP(LibraryGate& gate, bool libraryLoaded, std::atomic<std::int32_t>& runState,
                    std::atomic<std::int32_t>& runStep)
        : gate_(gate), libraryLoaded_(libraryLoaded), runState_(runState), runStep_(runStep) {}

    // The thread's body: returns when the run is no longer in progress.
    void Execute();

private:
    LibraryGate& gate_;
    bool libraryLoaded_;
    std::atomic<std::int32_t>& runState_;
    std::atomic<std::int32_t>& runStep_;
};

} // namespace padflash::core
