#pragma once
// The local time of a moment, safe to call from several threads at once
// (localtime_r on POSIX systems, localtime_s on Windows).

#include <ctime>

namespace padflash::platform {

std::tm localTime(std::time_t moment);

} // namespace padflash::platform
