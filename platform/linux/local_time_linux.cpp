/*
 * Converts a time_t into broken-down local or UTC time through the reentrant localtime_r and
 * gmtime_r.
 */
#include "padflash/local_time.h"

namespace padflash::platform {

std::tm localTime(std::time_t moment) {
    std::tm local{};
    localtime_r(&moment, &local);
    return local;
}

std::tm utcTime(std::time_t moment) {
    std::tm utc{};
    gmtime_r(&moment, &utc);
    return utc;
}

} // namespace padflash::platform
