/*
 * Parses padflash-cli's arguments into CliOptions and builds its help texts. A table of
 * CommandSpec rows tells, for each command, whether it takes a FILE and which groups of options it
 * accepts. parseCommandLine walks the arguments once: the first bare word is the command (or
 * help), the next is its file, and each option is checked against the spec of the command seen so
 * far. Options tied to a command are therefore accepted only after its word, and conflicts between
 * options are checked once the walk ends. helpText assembles each command's text from shared
 * option rows that optionRows aligns.
 */
#include "cli_options.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "pad_list.h"
#include "padflash/loader_protocol.h"
#include "padflash/state_folder.h"

namespace padflash::cli {
namespace {

// Each command has one row, and the flags after takesFile gate groups of options in
// parseCommandLine. Beyond what the field comments say, device also gates --verbose and --port,
// writes also gates --expect-isp, --all and --record, and checksSize also gates --raw.
struct CommandSpec {
    Command command;
    std::string_view name;
    bool takesFile;
    bool device;      // talks to a pad: --wait, --app-vid
    bool writes;      // flash: --no-verify, --loop, --no-backup, --allow-older, --allow-reinstall
    bool checksSize;  // --force
    bool changesMode; // --mode-timeout
};

// Only flash has writes set, so the flash-only options are refused for every other command. Info
// is the one command that is not a device command, and list, enter-isp and exit-isp take no file.
constexpr CommandSpec Commands[] = {
    {Command::List, "list", false, true, false, false, false},
    {Command::Info, "info", true, false, false, false, false},
    {Command::Flash, "flash", true, true, true, true, true},
    {Command::Verify, "verify", true, true, false, true, true},
    {Command::Dump, "dump", true, true, false, false, true},
    {Command::EnterIsp, "enter-isp", false, true, false, false, true},
    {Command::ExitIsp, "exit-isp", false, true, false, false, true},
};

// A linear search by exact name; it returns nullptr for an unknown word, which the parser reports
// as an unknown command.
const CommandSpec* findCommand(std::string_view name) {
    for (const auto& spec : Commands)
        if (spec.name == name) return &spec;
    return nullptr;
}

// Every Command value has a row, so the fallback to the first row is reached only for a value
// outside the enum.
const CommandSpec& specOf(Command command) {
    for (const auto& spec : Commands)
        if (spec.command == command) return spec;
    return Commands[0];
}

// Accepts a decimal number of seconds from 0 to 86400 inclusive. For example, "2.5" gives 2.5,
// while "5s", "-1", "inf" and "nan" give none. strtod needs a null-terminated string, hence the
// copy, and end must reach the copy's end so that trailing text is refused.
std::optional<double> parseSeconds(std::string_view text) {
    if (text.empty()) return std::nullopt;
    const std::string copy(text);
    char* end = nullptr;
    const double value = std::strtod(copy.c_str(), &end);
    if (end != copy.c_str() + copy.size() || !std::isfinite(value) || value < 0 || value > 86400) return std::nullopt;
    return value;
}

// Reads a 16-bit hexadecimal value with an optional 0x or 0X prefix. "11C0" and "0x11c0" both give
// 0x11C0, while "10000" is refused as above 0xFFFF. from_chars accepts neither a prefix nor a
// sign, so the prefix is stripped first, and the empty check also refuses a bare "0x".
std::optional<std::uint16_t> parseHex16(std::string_view text) {
    if (text.starts_with("0x") || text.starts_with("0X")) text.remove_prefix(2);
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size() || value > 0xFFFF) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

} // namespace

// The name views a string literal in the table, so data() is null-terminated.
const char* commandName(Command command) { return specOf(command).name.data(); }

std::variant<CliOptions, UsageError> parseCommandLine(std::span<const std::string_view> args) {
    CliOptions options;
    const CommandSpec* spec = nullptr;
    // After a bare "--", every further argument is positional, even one that starts with "-".
    bool filesOnly = false;
    // The error carries the command seen so far, if any, so its usage can be shown with the
    // message.
    const auto usage = [&](std::string message) {
        return UsageError{std::move(message), spec ? std::optional(spec->command) : std::nullopt};
    };
    bool helpWord = false; // "help [COMMAND]"
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        if (!filesOnly && arg == "--") {
            filesOnly = true;
            continue;
        }
        // A lone "-" counts as a word, not as an option.
        if (filesOnly || !arg.starts_with("-") || arg == "-") {
            // A first word "help" sets help without being a command, and the next word names the
            // command whose help is wanted: "help flash" gives help with command Flash. A second
            // "help" is looked up as a command and refused.
            if (!spec && !helpWord && arg == "help") {
                helpWord = true;
                options.help = true;
            } else if (!spec) {
                spec = findCommand(arg);
                if (!spec) return usage("unknown command: " + std::string(arg));
                options.command = spec->command;
            } else if (spec->takesFile && options.file.empty()) {
                options.file = std::string(arg);
            } else {
                return usage("unexpected argument: " + std::string(arg));
            }
            continue;
        }
        std::string_view name = arg;
        std::optional<std::string_view> inlineValue;
        // "--name=value" splits at the first '='. The value is then inline, and a flag given one
        // is refused.
        if (const auto eq = arg.find('='); eq != std::string_view::npos) {
            name = arg.substr(0, eq);
            inlineValue = arg.substr(eq + 1);
        }
        // Takes the inline value if there is one; otherwise it consumes the next argument by
        // advancing i, so that argument is not parsed again as a word or an option. For example,
        // "--wait 5" reads "5", and a next argument that starts with "-" is taken as the value
        // too.
        const auto value = [&]() -> std::optional<std::string_view> {
            if (inlineValue) return inlineValue;
            if (i + 1 < args.size()) return args[++i];
            return std::nullopt;
        };
        // Sets a boolean option and refuses any inline value, so "--json=1" is a usage error.
        const auto flag = [&](bool& field) -> std::optional<UsageError> {
            if (inlineValue) return usage(std::string(name) + " takes no value");
            field = true;
            return std::nullopt;
        };
        // The option groups depend on the command word already seen. "padflash-cli --wait 5 list"
        // fails as "unknown option: --wait" because spec is still null at that point.
        const bool device = spec && spec->device;
        const bool writes = spec && spec->writes;
        std::optional<UsageError> error;
        // Help, version, JSON and quiet need no spec, so they are accepted before or after the
        // command word.
        if (name == "--help" || name == "-h") {
            error = flag(options.help);
        } else if (name == "--version" || name == "-V") {
            error = flag(options.version);
        } else if (name == "--json") {
            error = flag(options.json);
        } else if (name == "--quiet" || name == "-q") {
            error = flag(options.quiet);
        } else if ((name == "--verbose" || name == "-v") && device) {
            error = flag(options.verbose);
        } else if (name == "--force" && spec && spec->checksSize) {
            error = flag(options.force);
        } else if (name == "--raw" && spec && spec->checksSize) {
            error = flag(options.raw);
        } else if (name == "--no-verify" && writes) {
            error = flag(options.noVerify);
        } else if (name == "--loop" && writes) {
            error = flag(options.loop);
        } else if (name == "--no-backup" && writes) {
            error = flag(options.noBackup);
        } else if (name == "--allow-older" && writes) {
            error = flag(options.allowOlder);
        } else if (name == "--allow-reinstall" && writes) {
            error = flag(options.allowReinstall);
        } else if (name == "--expect-isp" && writes) {
            error = flag(options.expectIsp);
        } else if (name == "--all" && writes) {
            error = flag(options.all);
        } else if (name == "--record" && writes) {
            const auto text = value();
            if (!text || text->empty()) return usage("--record needs a FILE to append to");
            options.record = std::string(*text);
        } else if (name == "--port" && device && spec->command != Command::List) {
            const auto text = value();
            // The value must pass core::isPortPath before it is kept.
            if (!text || !core::isPortPath(std::string(*text)))
                return usage("--port needs a USB port path such as 1-1.3 (padflash-cli list shows them)");
            options.port = std::string(*text);
        } else if (name == "--wait" && device) {
            const auto text = value();
            const auto seconds = text ? parseSeconds(*text) : std::nullopt;
            if (!seconds) return usage("--wait needs seconds (0 to 86400)");
            options.waitSeconds = *seconds;
        } else if (name == "--mode-timeout" && spec && spec->changesMode) {
            const auto text = value();
            const auto seconds = text ? parseSeconds(*text) : std::nullopt;
            if (!seconds) return usage("--mode-timeout needs seconds (0 to 86400)");
            options.modeChangeSeconds = *seconds;
        } else if (name == "--app-vid" && device) {
            const auto text = value();
            const auto vid = text ? parseHex16(*text) : std::nullopt;
            if (!vid) return usage("--app-vid needs a 16-bit hexadecimal vendor ID, such as 11C0");
            options.appVid = *vid;
        } else {
            // An option that exists, but not for this command, also ends here: "info --wait 5"
            // reports an unknown option for info.
            return usage(spec ? "unknown option for " + std::string(spec->name) + ": " + std::string(arg)
                              : "unknown option: " + std::string(arg));
        }
        // Only the boolean flags set error; options that take a value return their own usage
        // errors above.
        if (error) return *error;
    }
    // Help and version end parsing without the checks below, so "flash --help" needs no FILE.
    if (options.help || options.version) return options;
    // These conflicts are checked only after every argument has been read, so the order of the
    // options does not matter.
    if (options.verbose && options.quiet) return usage("--verbose and --quiet exclude each other");
    if (!spec) return usage("no command given");
    if (spec->takesFile && options.file.empty()) return usage(std::string(spec->name) + " needs a FILE");
    if (options.all && options.port) return usage("--all and --port exclude each other");
    if (options.raw && options.force)
        return usage("--raw and --force exclude each other: --raw takes whole flash images only");
    return options;
}

