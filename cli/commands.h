#pragma once
// The sub-commands of padflash-cli. Each returns the exit status: 0 success,
// 1 device or verify failure, 2 usage or file error, 130 interrupted.

#include "cli_options.h"
#include "output.h"

namespace padflash::platform {
class HidAccess;
class UsbHubAccess;
} // namespace padflash::platform

namespace padflash::cli {

inline constexpr int ExitOk = 0;
inline constexpr int ExitDeviceFailure = 1;
inline constexpr int ExitUsage = 2;
inline constexpr int ExitInterrupted = 130; // Ctrl-C or a termination signal, as a shell reports SIGINT

int runInfo(const CliOptions& options, Output& out);

// The device commands, on the given layers.
int runDeviceCommand(const CliOptions& options, Output& out, platform::HidAccess& hid, platform::UsbHubAccess& hub);

} // namespace padflash::cli
