#include "output_sinks.h"

#include <algorithm>
#include <vector>

#include "output.h"
#include "padflash/loader_protocol.h"
#include "padflash_version.h"

namespace padflash::cli {

namespace {

// What the writers share: lines on standard output and standard error.
class LineWriter : public Sink {
public:
    LineWriter(std::FILE* out, std::FILE* err) : out_(out), err_(err) {}

protected:
    // A line on standard output; a pad's view leads it with the pad's port.
    void writeLine(const View& view, const std::string& line) { writeRaw(prefixed(view, line)); }
    void writeRaw(const std::string& line) {
        endLine();
        std::fprintf(out_, "%s\n", line.c_str());
        std::fflush(out_);
    }
    void writeError(const std::string& line) {
        std::fprintf(err_, "padflash-cli: %s\n", line.c_str());
        std::fflush(err_);
    }
    static std::string prefixed(const View& view, const std::string& text) {
        return view.pad && !view.port.empty() ? view.port + ": " + text : text;
    }

    std::FILE* out_;
    std::FILE* err_;
};

// The documented stream: a "start" object first (carrying "schema"), one
// object per event, and one "result" object last that gathers the command's
// result fields and, after a failure, the first error.
class JsonWriter final : public LineWriter {
public:
    using LineWriter::LineWriter;

    void start(const std::string& command, double) override {
        if (started_) return;
        emit(JsonLine("start").add("program", "padflash-cli").add("version", PADFLASH_VERSION).add("command", command));
    }
    void step(View& view, Step step, double t) override {
        emit(withPort(view, JsonLine("step").add("step", stepId(step)).add("text", stepText(step)).add("t", t)));
    }
    void progress(View& view, Step step, std::size_t done, std::size_t total, double t) override {
        emit(withPort(view,
                      JsonLine("progress").add("step", stepId(step)).add("page", done).add("pages", total).add("t", t)));
    }
    void result(View& view, const std::string&, const JsonLine& json) override {
        if (json.event() == "result" && !view.pad) outcome_.append(json);
        else emit(withPort(view, json));
    }
    // The records that a table sums up are the stream's already.
    void humanResult(View&, const std::string&) override {}
    void note(View&, const std::string&) override {}
    void tell(View& view, const std::string& text, const JsonLine& json) override {
        JsonLine object = withPort(view, json);
        object.add("text", text);
        if (object.event() == "error" && !failed_) {
            failed_ = true;
            firstFailure_ = object;
        }
        emit(object);
        writeError(prefixed(view, text));
    }
    void finish(View& view, int exitCode, double t) override {
        if (finished_) return;
        finished_ = true;
        JsonLine result("result");
        result.add("ok", exitCode == 0).add("exit_code", exitCode);
        result.append(withPort(view, outcome_));
        // A failed run says what failed, as its first error did.
        if (exitCode != 0 && failed_) result.append(firstFailure_);
        result.add("ok", exitCode == 0).add("exit_code", exitCode).add("t", t);
        emit(result);
    }

private:
    static JsonLine withPort(const View& view, const JsonLine& json) {
        JsonLine copy = json;
        if (!view.port.empty()) copy.add("port", view.port);
        return copy;
    }
    // The first object of the stream carries the schema, whatever its event.
    void emit(JsonLine json) {
        if (!started_) {
            started_ = true;
            JsonLine first(json.event());
            first.add("schema", JsonSchema).append(json);
            json = std::move(first);
        }
        writeRaw(json.text());
    }

    bool started_ = false;
    bool finished_ = false;
    bool failed_ = false;
    JsonLine outcome_{"result"};
    JsonLine firstFailure_{"error"};
};

// Lines for a pipe: each step, the progress at every quarter; with
// --verbose a log that also gives each step's time and the details.
class PlainWriter final : public LineWriter {
public:
    PlainWriter(std::FILE* out, std::FILE* err, bool verbose) : LineWriter(out, err), verbose_(verbose) {}

    void step(View& view, Step step, double) override { writeLine(view, std::string(stepText(step)) + " ..."); }
    void stepTook(View& view, Step step, double taken) override {
        if (verbose_) writeLine(view, std::string(stepText(step)) + " took " + seconds(taken));
    }
    void progress(View& view, Step step, std::size_t done, std::size_t total, double) override {
        const bool last = done == total;
        if (total == 0 || !(last || done % std::max<std::size_t>(1, total / 4) == 0)) return;
        const unsigned percent = static_cast<unsigned>(done * 100 / total);
        writeLine(view, std::string(stepText(step)) + " " + std::to_string(done) + "/" + std::to_string(total) + " (" +
                            std::to_string(percent) + "%)");
    }
    void result(View& view, const std::string& text, const JsonLine&) override {
        if (!text.empty()) writeLine(view, text);
    }
    void humanResult(View& view, const std::string& text) override { result(view, text, JsonLine("result")); }
    void note(View& view, const std::string& text) override { writeLine(view, text); }
    void detail(View& view, const std::string& text) override {
        if (verbose_) writeLine(view, text);
    }
    bool verbose() const override { return verbose_; }
    void tell(View& view, const std::string& text, const JsonLine&) override { writeError(prefixed(view, text)); }

private:
    bool verbose_;
};

// A terminal: the step and its progress on one line, redrawn in place; in a
// gang run one line per pad (the board), with the cursor below its last.
class TerminalBoard final : public LineWriter {
public:
    // `board`: the pads of a gang run get their lines (not with --quiet).
    TerminalBoard(std::FILE* out, std::FILE* err, bool board) : LineWriter(out, err), board_(board) {}

