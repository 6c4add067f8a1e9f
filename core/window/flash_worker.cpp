#include "flash_worker.h"

#include "isp_exports.h"

#include <condition_variable>
#include <mutex>

namespace padflash::core {
namespace {

// Wakes a worker's pause when the run state changes.
std::mutex pauseMutex;
std::condition_variable pauseWake;

} // namespace

std::string runFailureReason(const RunFailure& failure) {
    if (!failure.libraryLoaded) return "the ISP library is not loaded";
    const char* operation = stepOperation(failure.step);
    if (failure.givenUpAfterSeconds) {
        const std::string head = "no result within " + std::to_string(*failure.givenUpAfterSeconds) + " s; ";
        if (!failure.libraryFailure.empty()) return head + failure.libraryFailure;
        if (!operation) return head + "the worker had not begun";
        return head + "the " + operation + " had not finished";
    }
    if (!failure.libraryFailure.empty()) return failure.libraryFailure;
    return std::string(operation ? operation : "the run") + " failed";
}

void setRunState(std::atomic<std::int32_t>& runState, std::int32_t value) {
    {
        // Under the pause's mutex, so a worker about to pause cannot miss it.
        std::lock_guard lock(pauseMutex);
        runState.store(value);
    }
    runState.notify_all();
    pauseWake.notify_all();
}

void Orvik71K4600ISP::failRun() {
    // Only a run still under way: a run the window gave up stays idle.
    std::int32_t expected = RunRunning;
    {
        std::lock_guard lock(pauseMutex);
        if (!runState_.compare_exchange_strong(expected, RunFailed)) return;
    }
    runState_.notify_all();
    pauseWake.notify_all();
}

void Orvik71K4600ISP::nextStep(std::int32_t step) {
    failures_ = 0;
    stepCause_.clear();
    runStep_ = step;
}

void Orvik71K4600ISP::failedTry() {
    // The step's first failure says why it went wrong; a retry often fails
    // only because the pad is gone by then ("no ISP-mode device found"), so
    // the first reason is what the run reports.
    if (failures_ == 0) stepCause_ = gate_.lastFailure();
    else if (!stepCause_.empty()) gate_.noteFailure(stepCause_);
    if (++failures_ >= retries_.attempts) {
        failRun();
        return;
    }
    std::unique_lock lock(pauseMutex);
    pauseWake.wait_for(lock, retries_.pause, [this] { return runState_.load() != RunRunning; });
}

void Orvik71K4600ISP::Execute() {
    if (!libraryLoaded_) return; // the run ends by the window's give-up
    nextStep(StepErase);
    while (runState_.load() == RunRunning) {
        // A run given up during a call stays at the step it stopped at.
        const auto stillRunning = [this] { return runState_.load() == RunRunning; };
        switch (runStep_.load()) {
        case StepErase:
        case StepDownload: {
            const bool erase = runStep_.load() == StepErase;
            const auto result = gate_.call(erase ? isp_export::USBMassErase165 : isp_export::USBDownload165);
            if (!stillRunning()) break;
            if (result == 0) nextStep(erase ? StepDownload : StepVerify);
            else failedTry();
            break;
        }
        case StepVerify: {
            // A flash that differs from the image is not tried again: the pad
            // stays in ISP mode, so the next run writes it at once.
            const auto result = gate_.call(isp_export::USBVerify165);
            if (!stillRunning()) break;
            if (result == 1) nextStep(StepExit);
            else failRun();
            break;
        }
        case StepExit:
            // The step moves on before the call, so a failed exit is not
            // tried again.
            if (gate_.call(isp_export::USBExitIsp, [this] { runStep_ = StepExitCalled; }) == 0)
                setRunState(runState_, RunSucceeded);
            break;
        default:
            // Nothing left to do: sleep until the window ends the run
            // rather than spin.
            runState_.wait(RunRunning);
            break;
        }
    }
}

} // namespace padflash::core
