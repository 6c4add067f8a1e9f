// Not a test: measures one flash without verify inside padsim, either by
// padflash-cli or by the library's exports as the window calls them
// (USBReconnect, USBMassErase165, USBDownload165, USBExitIsp with the
// temporary image file). Prints one line of figures; scripts/measure-cli runs
// it at several latencies and tabulates.
//
//   bench_cli_flash cli FIRMWARE
//   bench_cli_flash exports FIRMWARE

#include <dlfcn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cli_process.h"
#include "firmware_file.h"
#include "isp_exports.h"
#include "padflash/temp_image.h"

namespace {

using Clock = std::chrono::steady_clock;

double cpuSeconds(const rusage& usage) {
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The "t" of the first JSON line that holds `needle`.
double timeOf(const std::string& out, const std::string& needle) {
    const auto at = out.find(needle);
    if (at == std::string::npos) return -1;
    const auto t = out.find("\"t\":", at);
    return t == std::string::npos ? -1 : std::atof(out.c_str() + t + 4);
}

int measureCli(const std::string& firmware) {
    const auto start = Clock::now();
    cli_test::CliProcess cli({"flash", "--no-verify", "--json", firmware});
    const cli_test::CliResult result = cli.finish();
    const double wall = since(start);
    // The command is this program's only child, so this is its processor time.
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    if (result.exitCode != 0) {
        std::fprintf(stderr, "padflash-cli failed: %s\n", result.err.c_str());
        return 1;
    }
    std::printf("cli to_exit=%.3f total=%.3f cpu=%.3f\n", timeOf(result.out, "\"step\":\"wait_return\""), wall,
                cpuSeconds(usage));
    return 0;
}

int measureExports(const std::string& firmware) {
    std::array<std::uint8_t, padflash::FirmwareSize> image{};
    FILE* in = std::fopen(firmware.c_str(), "rb");
    if (!in) return 1;
    std::vector<std::uint8_t> file(padflash::FirmwareSize);
    file.resize(std::fread(file.data(), 1, file.size(), in));
    std::fclose(in);

    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    const auto start = Clock::now();
    // What "Load File" and "Run" do: the image file, then the exports by name.
    padflash::loadFirmware(file, image);
    if (!padflash::platform::writeFileNoFollow(padflash::platform::tempImagePath(), image)) return 1;
    void* library = dlopen(ISP_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!library) return 1;
    for (const char* name :
         {isp_export::USBReconnect, isp_export::USBMassErase165, isp_export::USBDownload165, isp_export::USBExitIsp}) {
        const auto fn = reinterpret_cast<IspCommandFn>(dlsym(library, name));
        if (!fn || fn() != 0) {
            std::fprintf(stderr, "%s failed\n", name);
            return 1;
        }
    }
    const double toExit = since(start);
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    std::printf("exports to_exit=%.3f total=%.3f cpu=%.3f\n", toExit, toExit, cpuSeconds(after) - cpuSeconds(before));
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_cli_flash cli|exports FIRMWARE\n");
        return 2;
    }
    const std::string mode = argv[1];
    return mode == "cli" ? measureCli(argv[2]) : mode == "exports" ? measureExports(argv[2]) : 2;
}
