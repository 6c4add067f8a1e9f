// padflash-cli: the flasher without a window, for scripts, servers and
// repair benches.

#include <cstdio>
#include <string_view>
#include <vector>

#include "cli_options.h"
#include "commands.h"
#include "output.h"
#include "padflash/console.h"
#include "padflash/hid_access.h"
#include "padflash/usb_hub_access.h"

int main(int argc, char** argv) {
    using namespace padflash::cli;
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    const auto parsed = parseCommandLine(args);
    if (const auto* error = std::get_if<UsageError>(&parsed)) {
        std::fprintf(stderr, "padflash-cli: %s\n%s", error->message.c_str(), helpText(error->command).c_str());
        return ExitUsage;
    }
    CliOptions options = std::get<CliOptions>(parsed);
    // Commands it prints (such as the one that writes a backup back) start it the same way.
    if (argc > 0 && argv[0] && argv[0][0] != '\0') options.program = argv[0];
    if (options.help) {
        std::fputs(helpText(options.command).c_str(), stdout);
        return ExitOk;
    }

    Output out(OutputMode{options.json, options.quiet, padflash::platform::isTerminal(1)}, stdout, stderr);
    if (*options.command == Command::Info) return runInfo(options, out);

    // Ctrl-C is seen between pages and in every wait, never mid-report.
    padflash::platform::Interrupts::install();
    const auto hid = padflash::platform::createSystemHidAccess();
    const auto hub = padflash::platform::createSystemUsbHubAccess();
    if (!hid || !hub) {
        out.failure("no HID or USB access on this system", JsonLine("error").add("reason", "no HID or USB access"));
        return ExitDeviceFailure;
    }
    return runDeviceCommand(options, out, *hid, *hub);
}
