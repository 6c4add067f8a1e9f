#include "run_lock.h"

namespace padflash::core {

std::optional<RunLock> RunLock::tryAcquire(const std::string& holder, std::string& why) {
    platform::UserLockRefusal refusal;
    auto lock = platform::tryUserLock(RunLockName, holder, refusal);
    if (lock) return RunLock(std::move(lock));
    why = refusal.heldElsewhere ? "another flash is in progress: " + refusal.why
                                : "cannot take the run lock: " + refusal.why;
    return std::nullopt;
}

} // namespace padflash::core
