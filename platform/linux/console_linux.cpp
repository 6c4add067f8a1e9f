#include "padflash/console.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cerrno>
#include <csignal>
#include <semaphore>
#include <thread>
#include <vector>

namespace padflash::platform {
namespace {

std::atomic<bool> interrupted{false};
std::atomic<int> interrupts{0};
int pipeRead = -1;
int pipeWrite = -1;

void onSignal(int) {
    const int saved = errno;
    interrupted.store(true);
    interrupts.fetch_add(1);
    const char byte = 1;
    // Non-blocking: once the pipe holds a byte, more change nothing.
    if (::write(pipeWrite, &byte, 1) < 0) { /* already readable */
    }
    errno = saved;
}

} // namespace

bool isTerminal(int stream) { return ::isatty(stream) == 1; }

Interrupts::Interrupts() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
        pipeRead = fds[0];
        pipeWrite = fds[1];
    }
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // Restarted calls: an interrupt must not fail a report to the pad that is
    // under way (the erase and the write hold it); waits see the pipe instead.
    action.sa_flags = SA_RESTART;
    sigset_t watched;
    sigemptyset(&watched);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        sigaction(signal, &action, nullptr);
        sigaddset(&watched, signal);
    }
    // A thread inside a report to the pad may not take a signal until the
    // report ends (a USB transfer waits uninterruptibly), and a second Ctrl-C
    // meanwhile would merge with the first. So this thread, and every thread
    // it starts from now on, leaves them to one watcher that is always ready.
    //
    // The watcher is up before this returns: a process that ended while its
    // thread was still starting (a quick refusal on a busy machine) would end
    // in the middle of the thread's start, which a leak checker reports.
    if (::pthread_sigmask(SIG_BLOCK, &watched, nullptr) == 0) {
        static std::binary_semaphore started{0};
        std::thread([watched] {
            started.release();
            for (int signal = 0;;)
                if (::sigwait(&watched, &signal) == 0) onSignal(signal);
        }).detach();
        started.acquire();
    }
    // A reader that went away (`| head`) must not end a run mid-write: the
    // write to the pipe fails instead, and the pad is finished.
    std::signal(SIGPIPE, SIG_IGN);
}

Interrupts& Interrupts::install() {
    static Interrupts instance;
    return instance;
}

bool Interrupts::raised() const { return interrupted.load(); }

int Interrupts::count() const { return interrupts.load(); }

int Interrupts::descriptor() const { return pipeRead; }

Wakeup::Wakeup() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Wakeup::~Wakeup() {
    if (fd_ >= 0) ::close(fd_);
}

void Wakeup::wake() {
    const std::uint64_t one = 1;
    if (::write(fd_, &one, sizeof one) < 0) { /* the counter is full: readable all the same */
    }
}

void Wakeup::drain() {
    std::uint64_t count = 0;
    if (::read(fd_, &count, sizeof count) < 0) { /* EAGAIN: nothing was pending */
    }
}

WaitResult waitReadable(std::span<const int> descriptors, std::optional<std::chrono::milliseconds> timeout) {
    std::vector<pollfd> polled;
    for (int fd : descriptors) polled.push_back(pollfd{fd, POLLIN, 0});
    using Clock = std::chrono::steady_clock;
    const auto deadline = timeout ? Clock::now() + *timeout : Clock::time_point::max();
    for (;;) {
        int waitMs = -1;
        if (timeout) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return {};
            waitMs = static_cast<int>(std::min<long long>(left.count(), 1 << 30));
        }
        const int n = ::poll(polled.data(), polled.size(), waitMs);
        if (n < 0 && errno != EINTR) return {std::nullopt, errnoError(errno)};
        for (std::size_t i = 0; n > 0 && i < polled.size(); ++i)
            if (polled[i].revents & (POLLIN | POLLHUP | POLLERR)) return {i, std::nullopt};
        // EINTR: an interrupt's descriptor is readable now, the next poll says so.
    }
}

} // namespace padflash::platform
