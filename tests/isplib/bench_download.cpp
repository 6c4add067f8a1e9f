// Library overhead of a download against a zero-latency fake device: the
// time per page report, and the heap allocations per call (which must not
// grow with the number of reports).

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>

#include "fake_hid.h"
#include "fake_usb_hub.h"
#include "isp_module.h"

namespace {
// Shared by operator new below and read before and after each timed call; relaxed order is enough
// because only the count is wanted.
std::atomic<std::size_t> allocations{0};
}

// Counts every allocation of the process; malloc and free pair up below.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
// A zero-size request is turned into one byte so that malloc still returns a distinct pointer, and
// a failed malloc throws as a standard new must.
void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
// Both deletes free with std::free, pairing with the malloc in operator new.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

// Discards every message so that no output work enters the timing or the allocation count.
class SilentOutput final : public padflash::isp::MessageOutput {
public:
    void show(const char*) override {}
};

void BM_USBDownload165(benchmark::State& state) {
    // A per-process folder is used, Temp points at it, and the 64 KiB image ~Ace.tmp is written
    // there for the download to read.
    const auto dir = std::filesystem::temp_directory_path() / ("isplib_bench_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    ::setenv("Temp", dir.c_str(), 1);
    {
        std::ofstream image(dir / "~Ace.tmp", std::ios::binary);
        for (int i = 0; i < 65536; ++i) image.put(static_cast<char>(i * 31));
    }

    padflash::fakes::FakeHid hid;
    // Turned off so the fake does not keep the reports it receives.
    hid.recordReports = false;
    hid.devices.emplace_back();
    hid.devices.back().path = "/dev/hidraw-isp";
    padflash::fakes::FakeUsbHub hub;
    SilentOutput output;
    padflash::isp::IspModule isp(hid, hub, output);

    // A first call outside the loop leaves any one-time allocations out of the count and skips the
    // run if the download fails.
    if (isp.USBDownload165() != 0) state.SkipWithError("download failed");
    std::size_t allocationsInCalls = 0;
    for (auto _ : state) {
        const std::size_t before = allocations.load(std::memory_order_relaxed);
        benchmark::DoNotOptimize(isp.USBDownload165());
        allocationsInCalls += allocations.load(std::memory_order_relaxed) - before;
    }
    // Each call counts as 256 page reports, and kIsRate with kInvert turns reports per second into
    // time per report.
    const auto reports = static_cast<double>(state.iterations()) * 256;
    state.SetItemsProcessed(static_cast<std::int64_t>(reports));
    state.counters["time_per_report"] =
        benchmark::Counter(reports, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    // This average must stay flat however many iterations run.
    state.counters["allocs_per_call"] =
        static_cast<double>(allocationsInCalls) / static_cast<double>(state.iterations());
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_USBDownload165)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
