// Not a test: the cost of the device lookups on the real Linux layers, run as
// padsim's child (padsim --isp-at-start --extra-hid N -- bench_lookup [RUNS]).
// Prints the median time of the exports' capped lookup, of the command line's
// lookup without a cap, and of the command line's device listing, and how
// many hidraw nodes there were; scripts/measure-lookup runs it over several N
// and derives the cost per extra device.

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <vector>

#include "isp_module.h"
#include "pad_list.h"

namespace {

using Clock = std::chrono::steady_clock;

class QuietMessages final : public padflash::isp::MessageOutput {
public:
    void show(const char*) override {}
};

double cpuMs() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// The median wall time of a lookup, and the median processor time this
// process spent in it (the emulating process's share is not in it).
struct Figure {
    double wallMs = 0;
    double cpuMs = 0;
};

Figure median(int runs, const std::function<void()>& lookup) {
    std::vector<double> wall, cpu;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        const double cpuStart = cpuMs();
        lookup();
        cpu.push_back(cpuMs() - cpuStart);
        wall.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(wall.begin(), wall.end());
    std::sort(cpu.begin(), cpu.end());
    return {wall[wall.size() / 2], cpu[cpu.size() / 2]};
}

} // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 21;
    auto hid = padflash::platform::createSystemHidAccess();
    auto hub = padflash::platform::createSystemUsbHubAccess();
    QuietMessages messages;
    padflash::isp::IspModule isp(*hid, *hub, messages);

    std::size_t nodes = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/sys/class/hidraw")) {
        (void)entry;
        ++nodes;
    }
    bool capped = false, anywhere = false;
    const Figure exportsMs = median(runs, [&] {
        isp.session().find();
        capped = isp.session().isOpen();
        isp.session().close();
    });
    const Figure cliMs = median(runs, [&] {
        anywhere = isp.session().open();
        isp.session().close();
    });
    std::size_t pads = 0;
    const Figure listMs = median(runs, [&] { pads = padflash::core::listPads(*hid, 0x11C0).pads.size(); });
    std::printf("hidraw=%zu exports_lookup_ms=%.3f cpu=%.3f found=%d cli_lookup_ms=%.3f cpu=%.3f found=%d "
                "list_ms=%.3f cpu=%.3f pads=%zu\n",
                nodes, exportsMs.wallMs, exportsMs.cpuMs, capped ? 1 : 0, cliMs.wallMs, cliMs.cpuMs, anywhere ? 1 : 0,
                listMs.wallMs, listMs.cpuMs, pads);
    return anywhere ? 0 : 1;
}
