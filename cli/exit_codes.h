#pragma once
// How padflash-cli ends: its exit status, the same for every command.

namespace padflash::cli {

inline constexpr int ExitOk = 0;
inline constexpr int ExitDeviceFailure = 1; // a device, verify or lock failure, a version refusal
inline constexpr int ExitUsage = 2;         // a wrong command line, or a file that cannot be used
inline constexpr int ExitInterrupted = 130; // Ctrl-C or a termination signal, as a shell reports SIGINT

} // namespace padflash::cli
