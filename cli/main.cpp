// padflash-cli: the flasher without a window, for scripts, servers and
// repair benches.

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <vector>

#include "cli_options.h"
#include "commands.h"
#include "output.h"
#include "padflash/console.h"
#include "padflash/hid_access.h"
#include "padflash/usb_hub_access.h"
#include "padflash_version.h"

namespace {

using namespace padflash::cli;

int runCommand(const CliOptions& options, Output& out) {
    if (*options.command == Command::Info) return runInfo(options, out);

    // Ctrl-C is seen between pages and in every wait, never mid-report; the
    // waits take the signals before any other thread starts.
    SystemWaits waits;
    const auto hid = padflash::platform::createSystemHidAccess();
    const auto hub = padflash::platform::createSystemUsbHubAccess();
    if (!hid || !hub) {
        out.failure(Failure{
            .step = Step::Find, .reason = "no HID or USB access", .sentence = "no HID or USB access on this system"});
        return ExitDeviceFailure;
    }
    return runDeviceCommand(options, out, *hid, *hub, waits);
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    const auto parsed = parseCommandLine(args);
    if (const auto* error = std::get_if<UsageError>(&parsed)) {
        // One line, not the whole help: the mistake stays in view.
        const std::string help = error->command
                                     ? std::string("padflash-cli ") + commandName(*error->command) + " --help"
                                     : std::string("padflash-cli --help");
        const std::string text = error->message + " (see " + help + ")";
        // A script that asked for JSON gets its stream all the same.
        if (std::find(args.begin(), args.end(), "--json") != args.end()) {
            Output out(OutputMode{true, false, false}, stdout, stderr);
            out.start(error->command ? commandName(*error->command) : "");
            out.failure(Failure{.step = Step::Usage, .reason = error->message, .sentence = text});
            out.finish(ExitUsage);
        } else {
            std::fprintf(stderr, "padflash-cli: %s\n", text.c_str());
        }
        return ExitUsage;
    }
    CliOptions options = std::get<CliOptions>(parsed);
    // Commands it prints (such as the one that writes a backup back) start it the same way.
    if (argc > 0 && argv[0] && argv[0][0] != '\0') options.program = argv[0];
    if (options.version) {
        std::printf("padflash-cli %s\n", PADFLASH_VERSION);
        return ExitOk;
    }
    if (options.help) {
        std::fputs(helpText(options.command).c_str(), stdout);
        return ExitOk;
    }

    Output out(OutputMode{options.json, options.quiet, padflash::platform::isTerminal(1)}, stdout, stderr);
    out.start(commandName(*options.command));
    const int status = runCommand(options, out);
    out.finish(status);
    return status;
}
