#pragma once
// Everything padflash-cli tells: steps and page progress (one line updated in
// place on a terminal, plain lines on a pipe, JSON objects with --json),
// results on standard output, and failures on standard error.
//
// A gang run (flash --all) gives each pad its own view of the one Output:
// the views may tell from several threads at once. Each JSON object of a view
// carries the pad's port; human lines start with it, and on a terminal each
// pad has one line of a board, updated in place.

#include <chrono>
#include <cstdio>
#include <memory>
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
    // The view of one pad at `port` in a gang run; on a terminal it adds the
    // pad's line to the board. Thread-safe against the other views.
    Output(Output& parent, std::string port);
    ~Output();
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    bool json() const;
    // Seconds since the program started.
    double elapsed() const;
    // The port of the pad this output is about; once set, every JSON object
    // carries it as "port".
    void setPort(const std::string& port) { port_ = port; }
    const std::string& port() const { return port_; }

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
    // After a gang run: the board stays as it is, later lines go below it,
    // and the failures held back while it was drawn go to standard error.
    void closeBoard();

private:
    struct Shared;

    // With the lock held.
    void emit(const std::string& line);
    void endLineLocked();
    std::string withPort(const JsonLine& json) const;
    // A view's own line of the board (terminal only).
    bool onBoard() const;
    void drawRow(const std::string& text);

    std::shared_ptr<Shared> shared_;
    bool view_ = false;
    std::string port_;
    std::size_t row_ = 0; // a view's line of the board
    std::chrono::steady_clock::time_point stepStart_;
    std::chrono::steady_clock::time_point lastDraw_{};
};

} // namespace padflash::cli
