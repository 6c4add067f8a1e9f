// How a wait on descriptors ends: a readable one, the time, or a wait that
// the system could not make, which callers must not take for the time.

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include "padflash/console.h"

namespace {

using namespace std::chrono_literals;
using padflash::platform::waitReadable;
using padflash::platform::Wakeup;

TEST(WaitReadable, TellsTheReadableOne) {
    Wakeup quiet, woken;
    woken.wake();
    const std::vector<int> descriptors{quiet.descriptor(), woken.descriptor()};
    const auto waited = waitReadable(descriptors, 5s);
    EXPECT_EQ(waited.ready, 1u);
    EXPECT_FALSE(waited.failed);
}

TEST(WaitReadable, TimeRunOutIsNoFailure) {
    Wakeup quiet;
    const std::vector<int> descriptors{quiet.descriptor()};
    const auto waited = waitReadable(descriptors, 1ms);
    EXPECT_FALSE(waited.ready);
    EXPECT_FALSE(waited.failed);
}

// More descriptors than the process may have open: poll refuses the wait
// (EINVAL) at once, and that comes back as the system's reason, not as a
// time that ran out after the hour asked for.
TEST(WaitReadable, AWaitTheSystemRefusesIsAFailure) {
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    const rlimit lowered{64, limit.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    Wakeup quiet;
    const std::vector<int> descriptors(100, quiet.descriptor());
    const auto waited = waitReadable(descriptors, 1h);
    setrlimit(RLIMIT_NOFILE, &limit);
    EXPECT_FALSE(waited.ready);
    ASSERT_TRUE(waited.failed);
    EXPECT_EQ(waited.failed->code, EINVAL) << waited.failed->text;
}

} // namespace
