#include "library_gate.h"

#include <system_error>
#include <thread>

namespace padflash::core {

std::optional<std::int32_t> LibraryGate::call(const char* name, const std::function<void()>& beforeCall) {
    if (inCall_.exchange(true)) return std::nullopt;
    struct Leave {
        std::atomic<bool>& flag;
        ~Leave() { flag.store(false); }
    } leave{inCall_};
    if (stopping_.load()) return std::nullopt;
    const Command command = lookup_ ? lookup_(name) : nullptr;
    if (!command) {
        noteFailure(std::string("the ISP library has no ") + name);
        return std::nullopt;
    }
    if (beforeCall) beforeCall();
    return command();
}

void LibraryGate::noteFailure(std::string line) {
    std::lock_guard lock(failureMutex_);
    lastFailure_ = std::move(line);
}

std::string LibraryGate::lastFailure() const {
    std::lock_guard lock(failureMutex_);
    return lastFailure_;
}

void LibraryGate::clearFailure() {
    std::lock_guard lock(failureMutex_);
    lastFailure_.clear();
}

bool LibraryGate::startWorker(std::function<void()> body) {
    if (workerAlive_.exchange(true)) return false;
    try {
        std::thread([this, body = std::move(body)]() mutable {
            body();
            body = nullptr; // what it holds (a run lock) goes before the worker counts as ended
            {
                std::lock_guard lock(stopMutex_);
                if (stopping_.exchange(false)) {
                    if (const StopCommand stop = stopCommand()) stop(0);
                }
                workerAlive_.store(false);
                // Still under the lock: a waiter takes the lock before it
                // returns, so the gate may be gone once the lock is let go.
                workerAlive_.notify_all();
            }
        }).detach();
    } catch (const std::system_error&) {
        workerAlive_.store(false);
        return false;
    }
    return true;
}

LibraryGate::StopCommand LibraryGate::stopCommand() const {
    // The lookup hands every export out as a Command; this one goes back to
    // its own type through the generic function pointer type.
    const Command found = lookup_ ? lookup_(StopExportName) : nullptr;
    return reinterpret_cast<StopCommand>(reinterpret_cast<void (*)()>(found));
}

bool LibraryGate::requestStop() {
    std::lock_guard lock(stopMutex_);
    if (!workerAlive_.load()) return false;
    stopping_.store(true);
    const StopCommand stop = stopCommand();
    if (!stop) return false;
    stop(1);
    return true;
}

void LibraryGate::waitForWorker() const {
    workerAlive_.wait(true);
    // The worker's last touch of the gate is letting go of this lock.
    std::lock_guard lock(stopMutex_);
}

} // namespace padflash::core
