#pragma once
// printf-style formatting into a std::string (this toolchain has no <format>).

#include <string>

namespace padsim {

std::string formatText(const char* format, ...) __attribute__((format(printf, 1, 2)));

} // namespace padsim