    void openView(View& view) override {
        if (!board_) return;
        endLine();
        view.row = rows_++;
        std::fprintf(out_, "%s\n", view.port.c_str());
        std::fflush(out_);
    }
    void step(View& view, Step step, double) override {
        const std::string text = stepText(step);
        if (onBoard(view)) {
            drawRow(view, text + " ...");
        } else if (!view.pad) {
            endLine();
            std::fprintf(out_, "\r\033[K%s ...", text.c_str());
            std::fflush(out_);
            lineOpen_ = true;
        } else {
            writeLine(view, text + " ...");
        }
    }
    void progress(View& view, Step step, std::size_t done, std::size_t total, double) override {
        const auto now = std::chrono::steady_clock::now();
        const bool last = done == total;
        // A terminal needs no more than about twenty redraws a second.
        if (!last && now - view.lastDraw < std::chrono::milliseconds(50)) return;
        view.lastDraw = now;
        const unsigned percent = total > 0 ? static_cast<unsigned>(done * 100 / total) : 100;
        const double taken = std::chrono::duration<double>(now - view.stepStart).count();
        const double rate = taken > 0 ? static_cast<double>(done * loader::PageSize) / 1024.0 / taken : 0.0;
        char line[192];
        int length = std::snprintf(line, sizeof line, "%s %zu/%zu %3u%%  %.1f KiB/s", stepText(step), done, total,
                                   percent, rate);
        // The time left once the pages so far tell a pace (a second's worth).
        if (!last && done > 0 && taken >= 1.0 && length > 0 && static_cast<std::size_t>(length) < sizeof line) {
            const double left = taken / static_cast<double>(done) * static_cast<double>(total - done);
            std::snprintf(line + length, sizeof line - static_cast<std::size_t>(length), "  %s left",
                          timeLeftText(left).c_str());
        }
        if (onBoard(view)) return drawRow(view, line);
        std::fprintf(out_, "\r\033[K%s", line);
        std::fflush(out_);
        lineOpen_ = true;
        if (last) endLine();
    }
    void result(View& view, const std::string& text, const JsonLine&) override {
        if (!text.empty()) note(view, text);
    }
    void humanResult(View& view, const std::string& text) override { result(view, text, JsonLine("result")); }
    void note(View& view, const std::string& text) override {
        if (onBoard(view)) return drawRow(view, text);
        writeLine(view, text);
    }
    void tell(View& view, const std::string& text, const JsonLine&) override {
        endLine();
        const std::string line = prefixed(view, text);
        if (!view.pad) return writeError(line);
        // Standard error may be the same terminal: the board's line shows
        // the failure now, the whole text follows the board.
        if (onBoard(view)) drawRow(view, "FAILED: " + text.substr(0, text.find('\n')));
        held_.push_back(line);
    }
    // The board stays as it is; later lines go below it.
    void closeBoard() override {
        rows_ = 0;
        for (const auto& line : held_) writeError(line);
        held_.clear();
    }
    void endLine() override {
        if (!lineOpen_) return;
        std::fputc('\n', out_);
        std::fflush(out_);
        lineOpen_ = false;
    }

private:
    bool onBoard(const View& view) const { return view.pad && board_; }
    void drawRow(const View& view, const std::string& text) {
        // Up to the pad's line, rewrite it, and back below the board.
        const std::size_t up = rows_ - view.row;
        std::fprintf(out_, "\033[%zuA\r\033[K%-8s %s\033[%zuB\r", up, view.port.c_str(), text.c_str(), up);
        std::fflush(out_);
    }

    bool board_;
    bool lineOpen_ = false;
    std::size_t rows_ = 0;
    std::vector<std::string> held_; // the failures of pads on the board, told after it
};

// --quiet: the result and the failures only, whatever the writer.
class Quiet final : public Sink {
public:
    explicit Quiet(std::unique_ptr<Sink> inner) : inner_(std::move(inner)) {}

    void openView(View& view) override { inner_->openView(view); }
    void start(const std::string& command, double t) override { inner_->start(command, t); }
    void step(View&, Step, double) override {}
    void stepTook(View& view, Step step, double taken) override { inner_->stepTook(view, step, taken); }
    void progress(View&, Step, std::size_t, std::size_t, double) override {}
    void result(View& view, const std::string& text, const JsonLine& json) override {
        inner_->result(view, text, json);
    }
    void humanResult(View& view, const std::string& text) override { inner_->humanResult(view, text); }
    void note(View&, const std::string&) override {}
    void detail(View& view, const std::string& text) override { inner_->detail(view, text); }
    bool verbose() const override { return inner_->verbose(); }
    void tell(View& view, const std::string& text, const JsonLine& json) override { inner_->tell(view, text, json); }
    void finish(View& view, int exitCode, double t) override { inner_->finish(view, exitCode, t); }
    void closeBoard() override { inner_->closeBoard(); }
    void endLine() override { inner_->endLine(); }

private:
    std::unique_ptr<Sink> inner_;
};

} // namespace

std::unique_ptr<Sink> makeSink(const OutputMode& mode, std::FILE* out, std::FILE* err) {
    std::unique_ptr<Sink> sink;
    if (mode.json) sink = std::make_unique<JsonWriter>(out, err);
    else if (mode.terminal && !mode.verbose) sink = std::make_unique<TerminalBoard>(out, err, !mode.quiet);
    else sink = std::make_unique<PlainWriter>(out, err, mode.verbose);
    if (mode.quiet) sink = std::make_unique<Quiet>(std::move(sink));
    return sink;
}

} // namespace padflash::cli