// Scans the raw arguments without parsing them, so that a command line that fails to parse can
// still get its usage error as JSON. It stops at "--", as the parser does for options. It does not
// skip option values, so a value that is literally "--json" counts too, and so does "--json=1",
// which the parser refuses.
bool asksForJson(std::span<const std::string_view> args) {
    for (const auto arg : args) {
        if (arg == "--") return false;
        if (arg == "--json" || arg.starts_with("--json=")) return true;
    }
    return false;
}

namespace {

struct OptionRow {
    const char* names;
    std::string text; // lines after the first start under the first
};

// Options in two aligned columns, long texts continued under their column.
std::string optionRows(std::initializer_list<OptionRow> rows) {
    // Names are indented two spaces and texts start at column 26. For example, "  --wait SECONDS"
    // is 16 characters and is padded with 10 spaces. A name line of 25 or more characters instead
    // gets its text on the next line, indented to the column.
    constexpr std::size_t Column = 26;
    std::string text;
    for (const auto& row : rows) {
        std::string line = std::string("  ") + row.names;
        line += line.size() + 1 < Column ? std::string(Column - line.size(), ' ') : "\n" + std::string(Column, ' ');
        // Each newline in a text is followed by the column's indent, so continuation lines start
        // under the first.
        for (const char c : row.text) {
            line += c;
            if (c == '\n') line += std::string(Column, ' ');
        }
        text += line + "\n";
    }
    return text;
}

std::string portRows() {
    return optionRows({{"--port PATH", "only the pad at this USB port, as list shows it (1-1.3); nothing\n"
                                       "else is touched. Needed when more than one pad is present"}});
}

std::string modeTimeoutRow() {
    return optionRows({{"--mode-timeout SECONDS", "how long a mode change of the pad may take (default 31)"}});
}

// What every command that talks to a pad takes.
std::string deviceRows() {
    return optionRows({
        {"--wait SECONDS", "wait up to SECONDS for a pad to appear (default: fail at once)"},
        {"--app-vid HEX", "vendor ID of the pad in application mode (default 11C0; 0F0D\nalways counts)"},
        {"--json", "one JSON object per line for each step, page progress and the\nresult"},
        {"-q, --quiet", "no steps and no progress; results and errors only"},
        {"-v, --verbose", "each step's time, and the pad's hidraw node and USB port"},
        {"-h, --help", "this text"},
        {"-V, --version", "the program's version"},
    });
}

} // namespace

