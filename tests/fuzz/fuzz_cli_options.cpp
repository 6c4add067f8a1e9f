// Fuzz target: padflash-cli's command line. The input is split at NUL bytes
// into the arguments. Whatever they are, parsing ends in options that keep
// the rules the help texts state, or in a usage error with a message; and
// the help text shown for either is there.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli_options.h"
#include "pad_list.h"

namespace {

using padflash::cli::Command;

bool takesFile(Command command) {
    return command == Command::Info || command == Command::Flash || command == Command::Verify ||
           command == Command::Dump;
}

bool validSeconds(double seconds) { return std::isfinite(seconds) && seconds >= 0 && seconds <= 86400; }

void checkHelp(std::optional<Command> command) {
    if (helpText(command).empty()) std::abort();
    if (command && std::string_view(commandName(*command)).empty()) std::abort();
}

void checkOptions(const padflash::cli::CliOptions& options) {
    if (options.port && !padflash::core::isPortPath(*options.port)) std::abort();
    // --help and --version only print, so the parse ends there unjudged.
    const bool acted = !options.help && !options.version;
    if (acted && options.all && options.port) std::abort();
    if (acted && options.raw && options.force) std::abort();
    if (options.waitSeconds && !validSeconds(*options.waitSeconds)) std::abort();
    if (!validSeconds(options.modeChangeSeconds)) std::abort();
    if (!options.command) {
        // Only --help or --version may stand without a command.
        if (!options.help && !options.version) std::abort();
        checkHelp(std::nullopt);
        return;
    }
    const Command command = *options.command;
    if (acted && takesFile(command) && options.file.empty()) std::abort();
    if (!takesFile(command) && !options.file.empty()) std::abort();
    // Each option is taken only by the commands whose help lists it.
    const bool checksSize = command == Command::Flash || command == Command::Verify;
    if ((options.force || options.raw) && !checksSize) std::abort();
    if ((options.noVerify || options.loop || options.noBackup || options.allowOlder || options.allowReinstall ||
         options.all) &&
        command != Command::Flash)
        std::abort();
    if (options.port && (command == Command::List || command == Command::Info)) std::abort();
    checkHelp(command);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string_view> args;
    for (std::size_t start = 0; start <= text.size();) {
        const std::size_t end = std::min(text.find('\0', start), text.size());
        args.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    const auto parsed = padflash::cli::parseCommandLine(args);
    if (const auto* options = std::get_if<padflash::cli::CliOptions>(&parsed)) {
        checkOptions(*options);
    } else {
        const auto& error = std::get<padflash::cli::UsageError>(parsed);
        if (error.message.empty()) std::abort();
        checkHelp(error.command);
    }
    return 0;
}
