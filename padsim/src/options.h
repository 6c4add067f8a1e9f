#pragma once
// Command line of padsim: the emulated pad's identities, its faults, and the
// command to run inside the emulated device tree.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace padsim {

inline constexpr unsigned MaxPads = 16;

// What one pad does wrong (or differently) on purpose.
struct PadFaults {
    std::optional<unsigned> failWritePage;
    bool failErase = false;
    bool failExit = false;
    bool ignoreProbe = false;
    bool swapClearsFaults = false; // the pad USR1 swaps in has no loader fault
    std::optional<unsigned> unplugAtPage;
    std::optional<unsigned> failReadPage;
    std::optional<unsigned> corruptAddress;
    bool ispAtStart = false;
    std::optional<unsigned> shortReplyPage;
    std::optional<unsigned> wrongReportIdPage;

    // Adds what `other` sets.
    void merge(const PadFaults& other);
};

// The fields inherited from PadFaults are the faults given without a port:
// they belong to the first pad.
struct Options : PadFaults {
    std::string flashPath; // empty: the flash lives in memory only; a folder with --pads > 1
    std::uint16_t appVid = 0x11C0;
    std::uint16_t ispVid = 0x040B;
    unsigned enterDelayMs = 300; // also the delay of the way back after the exit command
    bool extraDevices = false;
    unsigned extraHid = 0; // keyboards behind hubs, ahead of the pad
    unsigned latencyMs = 0;
    std::string logPath;
    unsigned pads = 1;                           // --pads N: behind one hub, each on its own port
    std::string controlPath;                     // --control FILE: the ports that SIGUSR1 acts on
    bool ispOnWinch = false;                     // --isp-on-winch: SIGWINCH stands in for the probe
    std::map<std::string, PadFaults> portFaults; // faults given as VALUE@PORT, by port
    std::vector<std::string> command;            // COMMAND [ARGS...]

    // The faults of the pad at `port`; `first` for the first pad.
    PadFaults faultsOf(const std::string& port, bool first) const;
};

// Whether `text` is a USB port path such as "1-1" or "1-1.3".
bool isPortPath(std::string_view text);

// The most --extra-hid keyboards: with their hubs, the pad and --extra-devices
// they stay within the 127 device numbers of the bus.
inline constexpr unsigned MaxExtraHid = 100;

struct UsageError {
    std::string message;
};

// Parses everything after the program name. "--name value" and "--name=value"
// are both accepted; "--" ends the options and must be followed by COMMAND.
std::variant<Options, UsageError> parseOptions(std::span<const std::string_view> args);

std::string usageText(std::string_view program);

} // namespace padsim
