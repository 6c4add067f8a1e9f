#pragma once
// The request log of --log: one line per request and report that a device
// receives, and per plug and unplug, in the order they happen. Written and
// flushed line by line, so the program under test can read it at any time.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>

namespace padsim {

class RequestLog {
public:
    // Empty path: nothing is written. False when the file cannot be created.
    bool open(const std::string& path);
    void line(const std::string& text);

private:
    struct Closer {
        void operator()(std::FILE* file) const { std::fclose(file); }
    };
    std::unique_ptr<std::FILE, Closer> file_;
};

// Lower-case hex digits, two per byte, no separators.
std::string hexBytes(std::span<const std::uint8_t> bytes);

} // namespace padsim
