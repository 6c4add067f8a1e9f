/*
 * Writes the bench books for flash --record. recordLine turns one pad's PadRecord into a single
 * JSON line. BenchRecord opens the append file once and hashes the firmware bytes up front, so
 * each later add only formats a line and appends it under its mutex.
 */
#include "bench_record.h"

#include "output.h"
#include "padflash/local_time.h"
#include "sha256.h"

namespace padflash::cli {

std::string recordLine(const PadRecord& pad, const std::string& file, const std::string& sha256) {
    char time[32] = "";
    const std::tm utc = platform::utcTime(pad.time);
    // The timestamp is in UTC, and the fixed format is 20 characters, well within the 32-byte
    // buffer.
    std::strftime(time, sizeof time, "%Y-%m-%dT%H:%M:%SZ", &utc);
    const auto stringOrNull = [](JsonLine& json, const char* key, const std::string& value) -> JsonLine& {
        // An empty string stands for an absent value and goes out as JSON null, not as "".
        return value.empty() ? json.addNull(key) : json.add(key, value);
    };
    JsonLine json("record");
    json.add("time", std::string(time));
    stringOrNull(json, "port", pad.port);
    stringOrNull(json, "serial", pad.serial);
    stringOrNull(json, "old_version", pad.oldVersion);
    stringOrNull(json, "new_version", pad.newVersion);
    json.add("file", file).add("sha256", sha256);
    stringOrNull(json, "backup", pad.backup);
    json.add("seconds", pad.seconds).add("result", pad.result);
    stringOrNull(json, "reason", pad.reason);
    return json.text();
}

Failable<std::unique_ptr<BenchRecord>> BenchRecord::open(const std::string& path, const std::string& file,
                                                         std::span<const std::uint8_t> bytes) {
    std::string why;
    auto out = platform::openAppendFile(path, why);
    if (!out) return Fault{.reason = why, .system = {}};
    // The SHA-256 is computed once here, not once per pad, because every line of this record names
    // the same firmware bytes.
    return std::unique_ptr<BenchRecord>(new BenchRecord(std::move(out), path, file, core::sha256Hex(bytes)));
}

BenchRecord::BenchRecord(std::unique_ptr<platform::AppendFile> out, std::string path, std::string file,
                         std::string sha256)
    : out_(std::move(out)), path_(std::move(path)), file_(std::move(file)), sha256_(std::move(sha256)) {}

Failable<Done> BenchRecord::add(const PadRecord& pad) {
    std::lock_guard lock(mutex_);
    // The lock keeps this process's worker threads from interleaving their appends. The newline is
    // joined to the line before the single append call, so each line is handed over whole.
    if (std::string why; !out_->append(recordLine(pad, file_, sha256_) + "\n", why)) return Fault{.reason = why, .system = {}};
    return Done{};
}

} // namespace padflash::cli
