#pragma once
// padflash-cli's dispatch: a command line to its command, under the locks
// that keep two runs off one pad. Each returns the exit status (exit_codes.h).

#include "cli_options.h"
#include "exit_codes.h"
#include "output.h"
#include "waits.h"

namespace padflash::platform {
class HidAccess;
class UsbHubAccess;
} // namespace padflash::platform

namespace padflash::cli {

int runInfo(const CliOptions& options, Output& out);

// The device commands, on the given layers and waits.
int runDeviceCommand(const CliOptions& options, Output& out, platform::HidAccess& hid, platform::UsbHubAccess& hub,
                     Waits& waits);

} // namespace padflash::cli
