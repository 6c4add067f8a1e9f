#pragma once
// The system's reason for a failure, kept as a value: the code the system
// gave (errno on Linux, the Windows error on Windows), a small portable kind
// that callers decide on, and one short text for messages and log lines, so
// that a message tells an unplug (ENODEV) from a stall (EPIPE) from a missing
// right (EACCES) and no caller reads a decision out of the text.

#include <string>

namespace padflash::platform {

enum class ErrorKind {
    None,       // no failure
    NotFound,   // no such file or device node
    Permission, // the user may not open or use it
    Gone,       // the device went away
    Io,         // any other failure of the transfer or the system
    Protocol,   // the device refused or answered out of the protocol (a stall, a wrong reply)
};

struct SystemError {
    long code = 0; // errno, or the Windows error; 0 when there is none
    ErrorKind kind = ErrorKind::None;
    std::string text; // "EACCES (Permission denied)"
};

// "EACCES (Permission denied)"; "no error" for 0.
std::string errnoText(int error);

// The kind of an errno value (on every platform: the C library's errno).
ErrorKind errnoKind(int error);

// The whole record for an errno value.
SystemError errnoError(int error);

// "not found", "permission", "gone", "I/O", "protocol" ("" for None).
const char* errorKindName(ErrorKind kind);

} // namespace padflash::platform
