// Not a test: the cost of one device pass that finds nothing changed, and of
// one that sees every device arrive, over 1, 10 and 100 fake devices.
#include "hid_controller.h"

#include "fake_hid.h"

#include <benchmark/benchmark.h>

namespace {

using padflash::core::HidController;
using padflash::fakes::FakeHid;

void fill(FakeHid& hid, int count) {
    for (int i = 0; i < count; ++i) {
        padflash::fakes::FakeHidDevice d;
        d.path = "/dev/hidraw" + std::to_string(i);
        d.attributes = {0x046D, static_cast<std::uint16_t>(i), 0x0100};
        d.loader = false;
        hid.devices.push_back(d);
    }
}

void BM_PassNothingChanged(benchmark::State& state) {
    FakeHid hid;
    hid.recordReports = false;
    fill(hid, static_cast<int>(state.range(0)));
    HidController controller(hid);
    controller.DeviceChange();
    for (auto _ : state) controller.DeviceChange();
}
BENCHMARK(BM_PassNothingChanged)->Arg(1)->Arg(10)->Arg(100);

void BM_PassAllArrive(benchmark::State& state) {
    FakeHid hid;
    hid.recordReports = false;
    fill(hid, static_cast<int>(state.range(0)));
    for (auto _ : state) {
        HidController controller(hid);
        controller.DeviceChange();
        benchmark::DoNotOptimize(controller.Count());
    }
}
BENCHMARK(BM_PassAllArrive)->Arg(1)->Arg(10)->Arg(100);

} // namespace

BENCHMARK_MAIN();
