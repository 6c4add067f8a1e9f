#pragma once
// What a pad session waits on: the system's device changes, the user's
// interrupts (Ctrl-C, termination signals) and the time. Passed in, so that
// the flash runs on fakes with waits that a test scripts.

#include <chrono>
#include <functional>
#include <optional>

namespace padflash::cli {

using std::chrono::milliseconds;

// The longest a wait on the system blocks without looking again.
constexpr milliseconds NoticeFallbackPeriod{1000};

enum class WaitOutcome { Found, TimedOut, Interrupted };

class Waits {
public:
    virtual ~Waits() = default;
    // Whether the system tells device changes (the waits block on them).
    virtual bool watchesDevices() = 0;
    // Checks `found`, then waits for a device change and checks again,
    // until it says yes, `timeout` passes (none: no limit), or an interrupt
    // comes. `blocking` runs once, just before the first time it blocks.
    // With `tolerated`, only an interrupt beyond that many ends the wait (a
    // wait that a first Ctrl-C began, which a second one cuts short).
    virtual WaitOutcome until(const std::function<bool()>& found, std::optional<milliseconds> timeout,
                              const std::function<void()>& blocking = {}, int tolerated = 0) = 0;
    // How many interrupts came so far (a second Ctrl-C may mean more).
    virtual int interrupts() = 0;
    bool interrupted() { return interrupts() > 0; }
};

// The system's: device-change notices, the process's signals, the steady
// clock. Safe to share between the threads of a gang run.
class SystemWaits final : public Waits {
public:
    SystemWaits();
    bool watchesDevices() override;
    WaitOutcome until(const std::function<bool()>& found, std::optional<milliseconds> timeout,
                      const std::function<void()>& blocking = {}, int tolerated = 0) override;
    int interrupts() override;
};

} // namespace padflash::cli
