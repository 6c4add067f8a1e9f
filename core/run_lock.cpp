/*
 * Takes the per-user run lock and the per-port locks through platform::tryUserLock and turns a
 * refusal into a Fault whose reason is a sentence for the user. RunLock::take and takeShared
 * differ only in the lock mode. PortLock::take first checks the port with isPortPath, then locks
 * the file named by portLockName. The tryAcquire forms call the Failable ones and move the lock
 * into an optional, leaving the fault's reason in `why`.
 */
#include "run_lock.h"

#include "pad_list.h"

namespace padflash::core {
namespace {

// The lock `name`, or why not: `held` leads the sentence when another run
// holds it, `cannot` when it cannot be had at all.
Failable<std::unique_ptr<platform::UserLock>> takeUserLock(const std::string& name, const std::string& holder,
                                                           platform::UserLockMode mode, const std::string& held,
                                                           const std::string& cannot) {
    platform::UserLockRefusal refusal;
    if (auto lock = platform::tryUserLock(name, holder, refusal, mode)) return lock;
    // refusal.heldElsewhere picks the prefix and the platform's own words follow it, for example
    // "another flash is in progress: " followed by refusal.why.
    return Fault{.reason = (refusal.heldElsewhere ? held : cannot) + refusal.why, .system = {}};
}

template <class Lock>
std::optional<Lock> orReason(Failable<Lock> taken, std::string& why) {
    // On a fault, `why` gets the reason and nullopt is returned; on success `why` is left
    // untouched, so its content then means nothing.
    if (!taken) {
        why = taken.reason();
        return std::nullopt;
    }
    return std::move(*taken);
}

} // namespace

Failable<RunLock> RunLock::take(const std::string& holder) {
    auto lock = takeUserLock(RunLockName, holder, platform::UserLockMode::Exclusive, "another flash is in progress: ",
                             "cannot take the run lock: ");
    // The fault is passed on as it is, carrying the sentence built in takeUserLock.
    if (!lock) return lock.fault();
    return RunLock(std::move(*lock));
}

Failable<RunLock> RunLock::takeShared(const std::string& holder) {
    auto lock = takeUserLock(RunLockName, holder, platform::UserLockMode::Shared, "another flash is in progress: ",
                             "cannot take the run lock: ");
    if (!lock) return lock.fault();
    return RunLock(std::move(*lock));
}

std::optional<RunLock> RunLock::tryAcquire(const std::string& holder, std::string& why) {
    return orReason(take(holder), why);
}

std::optional<RunLock> RunLock::tryAcquireShared(const std::string& holder, std::string& why) {
    return orReason(takeShared(holder), why);
}

// Does no checking itself; PortLock::take checks the port with isPortPath before the name is
// built.
std::string portLockName(const std::string& port) { return "padflash-port-" + port + ".lock"; }

Failable<PortLock> PortLock::take(const std::string& port, const std::string& holder) {
    // The port becomes part of a file name: only digits, '-' and '.' pass.
    if (!isPortPath(port)) return Fault{.reason = "not a USB port: " + port, .system = {}};
    // Both prefixes name the port, so a refused user learns which pad is busy, as in "the pad at
    // port 1-1.3 is in use: ".
    auto lock = takeUserLock(portLockName(port), holder, platform::UserLockMode::Exclusive,
                             "the pad at port " + port + " is in use: ", "cannot take the lock of port " + port + ": ");
    if (!lock) return lock.fault();
    return PortLock(std::move(*lock));
}

std::optional<PortLock> PortLock::tryAcquire(const std::string& port, const std::string& holder, std::string& why) {
    return orReason(take(port, holder), why);
}

} // namespace padflash::core
