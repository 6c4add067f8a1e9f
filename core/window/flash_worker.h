#pragma once
// The flash run's worker: erase, write, verify, exit, each through the library
// gate. A failing erase or write is tried again a few times after a short
// pause, then the run is given up. It shares the run's state and step with
// the window as whole 32-bit values.

#include "library_gate.h"
#include "step_texts.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace padflash::core {

// RunState values.
inline constexpr std::int32_t RunIdle = 0;
inline constexpr std::int32_t RunRunning = 1;
inline constexpr std::int32_t RunSucceeded = 10;
// The worker gave the run up: a step kept failing or the flash differs.
inline constexpr std::int32_t RunFailed = 11;


// How often a failing erase or write is tried in all, and the pause before
// each new try.
struct StepRetries {
    int attempts = 4;
    std::chrono::milliseconds pause{200};
};

// Stores a new run state and wakes a worker that waits or pauses for it to
// change.
void setRunState(std::atomic<std::int32_t>& runState, std::int32_t value);

// What is known about a run that ended without success.
struct RunFailure {
    bool libraryLoaded = true;
    // Set when the window's time for the run ran out (in seconds) before the
    // worker ended it.
    std::optional<int> givenUpAfterSeconds;
    // The RunStep the run ended at.
    std::int32_t step = StepConnect;
    // The library's line of its last failed call in this run (before a
    // give-up stopped it), see LibraryGate::lastFailure; for a step tried
    // again, that of its first failed try.
    std::string libraryFailure;
};

// Why the run failed, in one line, for the window to show beside its
// result: the library's own words where it failed ("write failed at page
// 17: set feature report: EPIPE (Broken pipe)"), else what the window saw.
std::string runFailureReason(const RunFailure& failure);

class Orvik71K4600ISP {
public:
    Orvik71K4600ISP(LibraryGate& gate, bool libraryLoaded, std::atomic<std::int32_t>& runState,
                    std::atomic<std::int32_t>& runStep, StepRetries retries = {})
        : gate_(gate), libraryLoaded_(libraryLoaded), runState_(runState), runStep_(runStep), retries_(retries) {}

    // The thread's body: returns when the run is no longer in progress.
    void Execute();

private:
    // Counts a failed try of the current step: pauses before the next one,
    // or gives the run up when the tries are used up.
    void failedTry();
    void nextStep(std::int32_t step);
    // RunRunning becomes RunFailed; any other state stays.
    void failRun();

    LibraryGate& gate_;
    bool libraryLoaded_;
    std::atomic<std::int32_t>& runState_;
    std::atomic<std::int32_t>& runStep_;
    StepRetries retries_;
    int failures_ = 0;
    // The library's line of the current step's first failed try.
    std::string stepCause_;
};

} // namespace padflash::core
