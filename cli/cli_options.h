#pragma once
// The command line of padflash-cli: a sub-command, its file, and options.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace padflash::cli {

enum class Command { List, Info, Flash, Verify, Dump, EnterIsp, ExitIsp };

struct CliOptions {
    std::optional<Command> command; // none: only --help (or help) or --version was asked for
    std::string file;
    std::optional<double> waitSeconds; // --wait: for a pad to appear
    double modeChangeSeconds = 31;     // --mode-timeout: into ISP mode and back
    std::uint16_t appVid = 0x11C0;
    bool json = false;
    bool quiet = false;
    bool verbose = false; // -v: each step's time, the device's node and port
    bool force = false;
    bool raw = false; // flash, verify: FILE is a flash image (a backup, a dump), taken byte for byte
    bool noVerify = false;
    bool loop = false;
    bool noBackup = false;           // flash: no copy of the flash before the erase
    bool allowOlder = false;         // flash: a file older than the pad's firmware
    bool allowReinstall = false;     // flash: a file of the pad's own version
    bool expectIsp = false;          // flash: only a pad in ISP mode (a cut pad's write-back)
    bool all = false;                // flash --all: every pad at once
    std::optional<std::string> port; // --port: the pad at this USB port only
    std::optional<std::string> record; // flash --record: a JSON line per pad appended to this file
    bool help = false;
    bool version = false;
    // How this program was started, for commands it prints to be run again.
    std::string program = "padflash-cli";
};

struct UsageError {
    std::string message;
    std::optional<Command> command; // whose usage to show
};

std::variant<CliOptions, UsageError> parseCommandLine(std::span<const std::string_view> args);

// Whether the command line asks for JSON (--json, also given a value, before
// any "--"): a usage error then goes out as JSON too.
bool asksForJson(std::span<const std::string_view> args);

// The help text of the program (no command) or of one command.
std::string helpText(std::optional<Command> command);

const char* commandName(Command command);

} // namespace padflash::cli
