/*
 * Turns the padsim command line into an Options value or a UsageError, and builds the help text.
 * parseOptions looks each --name up in Specs, whose Kind decides how the value is read and
 * range-checked. Entries marked as faults go to applyFault and all others to apply. Faults given
 * without a port land in the PadFaults base of Options, the first pad's, and faults with a port
 * land in portFaults under that port; faultsOf later combines the two for one pad. Parsing stops
 * at the first error, and everything after "--" becomes the command.
 */
#include "options.h"

#include <charconv>
#include <limits>
#include <string>

namespace padsim {
namespace {

// Reads the whole of `text` as an unsigned number in `base`. It gives nothing when the text is
// empty, when a character is left over, or when the value overflows unsigned long. With base 16
// one leading 0x or 0X is dropped first, so "0x11C0" and "11c0" both give 4544, while "0x" alone
// leaves nothing and fails. from_chars takes no sign or spaces for an unsigned type, so "-1" and "
// 5" fail.
std::optional<unsigned long> parseNumber(std::string_view text, int base) {
    if (base == 16 && (text.starts_with("0x") || text.starts_with("0X"))) text.remove_prefix(2);
    if (text.empty()) return std::nullopt;
    unsigned long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

enum class Kind { Flag, Text, Hex16, Milliseconds, Page, Address, PadCount, ExtraHid };

struct OptionSpec {
    std::string_view name;
    Kind kind;
    bool fault = false; // takes a pad's port: VALUE@PORT, or =PORT on a flag
};

// Every accepted option name. The part before '=' must match exactly, so abbreviations come out as
// unknown options. An entry with fault set goes to applyFault and may name a port; every other
// entry goes to apply.
constexpr OptionSpec Specs[] = {
    {"--flash", Kind::Text},
    {"--app-vid", Kind::Hex16},
    {"--isp-vid", Kind::Hex16},
    {"--enter-delay-ms", Kind::Milliseconds},
    {"--extra-devices", Kind::Flag},
    {"--extra-hid", Kind::ExtraHid},
    {"--fail-write-page", Kind::Page, true},
    {"--fail-erase", Kind::Flag, true},
    {"--fail-exit", Kind::Flag, true},
    {"--ignore-probe", Kind::Flag, true},
    {"--swap-clears-faults", Kind::Flag},
    {"--unplug-at-page", Kind::Page, true},
    {"--fail-read-page", Kind::Page, true},
    {"--corrupt-byte", Kind::Address, true},
    {"--latency-ms", Kind::Milliseconds},
    {"--isp-at-start", Kind::Flag, true},
    {"--log", Kind::Text},
    {"--short-reply-page", Kind::Page, true},
    {"--wrong-report-id-page", Kind::Page, true},
    {"--pads", Kind::PadCount},
    {"--control", Kind::Text},
    {"--isp-on-winch", Kind::Flag},
};

// Stores a fault into the faults of one pad.
void applyFault(PadFaults& faults, std::string_view name, unsigned number) {
    // Flag faults ignore `number` and can only be switched on. Page and address faults store it
    // and replace an earlier value for the same pad, so "--fail-write-page 3 --fail-write-page 7"
    // keeps 7.
    if (name == "--fail-write-page") faults.failWritePage = number;
    else if (name == "--fail-erase") faults.failErase = true;
    else if (name == "--fail-exit") faults.failExit = true;
    else if (name == "--ignore-probe") faults.ignoreProbe = true;
    else if (name == "--unplug-at-page") faults.unplugAtPage = number;
    else if (name == "--fail-read-page") faults.failReadPage = number;
    else if (name == "--corrupt-byte") faults.corruptAddress = number;
    else if (name == "--isp-at-start") faults.ispAtStart = true;
    else if (name == "--short-reply-page") faults.shortReplyPage = number;
    else if (name == "--wrong-report-id-page") faults.wrongReportIdPage = number;
}

// Stores a parsed value into the field that the option names.
void apply(Options& options, std::string_view name, std::string_view text, unsigned long number) {
    // Text options keep `text`. Numeric ones take `number`, already checked against its range in
    // parseOptions, so the casts lose nothing. Flags ignore both. --swap-clears-faults sets a
    // field of the PadFaults base, yet it comes through here rather than through applyFault.
    if (name == "--flash") options.flashPath = std::string(text);
    else if (name == "--app-vid") options.appVid = static_cast<std::uint16_t>(number);
    else if (name == "--isp-vid") options.ispVid = static_cast<std::uint16_t>(number);
    else if (name == "--enter-delay-ms") options.enterDelayMs = static_cast<unsigned>(number);
    else if (name == "--extra-devices") options.extraDevices = true;
    else if (name == "--extra-hid") options.extraHid = static_cast<unsigned>(number);
    else if (name == "--swap-clears-faults") options.swapClearsFaults = true;
    else if (name == "--latency-ms") options.latencyMs = static_cast<unsigned>(number);
    else if (name == "--log") options.logPath = std::string(text);
    else if (name == "--pads") options.pads = static_cast<unsigned>(number);
    else if (name == "--control") options.controlPath = std::string(text);
    else if (name == "--isp-on-winch") options.ispOnWinch = true;
}

} // namespace

// Walks the text once. `digit` records whether the current number has a digit yet, and each
// separator (the first '-', or a '.' after it) needs one and starts a new number. "1-1.3" passes,
// while "1-", "-1", "1.2-3", "1-1..3" and "1-2-3" fail; the last fails because only the first dash
// is a separator.
bool isPortPath(std::string_view text) {
    // BUS-PORT[.PORT...], every part a number.
    const auto dash = text.find('-');
    if (dash == 0 || dash == std::string_view::npos || text.size() > 64) return false;
    bool digit = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c >= '0' && c <= '9') {
            digit = true;
        } else if ((c == '.' && i > dash) || i == dash) {
            if (!digit) return false;
            digit = false;
        } else {
            return false;
        }
    }
    return digit;
}

