#pragma once
// The calendar time of a moment, local or UTC, safe to call from several
// threads at once (localtime_r/gmtime_r on POSIX systems, localtime_s/gmtime_s
// on Windows).

#include <ctime>

namespace padflash::platform {

std::tm localTime(std::time_t moment);
std::tm utcTime(std::time_t moment);

} // namespace padflash::platform
