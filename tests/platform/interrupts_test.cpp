// Ctrl-C and the termination signals as padflash-cli counts them: each one,
// also while the thread that would take it is inside a long report to the
// pad (a USB transfer holds signals off until it ends).

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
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

// The signals a thread of this process holds off, as /proc tells them
// (SigBlk, a mask in hexadecimal).
unsigned long long blockedBy(pid_t thread) {
    std::ifstream status("/proc/self/task/" + std::to_string(thread) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("SigBlk:")) return std::stoull(line.substr(7), nullptr, 16);
    ADD_FAILURE() << "no SigBlk for thread " << thread;
    return 0;
}

// The thread that installed the watcher, and every thread started after it,
// hold Ctrl-C and the termination signals off: none of them ever lands on a
// thread inside a report, so a second Ctrl-C cannot merge with the first.
// (The watcher itself shows them unblocked while it waits in sigwait.)
TEST(Interrupts, EveryOtherThreadLeavesTheSignalsToTheWatcher) {
    Interrupts::install();
    std::promise<pid_t> started;
    std::promise<void> done;
    std::thread later([&started, ended = done.get_future()] {
        started.set_value(::gettid());
        ended.wait();
    });
    const pid_t laterId = started.get_future().get();
    const auto bit = [](int signal) { return 1ULL << (signal - 1); };
    const unsigned long long watched = bit(SIGINT) | bit(SIGTERM) | bit(SIGHUP);
    EXPECT_EQ(blockedBy(::gettid()) & watched, watched) << "the installing thread";
    EXPECT_EQ(blockedBy(laterId) & watched, watched) << "a thread started after it";
    done.set_value();
    later.join();
}

} // namespace