// A value set in `other` wins, so a port's page or address replaces the one already held. A flag
// set on either side stays set. swapClearsFaults is left as it is.
void PadFaults::merge(const PadFaults& other) {
    const auto take = [](auto& mine, const auto& theirs) {
        if (theirs) mine = theirs;
    };
    take(failWritePage, other.failWritePage);
    failErase = failErase || other.failErase;
    failExit = failExit || other.failExit;
    ignoreProbe = ignoreProbe || other.ignoreProbe;
    take(unplugAtPage, other.unplugAtPage);
    take(failReadPage, other.failReadPage);
    take(corruptAddress, other.corruptAddress);
    ispAtStart = ispAtStart || other.ispAtStart;
    take(shortReplyPage, other.shortReplyPage);
    take(wrongReportIdPage, other.wrongReportIdPage);
}

// Only the first pad starts from the faults given without a port, sliced out of the PadFaults
// base; every other pad starts with none. The port's own faults are merged on top. With
// --fail-write-page 3 and --fail-write-page 5@1-1.1, a first pad at 1-1.1 fails at page 5, and a
// pad at 1-1.2 gets no fault.
PadFaults Options::faultsOf(const std::string& port, bool first) const {
    PadFaults faults = first ? static_cast<const PadFaults&>(*this) : PadFaults{};
    if (const auto it = portFaults.find(port); it != portFaults.end()) faults.merge(it->second);
    return faults;
}

