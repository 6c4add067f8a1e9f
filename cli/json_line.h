#pragma once
// One object of the JSON stream, on one line: its fields in the order given,
// every string as valid UTF-8 JSON whatever bytes it held (a file name, a
// system's message).

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace padflash::cli {

// The version of the JSON stream's shape; raised when a field changes its
// meaning or goes away (new events and fields do not raise it).
inline constexpr int JsonSchema = 1;

// A JSON object built field by field: {"event":"step","step":"erase"}. A key
// given twice keeps its place and takes the later value.
class JsonLine {
public:
    explicit JsonLine(std::string event);
    JsonLine& add(const std::string& key, const std::string& value);
    JsonLine& add(const std::string& key, const char* value) { return add(key, std::string(value)); }
    JsonLine& add(const std::string& key, long long value);
    JsonLine& add(const std::string& key, int value) { return add(key, static_cast<long long>(value)); }
    JsonLine& add(const std::string& key, std::size_t value) { return add(key, static_cast<long long>(value)); }
    JsonLine& add(const std::string& key, double value);
    JsonLine& add(const std::string& key, bool value);
    JsonLine& addNull(const std::string& key);
    // The fields of `other` (not its event), as if added one by one.
    JsonLine& append(const JsonLine& other);
    const std::string& event() const { return event_; }
    // The value of a string field without escapes in it; nullopt otherwise.
    std::optional<std::string> plainString(const std::string& key) const;
    std::string text() const;

private:
    JsonLine& set(const std::string& key, std::string encoded);

    std::string event_;
    std::vector<std::pair<std::string, std::string>> fields_; // key, encoded value
};

std::string jsonQuoted(const std::string& text);

} // namespace padflash::cli
