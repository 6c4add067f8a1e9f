#pragma once
// Actions due at a monotonic ready time, run by the GLib main loop with
// microsecond accuracy: one timerfd armed at the earliest ready time, instead
// of GLib timeouts whose millisecond rounding stretches short delays.

#include <cstdint>
#include <functional>
#include <map>

#include <glib.h>

namespace padsim {

class ReadyQueue {
public:
    ReadyQueue() = default;
    ~ReadyQueue();
    ReadyQueue(const ReadyQueue&) = delete;
    ReadyQueue& operator=(const ReadyQueue&) = delete;

    // The monotonic clock in microseconds, the clock of every ready time.
    static std::int64_t now();

    // Runs `action` once the monotonic clock reaches `readyTime`; actions
    // with the same ready time run in the order they were added. False when
    // no timer can be had (the action is then not queued).
    bool add(std::int64_t readyTime, std::function<void()> action);
    bool empty() const { return actions_.empty(); }

private:
    static gboolean onTimer(gint fd, GIOCondition condition, gpointer data);
    void runDue();
    bool arm();

    int timerFd_ = -1;
    guint watch_ = 0;
    std::multimap<std::int64_t, std::function<void()>> actions_;
};

} // namespace padsim