std::variant<Options, UsageError> parseOptions(std::span<const std::string_view> args) {
    Options options;
    std::size_t i = 0;
    for (; i < args.size(); ++i) {
        std::string_view arg = args[i];
        if (arg == "--") break;
        std::string_view name = arg;
        std::optional<std::string_view> inlineValue;
        // Only an argument starting with "--" is split, at its first '=': "--log=a=b" gives name
        // --log and value "a=b". Any other argument, "-h" among them, is looked up whole and
        // reported as unknown.
        if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
            name = arg.substr(0, eq);
            inlineValue = arg.substr(eq + 1);
        }
        const OptionSpec* spec = nullptr;
        for (const auto& candidate : Specs)
            if (candidate.name == name) spec = &candidate;
        if (!spec) return UsageError{"unknown option: " + std::string(arg)};

        if (spec->kind == Kind::Flag) {
            if (!inlineValue) {
                if (spec->fault) applyFault(options, name, 0);
                else apply(options, name, {}, 0);
                continue;
            }
            // A fault flag may name its pad: --fail-exit=1-1.3 (or =@1-1.3).
            std::string_view port = *inlineValue;
            // The '@' is dropped before the check, so =@1-1.3 and =1-1.3 mean the same; the error
            // text still shows the value as given. A flag without the fault mark refuses any
            // value.
            if (port.starts_with("@")) port.remove_prefix(1);
            if (!spec->fault) return UsageError{std::string(name) + " takes no value"};
            if (!isPortPath(port))
                return UsageError{std::string(name) + " takes only a port such as 1-1.3, got " +
                                  std::string(*inlineValue)};
            // operator[] creates the port's entry on first use, so several faults for one port
            // collect in one PadFaults.
            applyFault(options.portFaults[std::string(port)], name, 0);
            continue;
        }
        std::string_view value;
        if (inlineValue) {
            value = *inlineValue;
        } else {
            // The next argument is taken whatever it looks like: "--log --pads 2" sets the log
            // path to "--pads" and then fails on "2" as an unknown option.
            if (i + 1 >= args.size()) return UsageError{std::string(name) + " needs a value"};
            value = args[++i];
        }
        // A fault for one pad: VALUE@PORT.
        std::optional<std::string> port;
        if (spec->fault) {
            // Only fault options split at '@', at its first occurrence, so a file name may contain
            // one. "7@1-1.2" gives value "7" and port "1-1.2".
            if (const auto at = value.find('@'); at != std::string_view::npos) {
                port = std::string(value.substr(at + 1));
                value = value.substr(0, at);
                if (!isPortPath(*port))
                    return UsageError{std::string(name) + " needs a port such as 1-1.3 after @, got " + *port};
            }
        }
        unsigned long number = 0;
        switch (spec->kind) {
        case Kind::Text:
            // "--log=" is refused, so an empty flashPath or logPath only comes from leaving the
            // option out.
            if (value.empty()) return UsageError{std::string(name) + " needs a non-empty value"};
            break;
        case Kind::Hex16: {
            const auto parsed = parseNumber(value, 16);
            if (!parsed || *parsed > 0xFFFF)
                return UsageError{std::string(name) + " needs a 16-bit hexadecimal value, got " + std::string(value)};
            number = *parsed;
            break;
        }
        case Kind::Milliseconds: {
            const auto parsed = parseNumber(value, 10);
            if (!parsed || *parsed > 600000)
                return UsageError{std::string(name) + " needs milliseconds 0-600000, got " + std::string(value)};
            number = *parsed;
            break;
        }
        case Kind::Page: {
            const auto parsed = parseNumber(value, 10);
            if (!parsed || *parsed > 255)
                return UsageError{std::string(name) + " needs a page number 0-255, got " + std::string(value)};
            number = *parsed;
            break;
        }
        case Kind::Address: {
            const auto parsed = parseNumber(value, 16);
            if (!parsed || *parsed > 0xFFFF)
                return UsageError{std::string(name) + " needs a flash address 0-ffff in hexadecimal, got " +
                                  std::string(value)};
            number = *parsed;
            break;
        }
        case Kind::PadCount: {
            const auto parsed = parseNumber(value, 10);
            // The message spells the range as 1-16, unlike the ExtraHid message, which prints
            // MaxExtraHid.
            if (!parsed || *parsed < 1 || *parsed > MaxPads)
                return UsageError{std::string(name) + " needs a number of pads 1-16, got " + std::string(value)};
            number = *parsed;
            break;
        }
        case Kind::ExtraHid: {
            const auto parsed = parseNumber(value, 10);
            if (!parsed || *parsed > MaxExtraHid)
                return UsageError{std::string(name) + " needs a number of devices 0-" + std::to_string(MaxExtraHid) +
                                  ", got " + std::string(value)};
            number = *parsed;
            break;
        }
        // Flags never reach this switch, since their branch above always continues.
        case Kind::Flag: break;
        }
        // Without a port, the fault goes into the first pad's PadFaults base; with one, into that
        // port's entry of portFaults.
        if (spec->fault)
            applyFault(port ? options.portFaults[*port] : static_cast<PadFaults&>(options), name,
                       static_cast<unsigned>(number));
        else apply(options, name, value, number);
    }
    // `i` rests on the "--" when the loop broke there, and at args.size() when none came. No "--"
    // and a "--" with nothing after it give the same error. With {"--pads", "2", "--", "sh", "-c",
    // "x"}, i stops at 2 and the command becomes sh -c x.
    if (i >= args.size() || i + 1 >= args.size()) return UsageError{"missing COMMAND after --"};
    for (++i; i < args.size(); ++i) options.command.emplace_back(args[i]);
    return options;
}

