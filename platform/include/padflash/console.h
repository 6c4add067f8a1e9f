#pragma once
// What the command line needs of its console: whether output goes to a
// terminal, Ctrl-C and termination requests as a flag and a descriptor, and a
// blocking wait on several descriptors, so that no wait spins. On POSIX
// systems the descriptors are file descriptors (poll). On Windows they are
// small numbers naming events of this process (WaitForMultipleObjects), which
// only waitReadable understands; the console gets the UTF-8 code page, and
// Ctrl-C, Ctrl-Break and closing the console window count as interrupts
// (SetConsoleCtrlHandler).

#include <chrono>
#include <optional>
#include <span>

#include "padflash/system_error.h"

namespace padflash::platform {

// Whether standard output (1) or standard error (2) is a terminal (on
// Windows: a console that draws a line in place).
bool isTerminal(int stream);

// From the first call on, SIGINT, SIGTERM and SIGHUP no longer end the
// process; each sets a flag and makes a descriptor readable (for good).
// SIGPIPE is ignored, so a closed output pipe never ends a run mid-write.
// Called first, before other threads start: the calling thread and those it
// starts afterwards leave the signals to a watcher of their own, so each one
// counts at once, also while they wait inside a long report to the pad.
class Interrupts {
public:
    static Interrupts& install();
    bool raised() const;
    // How many interrupts came so far (a second Ctrl-C may mean more).
    int count() const;
    // Readable from the first interrupt on.
    int descriptor() const;

private:
    Interrupts();
};

// A descriptor that any thread makes readable, to end another thread's wait
// (a worker that is done). Readable from wake() until drain().
class Wakeup {
public:
    Wakeup();
    ~Wakeup();
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;
    int descriptor() const { return fd_; }
    void wake();
    void drain();

private:
    int fd_ = -1;
};

// How a wait ended: the index of a readable descriptor; neither that nor a
// failure when the time ran out; or the system's reason when the wait itself
// failed (a handle gone), which is no timeout: a caller that waits again must
// pause first, or it would spin.
struct WaitResult {
    std::optional<std::size_t> ready;
    std::optional<SystemError> failed;
};

// Blocks until one of `descriptors` is readable, at most `timeout` (none: no
// limit).
WaitResult waitReadable(std::span<const int> descriptors, std::optional<std::chrono::milliseconds> timeout);

} // namespace padflash::platform
