// padflash-cli: the flasher without a window, for scripts, servers and
// repair benches.

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "advice.h"
#include "cli_options.h"
#include "commands.h"
#include "output.h"
#include "padflash/console.h"
#include "padflash/hid_access.h"
#include "padflash/usb_hub_access.h"
#include "padflash_version.h"

namespace {

using namespace padflash::cli;

OutputMode outputMode(const CliOptions& options) {
    using padflash::platform::isTerminal;
    return OutputMode{.json = options.json,
                      .quiet = options.quiet,
                      .terminal = drawsInPlace(isTerminal(1), isTerminal(2), std::getenv("TERM")),
                      .verbose = options.verbose};
}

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
        if (asksForJson(args)) {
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
    noteProgramPath(options.program);
    if (options.version || options.help) {
        const std::string text = options.version ? std::string("padflash-cli ") + PADFLASH_VERSION + "\n"
                                                 : helpText(options.command);
        if (!options.json) {
            std::fputs(text.c_str(), stdout);
            return ExitOk;
        }
        Output out(OutputMode{.json = true}, stdout, stderr);
        out.start(options.command ? commandName(*options.command) : "");
        out.result("", options.version ? JsonLine("result").add("version", PADFLASH_VERSION)
                                       : JsonLine("result").add("help", text));
        out.finish(ExitOk);
        return ExitOk;
    }

    Output out(outputMode(options), stdout, stderr);
    out.start(commandName(*options.command));
    const int status = runCommand(options, out);
    out.finish(status);
    return status;
}
