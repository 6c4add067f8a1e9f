#include "waits.h"

#include <algorithm>
#include <array>
#include <span>
#include <thread>

#include "padflash/console.h"
#include "padflash/device_notices.h"

namespace padflash::cli {
namespace {

// Once an interrupt came its descriptor stays readable: a wait that
// tolerates it looks at the count this often instead, for the next one.
constexpr milliseconds InterruptLookPeriod{100};

} // namespace

SystemWaits::SystemWaits() { platform::Interrupts::install(); }

bool SystemWaits::watchesDevices() {
    const auto notices = platform::createHidChangeNotices();
    return notices && notices->descriptor() >= 0;
}

int SystemWaits::interrupts() { return platform::Interrupts::install().count(); }

// The notices are watched only while waiting: a watcher nobody reads fills
// up with the other pads' changes (a kernel drops what overflows; umockdev
// refuses to send it). A notice can still be lost (a full buffer, ENOBUFS),
// so the wait looks again at least once a second, the library's own polling
// period.
WaitOutcome SystemWaits::until(const std::function<bool()>& found, std::optional<milliseconds> timeout,
                               const std::function<void()>& blocking, int tolerated) {
    const auto deadline =
        timeout ? std::chrono::steady_clock::now() + *timeout : std::chrono::steady_clock::time_point::max();
    const auto notices = platform::createHidChangeNotices();
    if (!notices) return WaitOutcome::TimedOut;
    const platform::Interrupts& signals = platform::Interrupts::install();
    const std::array<int, 2> descriptors{notices->descriptor(), signals.descriptor()};
    bool blocked = false;
    for (;;) {
        if (found()) return WaitOutcome::Found;
        if (signals.count() > tolerated) return WaitOutcome::Interrupted;
        std::optional<milliseconds> left;
        if (timeout) {
            left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left->count() <= 0) return WaitOutcome::TimedOut;
        }
        if (!blocked && blocking) blocking();
        blocked = true;
        // The signal descriptor is watched only while it can still tell something new.
        const bool watchSignals = tolerated <= 0 || signals.count() == 0;
        const milliseconds period = watchSignals ? NoticeFallbackPeriod : InterruptLookPeriod;
        const milliseconds round = std::min(left.value_or(period), period);
        const std::span<const int> watched(descriptors.data(), watchSignals ? 2 : 1);
        const platform::WaitResult waited = platform::waitReadable(watched, round);
        // A wait that cannot be made still ends at the deadline, looking
        // again each round rather than spinning.
        if (waited.failed) std::this_thread::sleep_for(round);
        if (waited.ready == 0u) notices->drain();
    }
}

} // namespace padflash::cli
