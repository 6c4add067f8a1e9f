#pragma once
// Where Output's events go: one writer for a run, chosen from its mode once
// (makeSink). The JSON writer writes the documented stream; the terminal
// board redraws a line in place (one line per pad in a gang run); the plain
// writer writes lines for a pipe, or a log with --verbose. --quiet drops the
// steps, the progress and the notes in front of whichever writer it is.
//
// Output calls a sink with the lock of the run held, so a sink needs none.

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "json_line.h"
#include "steps.h"

namespace padflash::cli {

struct OutputMode;

// What a sink needs to know of the Output that tells: the run itself, or the
// view of one pad in a gang run.
struct View {
    bool pad = false;  // one pad's view in a gang run
    std::string port;  // once set, every line and object of it names it
    std::size_t row = 0; // its line of the board
    std::chrono::steady_clock::time_point stepStart = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point lastDraw{};
};

class Sink {
public:
    Sink() = default;
    virtual ~Sink() = default;
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;

    // A gang run's view of one pad begins.
    virtual void openView(View&) {}
    // `t`: seconds since the program started.
    virtual void start(const std::string& /*command*/, double /*t*/) {}
    virtual void step(View& view, Step step, double t) = 0;
    // The step that was open ended after `seconds`.
    virtual void stepTook(View&, Step, double /*seconds*/) {}
    virtual void progress(View& view, Step step, std::size_t done, std::size_t total, double t) = 0;
    virtual void result(View& view, const std::string& text, const JsonLine& json) = 0;
    // A line for people only.
    virtual void humanResult(View& view, const std::string& text) = 0;
    virtual void note(View& view, const std::string& text) = 0;
    virtual void detail(View&, const std::string&) {}
    virtual bool verbose() const { return false; }
    // A failure or a warning: `text` on standard error, `json` in a stream.
    virtual void tell(View& view, const std::string& text, const JsonLine& json) = 0;
    virtual void finish(View&, int /*exitCode*/, double /*t*/) {}
    virtual void closeBoard() {}
    // Ends a line that is being updated in place.
    virtual void endLine() {}
};

// The writer for `mode`.
std::unique_ptr<Sink> makeSink(const OutputMode& mode, std::FILE* out, std::FILE* err);

} // namespace padflash::cli
