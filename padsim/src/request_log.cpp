/*
 * Writes text lines to an optional log file, each followed by a newline and flushed at once, and
 * renders byte spans as lowercase hex.
 */
#include "request_log.h"

namespace padsim {

bool RequestLog::open(const std::string& path) {
    if (path.empty()) return true;
    // The e in the mode, a glibc extension, opens the file close-on-exec.
    file_.reset(std::fopen(path.c_str(), "we"));
    return file_ != nullptr;
}

void RequestLog::line(const std::string& text) {
    if (!file_) return;
    std::fputs(text.c_str(), file_.get());
    std::fputc('\n', file_.get());
    std::fflush(file_.get());
}

std::string hexBytes(std::span<const std::uint8_t> bytes) {
    static constexpr char Digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const auto byte : bytes) {
        // The high nibble comes first, so 0x3A becomes "3a".
        text += Digits[byte >> 4];
        text += Digits[byte & 0xF];
    }
    return text;
}

} // namespace padsim
