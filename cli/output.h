#pragma once
// Everything padflash-cli tells: steps and page progress (one line updated in
// place on a terminal, plain lines on a pipe, JSON objects with --json),
// results on standard output, and failures on standard error. Output is
// what the commands call; the writer for the mode (output_sinks.h) is chosen
// once, when the Output is made.
//
// With --json the output is the documented stream of docs/json-events.md:
// a "start" object first (carrying "schema"), then steps, progress and the
// command's records, and exactly one "result" object last (see finish()).
//
// A gang run (flash --all) gives each pad its own view of the one Output:
// the views may tell from several threads at once. Each JSON object of a view
// carries the pad's port; its human lines start with it, and on a terminal
// each pad has one line of a board, updated in place.

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json_line.h"
#include "output_sinks.h"
#include "steps.h"

namespace padflash::cli {

struct OutputMode {
    bool json = false;
    bool quiet = false;
    bool terminal = false; // lines may be redrawn in place (see drawsInPlace)
    bool verbose = false;  // each step's time and the pad's node and port, as a plain log
};

// Whether progress may be drawn in place with cursor escapes: only when both
// standard output and standard error are terminals (a redirected log gets no
// escapes) and TERM does not name a terminal without cursor control.
bool drawsInPlace(bool outIsTerminal, bool errIsTerminal, const char* term);

// "1.50 s".
std::string seconds(double value);

// "12 s", "3 min 20 s": a time left, rounded up to whole seconds.
std::string timeLeftText(double seconds);

class Output {
public:
    // Chooses the writer for `mode` (makeSink).
    Output(OutputMode mode, std::FILE* out, std::FILE* err);
    // The view of one pad at `port` in a gang run; on a terminal it adds the
    // pad's line to the board. Thread-safe against the other views.
    Output(Output& parent, std::string port);
    ~Output();
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    // Seconds since the program started.
    double elapsed() const;
    // The port of the pad this output is about; once set, every JSON object
    // carries it as "port".
    void setPort(const std::string& port);

    // The first object of the JSON stream: schema, program, version, command.
    void start(const std::string& command);
    // A step begins.
    void step(Step step);
    // `done` of `total` pages of `step`; the rate is of this step.
    void progress(Step step, std::size_t done, std::size_t total);
    // A line of the result: human text (none when empty), or a JSON object. An object whose
    // event is "result" is not written at once: its fields go into the one
    // result object that finish() writes.
    void result(const std::string& text, const JsonLine& json);
    // A line of the result for people only (a table's row): none in JSON
    // mode, where the records it sums up are the stream's.
    void humanResult(const std::string& text);
    // A line of human text only (not in JSON mode, not when quiet).
    void note(const std::string& text);
    // A line of human text with --verbose only: the pad's node and port.
    void detail(const std::string& text);
    bool verbose() const;
    // A failure: its text always on standard error; in JSON mode also as an
    // "error" object (operation, page, reason, text, and `fields`). The first
    // failure is the result's.
    void failure(const Failure& failure, const JsonLine& fields = JsonLine("error"));
    // Something gone wrong that is not the command's failure (a device that
    // cannot be opened, a held Ctrl-C): on standard error, and in JSON mode
    // as `json` with the sentence in "text".
    void warning(const std::string& text, const JsonLine& json);
    // Ends a line that a terminal is updating in place.
    void endLine();
    // Writes the JSON stream's last object, {"event":"result","ok":...}, with
    // the exit status and the fields the command gave; once per run.
    void finish(int exitCode);
    // After a gang run: the board stays as it is, later lines go below it,
    // and the failures held back while it was drawn go to standard error.
    void closeBoard();

private:
    struct Shared;

    // With the shared lock held: a failure or a warning.
    void tellLocked(const std::string& text, const JsonLine& json);
    // With the shared lock held: the step that is open ends.
    void closeStepLocked();

    std::shared_ptr<Shared> shared_;
    View view_;
    std::optional<Step> openStep_;
};

} // namespace padflash::cli