// With no command, this is the program's overview. Otherwise it is that command's usage and
// description followed by its option rows: the command's own rows, then --mode-timeout and --port
// where the command takes them, then the shared deviceRows for every device command.
std::string helpText(std::optional<Command> command) {
    if (!command) {
        return "usage: padflash-cli COMMAND [options]\n"
               "       padflash-cli help [COMMAND]\n"
               "       padflash-cli --version\n"
               "Flashes the firmware of the gamepad through its ISP loader, without a window.\n"
               "\n"
               "Commands:\n"
               "  list          the pads present, in application or ISP mode, and pads that cannot be opened\n"
               "  info FILE     checks a firmware file: size, checksum, version, scrambling\n"
               "  flash FILE    backs up the pad's flash, writes FILE into the pad and verifies it\n"
               "  verify FILE   compares the pad's flash with FILE\n"
               "  dump FILE     reads the pad's flash into FILE\n"
               "  enter-isp     brings the pad into ISP mode and leaves it there\n"
               "  exit-isp      lets a pad in ISP mode start its firmware\n"
               "\n"
               "Options of every command:\n" +
               optionRows({
                   {"--json", "JSON objects, one per line (also for errors in the command line)"},
                   {"-q, --quiet", "no steps and no progress; results and errors only"},
                   {"-h, --help", "this text; COMMAND --help (or help COMMAND) tells more"},
                   {"-V, --version", "the program's version"},
               }) +
               "\n"
               "--json is described in json-events.md (with the package: /usr/share/doc/padflash/).\n"
               "Exit status: 0 success, 1 device, verify or backup failure (also a version refusal and\n"
               "a run held by another), 2 usage or file error, 130 stopped by Ctrl-C or a termination\n"
               "signal. See padflash-cli(1).\n";
    }
    switch (*command) {
    case Command::List:
        return "usage: padflash-cli list [options]\n"
               "Lists every pad present: its mode, vendor:product, firmware version (application mode),\n"
               "hidraw node and USB port (its name for --port; serial number when it has one); and every\n"
               "device of a pad's vendor ID that cannot be opened, with why. A pad in ISP mode is marked\n"
               "\"in ISP mode\" (list reads no flash: exit-isp starts its firmware if it has one, flash\n"
               "writes one); one that enter-isp put there is said to have its firmware.\n\n" +
               deviceRows();
    case Command::Info:
        return "usage: padflash-cli info FILE [--json] [--quiet]\n"
               "Checks a firmware file and prints its size, checksum, version and scrambling as the\n"
               "window shows them, and whether it looks like firmware for this pad.\n\n" +
               optionRows({
                   {"--json", "the result as JSON objects"},
                   {"-q, --quiet", "the same as without it: info prints only its result"},
                   {"-h, --help", "this text"},
                   {"-V, --version", "the program's version"},
               });
    // The page count, the flash size and the state folder's path are spliced in each time this is
    // called, so the text follows loader::PageCount, loader::FlashSize and
    // platform::userStateFolder.
    case Command::Flash:
        return "usage: padflash-cli flash FILE [options]\n"
               "Loads FILE as the window's \"Load File\" does (descrambled, the scramble mark cleared;\n"
               "with --raw byte for byte), brings the pad into ISP mode (or takes one already in it),\n"
               "saves a copy of its whole flash, erases, writes the " + std::to_string(loader::PageCount) +
               " pages, verifies them, leaves ISP\n"
               "mode, waits for the same pad to come back with FILE's version and prints it. Refuses\n"
               "while another run holds the pad (or the window runs), and refuses an empty FILE.\n"
               "Backups go to the folder \"backups\" of the state folder,\n" + platform::userStateFolder().named +
               ", which must be this user's alone;\nthe newest 50 are kept, and\n"
               "`flash --raw --allow-older --allow-reinstall BACKUP` writes one back.\n"
               "The first Ctrl-C during the erase and write lets the write finish (exit 130); a second\n"
               "one stops at the next page and leaves the pad in ISP mode for another `flash`.\n\n" +
               optionRows({
                   {"--force", "flash a file that is not exactly " + std::to_string(loader::FlashSize) +
                                   " bytes (the rest is zeros),\n"
                               "or that does not look like firmware for this pad (a text or HEX\n"
                               "file, no version)"},
                   {"--raw", "FILE is a whole flash image, such as a backup or a dump: written\n"
                             "byte for byte, not descrambled and not judged; it must be 65536\n"
                             "bytes, a regular file of this user (or root) that nobody else\n"
                             "may write"},
                   {"--no-verify", "skip reading the pages back"},
                   {"--no-backup", "skip the copy of the flash before the erase"},
                   {"--allow-older", "flash a file older than the firmware the pad runs"},
                   {"--allow-reinstall", "flash a file of the version the pad runs already"},
                   {"--expect-isp", "flash only a pad in ISP mode and refuse one that runs firmware\n"
                                    "(the write-back printed after a cut write has it, so that it\n"
                                    "never lands on another, healthy pad)"},
                   {"--loop", "after each pad, wait for the next one and flash it too, until\n"
                              "Ctrl-C; a pad already on FILE's version is counted as done and\n"
                              "left alone"},
                   {"--all", "flash every pad present at once, one worker per pad; with --loop,\n"
                             "every pad plugged in starts at once, until Ctrl-C"},
                   {"--record FILE", "append one JSON line per pad to FILE as it ends, for the bench's\n"
                                     "books: time, port, serial, versions, the file and its SHA-256,\n"
                                     "the backup, seconds, result and reason"},
               }) +
               modeTimeoutRow() + portRows() + deviceRows();
    case Command::Verify:
        return "usage: padflash-cli verify FILE [options]\n"
               "Compares the pad's flash with FILE (descrambled) and names the first differing address.\n"
               "A pad in application mode is brought into ISP mode for the read and let go back to its\n"
               "firmware (untouched) afterwards.\n\n" +
               optionRows({
                   {"--force", "compare with a file that is not exactly " + std::to_string(loader::FlashSize) + " bytes"},
                   {"--raw", "compare with FILE byte for byte (a backup or a dump), not\ndescrambled"},
               }) +
               modeTimeoutRow() + portRows() + deviceRows();
    case Command::Dump:
        return "usage: padflash-cli dump FILE [options]\n"
               "Reads the pad's 64 KiB flash into FILE (written beside it under a temporary name and\n"
               "renamed when complete). A pad in application mode is brought into ISP mode for the read\n"
               "and let go back to its firmware (untouched) afterwards.\n\n" +
               modeTimeoutRow() + portRows() + deviceRows();
    case Command::EnterIsp:
        return "usage: padflash-cli enter-isp [options]\n"
               "Brings the pad into ISP mode and leaves it there (the engineering panel's Enter ISP).\n\n" +
               modeTimeoutRow() + portRows() + deviceRows();
    case Command::ExitIsp:
        return "usage: padflash-cli exit-isp [options]\n"
               "Sends the exit command to a pad in ISP mode and waits for it to come back running its\n"
               "firmware; a pad without valid firmware comes back in ISP mode, which is a failure.\n\n" +
               modeTimeoutRow() + portRows() + deviceRows();
    }
    // Reached only for a value outside the enum, since every case returns.
    return {};
}

} // namespace padflash::cli
