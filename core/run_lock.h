#pragma once
// The per-user run lock: at most one flash run of a user at a time, whether
// the window or the command line runs it, so two runs never talk to one pad
// at once. Take it before the first request to the pad and keep the RunLock
// until the run is over; destroying it (or the process ending) releases it.
//
// It is a reader/writer lock. Whatever may reach any pad (the window, whose
// probe goes through the whole USB tree and whose library takes any ISP-mode
// device, and a command without --port or with --all) takes it exclusively.
// A command that names its pad by USB port takes it shared and, beside it, the
// port's own lock (PortLock) exclusively: commands on different ports run
// side by side, two on one port never do, and none beside the window.
//
//     Failable<RunLock> lock = RunLock::take("padflash window");
//     if (!lock) { show(lock.reason()); return; } // "another flash is in progress: padflash-cli flash, process 4711"
//     ... the run ...

#include <memory>
#include <optional>
#include <string>

#include "failable.h"
#include "padflash/user_lock.h"

namespace padflash::core {

class RunLock {
public:
    // Takes the lock without waiting. `holder` names this program in the note
    // a refused process shows ("padflash-cli flash"); the process ID is added.
    // A fault, its reason a sentence for the user, when another run holds it
    // or the lock cannot be had.
    static Failable<RunLock> take(const std::string& holder);
    // Takes it shared, beside other shared holders, for a run on one port.
    static Failable<RunLock> takeShared(const std::string& holder);

    // The same as an optional with the reason beside it, the form in which
    // the suite's tests hold locks.
    static std::optional<RunLock> tryAcquire(const std::string& holder, std::string& why);
    static std::optional<RunLock> tryAcquire(std::string& why) { return tryAcquire("padflash", why); }
    static std::optional<RunLock> tryAcquireShared(const std::string& holder, std::string& why);

    RunLock(RunLock&&) noexcept = default;
    RunLock& operator=(RunLock&&) noexcept = default;

private:
    explicit RunLock(std::unique_ptr<platform::UserLock> lock) : lock_(std::move(lock)) {}
    std::unique_ptr<platform::UserLock> lock_;
};

// The name of the lock file.
inline constexpr const char* RunLockName = "padflash-run.lock";

// The lock of one USB port ("1-1.3"), taken after the shared run lock, so one
// pad never has two runs.
class PortLock {
public:
    // A fault, its reason a sentence for the user, when another run holds the
    // port or the lock cannot be had. `port` must be a port path.
    static Failable<PortLock> take(const std::string& port, const std::string& holder);
    // The same as an optional with the reason beside it (as in RunLock).
    static std::optional<PortLock> tryAcquire(const std::string& port, const std::string& holder, std::string& why);

    PortLock(PortLock&&) noexcept = default;
    PortLock& operator=(PortLock&&) noexcept = default;

private:
    explicit PortLock(std::unique_ptr<platform::UserLock> lock) : lock_(std::move(lock)) {}
    std::unique_ptr<platform::UserLock> lock_;
};

// The name of the lock file of a port: "padflash-port-1-1.3.lock".
std::string portLockName(const std::string& port);

} // namespace padflash::core
