// Ctrl-C and the termination signals as padflash-cli counts them: each one,
// also while the thread that would take it is inside a long report to the
// pad (a USB transfer holds signals off until it ends).

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "padflash/console.h"

namespace {

using padflash::platform::Interrupts;

// Waits, bounded, until the count reaches `wanted` (it is raised by another thread).
bool countReaches(const Interrupts& interrupts, int wanted) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (interrupts.count() < wanted) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

TEST(Interrupts, EachSignalCountsWhileTheCallerHoldsSignalsOff) {
    const Interrupts& interrupts = Interrupts::install();
    // As inside a report: this thread takes no signal until it is done.
    sigset_t held;
    sigemptyset(&held);
    sigaddset(&held, SIGINT);
    sigaddset(&held, SIGTERM);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &held, nullptr), 0);
    const int before = interrupts.count();
    ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
    ASSERT_TRUE(countReaches(interrupts, before + 1)) << "the first Ctrl-C waited for the report";
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    ASSERT_TRUE(countReaches(interrupts, before + 2)) << "the second merged with the first";
    EXPECT_TRUE(interrupts.raised());
    // Nothing was left pending for this thread to take (and count again) later.
    sigset_t pending;
    ASSERT_EQ(::sigpending(&pending), 0);
    EXPECT_FALSE(sigismember(&pending, SIGINT));
    EXPECT_FALSE(sigismember(&pending, SIGTERM));
}

} // namespace
