#include "run_lock.h"

#include "pad_list.h"

namespace padflash::core {

std::optional<RunLock> RunLock::tryAcquire(const std::string& holder, std::string& why) {
    platform::UserLockRefusal refusal;
    auto lock = platform::tryUserLock(RunLockName, holder, refusal);
    if (lock) return RunLock(std::move(lock));
    why = refusal.heldElsewhere ? "another flash is in progress: " + refusal.why
                                : "cannot take the run lock: " + refusal.why;
    return std::nullopt;
}

std::optional<RunLock> RunLock::tryAcquireShared(const std::string& holder, std::string& why) {
    platform::UserLockRefusal refusal;
    auto lock = platform::tryUserLock(RunLockName, holder, refusal, platform::UserLockMode::Shared);
    if (lock) return RunLock(std::move(lock));
    why = refusal.heldElsewhere ? "another flash is in progress: " + refusal.why
                                : "cannot take the run lock: " + refusal.why;
    return std::nullopt;
}

std::string portLockName(const std::string& port) { return "padflash-port-" + port + ".lock"; }

std::optional<PortLock> PortLock::tryAcquire(const std::string& port, const std::string& holder, std::string& why) {
    // The port becomes part of a file name: only digits, '-' and '.' pass.
    if (!isPortPath(port)) {
        why = "not a USB port: " + port;
        return std::nullopt;
    }
    platform::UserLockRefusal refusal;
    auto lock = platform::tryUserLock(portLockName(port), holder, refusal);
    if (lock) return PortLock(std::move(lock));
    why = refusal.heldElsewhere ? "the pad at port " + port + " is in use: " + refusal.why
                                : "cannot take the lock of port " + port + ": " + refusal.why;
    return std::nullopt;
}

} // namespace padflash::core
