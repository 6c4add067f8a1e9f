#pragma once
// Everything padflash-cli tells: steps and page progress (one line updated in
// place on a terminal, plain lines on a pipe, JSON objects with --json),
// results on standard output, and failures on standard error.
//
// With --json the output is the documented stream of docs/json-events.md:
// a "start" object first (carrying "schema"), then steps, progress and the
// command's records, and exactly one "result" object last (see finish()).

#include <chrono>
#include <cstdio>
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

// A step's identifier in the JSON stream (snake_case: "enter_isp", "erase",
// "write", "verify", "exit_isp", ...) and its sentence for people. `name` may
// be either; a name that is neither becomes its own snake_case identifier.
struct StepName {
    std::string id;
    std::string text;
};
StepName stepName(const std::string& name);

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

    // The first object of the JSON stream: schema, program, version, command.
    void start(const std::string& command);
    // A step begins: "erase", "write", "enter_isp" (or its sentence), ...
    void step(const std::string& name);
    // `done` of `total` pages of `step`; the rate is of this step.
    void progress(const std::string& step, std::size_t done, std::size_t total);
    // A line of the result: human text (none when empty), or a JSON object. An object whose
    // event is "result" is not written at once: its fields go into the one
    // result object that finish() writes.
    void result(const std::string& text, const JsonLine& json);
    // A line of human text only (not in JSON mode, not when quiet).
    void note(const std::string& text);
    // A failure: always on standard error; in JSON mode also as an object,
    // with the sentence in "text". The first failure's reason is the result's.
    void failure(const std::string& text, const JsonLine& json);
    // Ends a line that a terminal is updating in place.
    void endLine();
    // Writes the JSON stream's last object, {"event":"result","ok":...}, with
    // the exit status and the fields the command gave; once per run.
    void finish(int exitCode);

private:
    void writeLine(const std::string& line);
    void emitJson(JsonLine json);

    OutputMode mode_;
    std::FILE* out_;
    std::FILE* err_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point stepStart_ = start_;
    std::chrono::steady_clock::time_point lastDraw_{};
    bool lineOpen_ = false;
    bool started_ = false;
    bool finished_ = false;
    JsonLine outcome_{"result"};
    JsonLine firstFailure_{"error"};
    bool failed_ = false;
};

} // namespace padflash::cli
