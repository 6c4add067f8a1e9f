/*
 * Runs queued actions from the GLib main loop when the monotonic clock reaches their ready time.
 * The first add creates a timerfd and a main-loop watch on it. The multimap orders entries by
 * ready time and keeps equal times in insertion order. The timer is kept armed at the earliest
 * entry. onTimer drains the fd and runDue runs every due action, then re-arms, or disarms once the
 * queue is empty.
 */
#include "ready_queue.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <sys/timerfd.h>
#include <unistd.h>

#include <glib-unix.h>

namespace padsim {

ReadyQueue::~ReadyQueue() {
    if (watch_ != 0) g_source_remove(watch_);
    if (timerFd_ >= 0) ::close(timerFd_);
}

std::int64_t ReadyQueue::now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t{ts.tv_sec} * 1'000'000 + ts.tv_nsec / 1000;
}

bool ReadyQueue::add(std::int64_t readyTime, std::function<void()> action) {
    if (timerFd_ < 0) {
        timerFd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        if (timerFd_ < 0) return false;
        watch_ = g_unix_fd_add(timerFd_, G_IO_IN, &ReadyQueue::onTimer, this);
    }
    // Only a new earliest entry moves the timer. If arming fails, the entry is removed again, so
    // the queue never holds an action no timer will reach.
    const bool earliest = actions_.empty() || readyTime < actions_.begin()->first;
    const auto added = actions_.emplace(readyTime, std::move(action));
    if (earliest && !arm()) {
        actions_.erase(added);
        return false;
    }
    return true;
}

bool ReadyQueue::arm() {
    itimerspec spec{};
    if (!actions_.empty()) {
        // An absolute time already past fires at once; 0 would disarm.
        const std::int64_t at = std::max<std::int64_t>(actions_.begin()->first, 1);
        spec.it_value.tv_sec = static_cast<time_t>(at / 1'000'000);
        spec.it_value.tv_nsec = static_cast<long>(at % 1'000'000) * 1000;
    }
    return ::timerfd_settime(timerFd_, TFD_TIMER_ABSTIME, &spec, nullptr) == 0;
}

gboolean ReadyQueue::onTimer(gint fd, GIOCondition, gpointer data) {
    std::uint64_t expirations = 0;
    while (::read(fd, &expirations, sizeof expirations) < 0 && errno == EINTR) {}
    static_cast<ReadyQueue*>(data)->runDue();
    return G_SOURCE_CONTINUE;
}

void ReadyQueue::runDue() {
    // now() is read again each round, so an action that adds another with a past ready time has it
    // run in the same pass.
    while (!actions_.empty() && actions_.begin()->first <= now()) {
        auto action = std::move(actions_.begin()->second);
        actions_.erase(actions_.begin());
        action();
    }
    arm();
}

} // namespace padsim