// The ranges (0-100, 1-16) and defaults (11c0, 040b, 300) here repeat MaxExtraHid, MaxPads and the
// initializers of Options, and must be edited along with them.
std::string usageText(std::string_view program) {
    std::string text = "usage: ";
    text += program;
    text += " [options] -- COMMAND [ARGS...]\n"
            "Runs COMMAND inside an emulated USB gamepad with an ISP loader.\n"
            "  --flash FILE           the 64 KiB flash (created as a factory image when missing)\n"
            "  --app-vid HEX          vendor ID in application mode (default 11c0)\n"
            "  --isp-vid HEX          vendor ID in ISP mode (default 040b)\n"
            "  --enter-delay-ms N     delay of a mode change (default 300)\n"
            "  --extra-devices        a hub with a keyboard and a mouse in front of the pad\n"
            "  --extra-hid N          N more keyboards (behind hubs) ahead of the pad, 0-100\n"
            "  --fail-write-page N    the write of page N fails\n"
            "  --fail-erase           the erase command fails\n"
            "  --fail-exit            the exit command fails\n"
            "  --ignore-probe         never enter ISP mode\n"
            "  --swap-clears-faults   the pad USR1 swaps in has none of the loader faults\n"
            "  --unplug-at-page N     the device vanishes at the write of page N\n"
            "  --fail-read-page N     the reply with page N fails\n"
            "  --corrupt-byte HEX     the flash keeps the byte at this address inverted after a write\n"
            "  --latency-ms N         every feature report takes N ms\n"
            "  --isp-at-start         present in ISP mode from the start\n"
            "  --log FILE             one line per request and report, in order\n"
            "  --short-reply-page N   the read reply of page N is cut to half a page\n"
            "  --wrong-report-id-page N  the read reply of page N carries report ID 2\n"
            "  --pads N               N pads (1-16); more than one sit behind a hub on ports\n"
            "                         1-1.1 ... 1-1.N (1-2.x with --extra-devices), each with its\n"
            "                         own flash: PORT.bin in the folder that --flash names\n"
            "  --control FILE         the ports (one per line) that signal USR1 acts on; all\n"
            "                         pads when FILE is missing or empty\n"
            "  --isp-on-winch         signal WINCH acts as the probe request on the pads that\n"
            "                         USR1 acts on: for tests on systems whose programs cannot\n"
            "                         send the probe (Wine has no hub I/O controls)\n"
            "Faults (--fail-*, --unplug-at-page, --corrupt-byte, --*-page, --ignore-probe,\n"
            "--isp-at-start) belong to the first pad; VALUE@PORT (or =PORT on a flag, such as\n"
            "--fail-exit=1-1.3) gives one to the pad at PORT. With several pads, each log line\n"
            "of a pad starts with its port.\n"
            "  --version, -V          prints the version (alone)\n"
            "  --help, -h             this text (alone)\n"
            "Signal USR1 swaps the pad: it is unplugged, and a pad fresh from the factory\n"
            "(version 1.05) is plugged in after the mode-change delay.\n"
            "Signal USR2 unplugs the same pad and plugs it in again after that delay, as after\n"
            "a power loss: in application mode if its firmware is valid, else in ISP mode.\n"
            "The loader takes the firmware as valid after every page was written since the\n"
            "last erase and the exit command came; an erase or a page write makes it invalid.\n"
            "That judgement is kept beside the flash file in FILE.state; a pad without valid\n"
            "firmware starts in ISP mode.\n";
    return text;
}

} // namespace padsim
