#pragma once
// Command line of padsim: the emulated pad's identities, its faults, and the
// command to run inside the emulated device tree.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace padsim {

struct Options {
    std::string flashPath;              // empty: the flash lives in memory only
    std::uint16_t appVid = 0x11C0;
    std::uint16_t ispVid = 0x040B;
    unsigned enterDelayMs = 300;        // also the delay of the way back after the exit command
    bool extraDevices = false;
    unsigned extraHid = 0;              // keyboards behind hubs, ahead of the pad
    std::optional<unsigned> failWritePage;
    bool failErase = false;
    bool failExit = false;
    bool ignoreProbe = false;
    std::optional<unsigned> unplugAtPage;
    std::optional<unsigned> failReadPage;
    std::optional<unsigned> corruptAddress;
    unsigned latencyMs = 0;
    bool ispAtStart = false;
    std::string logPath;
    std::optional<unsigned> shortReplyPage;
    std::optional<unsigned> wrongReportIdPage;
    std::vector<std::string> command;   // COMMAND [ARGS...]
};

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
