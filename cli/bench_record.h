#pragma once
// flash --record FILE: one JSON line per pad appended to FILE as the pad's
// flash ends, for a repair bench's books. Commands on other ports may append
// to the same file at once: each line goes in whole.

#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "failable.h"
#include "padflash/append_file.h"

namespace padflash::cli {

// What the books keep of one pad.
struct PadRecord {
    std::time_t time = 0; // when its flash ended
    std::string port;
    std::string serial; // empty where the pad has none
    std::string oldVersion; // empty: the pad started in ISP mode
    std::string newVersion; // empty: none (a failure, or a raw image left in ISP mode)
    std::string backup;     // the backup's path; empty: none was taken
    double seconds = 0;
    std::string result; // flashed, already, refused, failed, stopped
    std::string reason; // why it did not end "flashed" or "already"
};

// The line of one pad (without the newline): {"event":"record",
// "time":"2026-12-17T13:05:09Z","port":...,"file":...,"sha256":...,...};
// absent values are null.
std::string recordLine(const PadRecord& pad, const std::string& file, const std::string& sha256);

class BenchRecord {
public:
    // Opens `path` for appending, created when missing; `file` is the
    // firmware file as named and `bytes` what it holds; or why not.
    static Failable<std::unique_ptr<BenchRecord>> open(const std::string& path, const std::string& file,
                                                       std::span<const std::uint8_t> bytes);
    // Appends the pad's line, or tells why not (the flash's outcome stands).
    // Safe from several threads.
    Failable<Done> add(const PadRecord& pad);
    const std::string& path() const { return path_; }

private:
    BenchRecord(std::unique_ptr<platform::AppendFile> out, std::string path, std::string file, std::string sha256);

    std::mutex mutex_;
    std::unique_ptr<platform::AppendFile> out_;
    std::string path_;
    std::string file_;
    std::string sha256_;
};

} // namespace padflash::cli
