#pragma once
// The system's reason for a failure as one short text, so that a message or a
// log line tells an unplug (ENODEV) from a stall (EPIPE) from a missing right
// (EACCES).

#include <string>

namespace padflash::platform {

// "EACCES (Permission denied)"; "no error" for 0.
std::string errnoText(int error);

} // namespace padflash::platform
