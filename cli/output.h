#pragma once
// Everything padflash-cli tells: steps and page progress (one line updated in
// place on a terminal, plain lines on a pipe, JSON objects with --json),
// results on standard output, and failures on standard error.

#include <chrono>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace padflash::cli {

// A JSON object built field by field: {"event":"step","step":"erase"}.
class JsonLine {
public:
    explicit JsonLine(const std::string& event);
    JsonLine& add(const std::string& key, const std::string& value);
    JsonLine& add(const std::string& key, const char* value) { return add(key, std::string(value)); }
    JsonLine& add(const std::string& key, long long value);
    JsonLine& add(const std::string& key, int value) { return add(key, static_cast<long long>(value)); }
    JsonLine& add(const std::string& key, std::size_t value) { return add(key, static_cast<long long>(value)); }
    JsonLine& add(const std::string& key, double value);
    JsonLine& add(const std::string& key, bool value);
    std::string text() const { return text_ + "}"; }

private:
    std::string text_;
};

std::string jsonQuoted(const std::string& text);

struct OutputMode {
    bool json = false;
    bool quiet = false;
    bool terminal = false; // standard output is a terminal
};

class Output {
public:
    Output(OutputMode mode, std::FILE* out, std::FILE* err);

    bool json() const { return mode_.json; }
    // Seconds since the program started.
    double elapsed() const;

    // A step begins: "erase", "write", "enter ISP mode", ...
    void step(const std::string& name);
    // `done` of `total` pages of `step`; the rate is of this step.
    void progress(const std::string& step, std::size_t done, std::size_t total);
    // A line of the result: human text, or a JSON object.
    void result(const std::string& text, const JsonLine& json);
    // A line of human text only (not in JSON mode, not when quiet).
    void note(const std::string& text);
    // A failure: always on standard error; in JSON mode also as an object.
    void failure(const std::string& text, const JsonLine& json);
    // Ends a line that a terminal is updating in place.
    void endLine();

private:
    void emit(const std::string& line);

    OutputMode mode_;
    std::FILE* out_;
    std::FILE* err_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point stepStart_ = start_;
    std::chrono::steady_clock::time_point lastDraw_{};
    bool lineOpen_ = false;
};

} // namespace padflash::cli
