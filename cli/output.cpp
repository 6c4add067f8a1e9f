#include "output.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <string_view>

#include "padflash/loader_protocol.h"
#include "padflash_version.h"

namespace padflash::cli {

bool drawsInPlace(bool outIsTerminal, bool errIsTerminal, const char* term) {
    return outIsTerminal && errIsTerminal && !(term && std::string_view(term) == "dumb");
}

std::string seconds(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f s", value);
    return text;
}

std::string timeLeftText(double left) {
    const long long whole = static_cast<long long>(std::ceil(std::max(0.0, left)));
    if (whole < 60) return std::to_string(whole) + " s";
    return std::to_string(whole / 60) + " min " + std::to_string(whole % 60) + " s";
}

struct Output::Shared {
    OutputMode mode;
    std::FILE* out = nullptr;
    std::FILE* err = nullptr;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::mutex mutex;
    bool lineOpen = false;
    bool started = false;
    bool finished = false;
    JsonLine outcome{"result"};
    JsonLine firstFailure{"error"};
    bool failed = false;
    // The board of a gang run on a terminal: one line per pad; the cursor
    // stays below its last line.
    std::size_t rows = 0;
    std::vector<std::string> heldFailures;
};

Output::Output(OutputMode mode, std::FILE* out, std::FILE* err)
    : shared_(std::make_shared<Shared>()), stepStart_(std::chrono::steady_clock::now()) {
    shared_->mode = mode;
    shared_->out = out;
    shared_->err = err;
}

Output::Output(Output& parent, std::string port)
    : shared_(parent.shared_), view_(true), port_(std::move(port)), stepStart_(std::chrono::steady_clock::now()) {
    std::lock_guard lock(shared_->mutex);
    if (!onBoard()) return;
    endLineLocked();
    row_ = shared_->rows++;
    std::fprintf(shared_->out, "%s\n", port_.c_str());
    std::fflush(shared_->out);
}

Output::~Output() = default;

bool Output::json() const { return shared_->mode.json; }

double Output::elapsed() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - shared_->start).count();
}

bool Output::verbose() const { return shared_->mode.verbose && !shared_->mode.json; }

bool Output::inPlace() const { return shared_->mode.terminal && !shared_->mode.verbose && !shared_->mode.json; }

bool Output::onBoard() const { return view_ && inPlace() && !shared_->mode.quiet; }

void Output::closeStepLocked() {
    if (!openStep_) return;
    const Step step = *openStep_;
    openStep_.reset();
    if (!verbose()) return;
    const double taken = std::chrono::duration<double>(std::chrono::steady_clock::now() - stepStart_).count();
    writeLine(std::string(stepText(step)) + " took " + cli::seconds(taken));
}

void Output::drawRow(const std::string& text) {
    // Up to the pad's line, rewrite it, and back below the board.
    const std::size_t up = shared_->rows - row_;
    std::fprintf(shared_->out, "\033[%zuA\r\033[K%-8s %s\033[%zuB\r", up, port_.c_str(), text.c_str(), up);
    std::fflush(shared_->out);
}

JsonLine Output::withPort(const JsonLine& json) const {
    JsonLine copy = json;
    if (!port_.empty()) copy.add("port", port_);
    return copy;
}

void Output::writeLine(const std::string& line) {
    endLineLocked();
    if (view_ && !shared_->mode.json && !port_.empty())
        std::fprintf(shared_->out, "%s: %s\n", port_.c_str(), line.c_str());
    else std::fprintf(shared_->out, "%s\n", line.c_str());
    std::fflush(shared_->out);
}

// The first object of the stream carries the schema, whatever its event.
void Output::emitJson(JsonLine json) {
    if (!shared_->started) {
        shared_->started = true;
        JsonLine first(json.event());
        first.add("schema", JsonSchema).append(json);
        json = std::move(first);
    }
    writeLine(json.text());
}

void Output::endLine() {
    std::lock_guard lock(shared_->mutex);
    endLineLocked();
}

void Output::endLineLocked() {
    if (!shared_->lineOpen) return;
    std::fputc('\n', shared_->out);
    std::fflush(shared_->out);
    shared_->lineOpen = false;
}

void Output::closeBoard() {
    std::lock_guard lock(shared_->mutex);
    shared_->rows = 0;
    for (const auto& text : shared_->heldFailures) std::fprintf(shared_->err, "padflash-cli: %s\n", text.c_str());
    std::fflush(shared_->err);
    shared_->heldFailures.clear();
}

void Output::start(const std::string& command) {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->mode.json || shared_->started) return;
    emitJson(JsonLine("start").add("program", "padflash-cli").add("version", PADFLASH_VERSION).add("command", command));
}

void Output::step(Step step) {
    std::lock_guard lock(shared_->mutex);
    const OutputMode& mode = shared_->mode;
    closeStepLocked();
    stepStart_ = std::chrono::steady_clock::now();
    openStep_ = step;
    const std::string text = stepText(step);
    if (mode.json) {
        if (!mode.quiet)
            emitJson(withPort(JsonLine("step").add("step", stepId(step)).add("text", text).add("t", elapsed())));
        return;
    }
    if (mode.quiet) return;
    if (onBoard()) {
        drawRow(text + " ...");
    } else if (inPlace() && !view_) {
        endLineLocked();
        std::fprintf(shared_->out, "\r\033[K%s ...", text.c_str());
        std::fflush(shared_->out);
        shared_->lineOpen = true;
    } else {
        writeLine(text + " ...");
    }
}

void Output::progress(Step step, std::size_t done, std::size_t total) {
    std::lock_guard lock(shared_->mutex);
    const OutputMode& mode = shared_->mode;
    if (mode.quiet) return;
    const std::string text = stepText(step);
    if (mode.json) {
        emitJson(withPort(
            JsonLine("progress").add("step", stepId(step)).add("page", done).add("pages", total).add("t", elapsed())));
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    const bool last = done == total;
    const unsigned percent = total > 0 ? static_cast<unsigned>(done * 100 / total) : 100;
    if (inPlace()) {
        // A terminal needs no more than about twenty redraws a second.
        if (!last && now - lastDraw_ < std::chrono::milliseconds(50)) return;
        lastDraw_ = now;
        const double seconds = std::chrono::duration<double>(now - stepStart_).count();
        const double rate = seconds > 0 ? static_cast<double>(done * loader::PageSize) / 1024.0 / seconds : 0.0;
        char line[192];
        int length = std::snprintf(line, sizeof line, "%s %zu/%zu %3u%%  %.1f KiB/s", text.c_str(), done, total,
                                   percent, rate);
        // The time left once the pages so far tell a pace (a second's worth).
        if (!last && done > 0 && seconds >= 1.0 && length > 0 && static_cast<std::size_t>(length) < sizeof line) {
            const double left = seconds / static_cast<double>(done) * static_cast<double>(total - done);
            std::snprintf(line + length, sizeof line - static_cast<std::size_t>(length), "  %s left",
                          timeLeftText(left).c_str());
        }
        if (onBoard()) return drawRow(line);
        std::fprintf(shared_->out, "\r\033[K%s", line);
        std::fflush(shared_->out);
        shared_->lineOpen = true;
        if (last) endLineLocked();
        return;
    }
    // On a pipe: a line at every quarter.
    if (total > 0 && (last || done % std::max<std::size_t>(1, total / 4) == 0))
        writeLine(text + " " + std::to_string(done) + "/" + std::to_string(total) + " (" + std::to_string(percent) +
                  "%)");
}

void Output::result(const std::string& text, const JsonLine& json) {
    std::lock_guard lock(shared_->mutex);
    closeStepLocked();
    if (!shared_->mode.json) {
        if (text.empty()) return;
        if (onBoard()) return drawRow(text);
        writeLine(text);
    } else if (json.event() == "result" && !view_) {
        shared_->outcome.append(json);
    } else {
        emitJson(withPort(json));
    }
}

void Output::humanResult(const std::string& text) {
    if (!json()) result(text, JsonLine("result"));
}

void Output::note(const std::string& text) {
    std::lock_guard lock(shared_->mutex);
    if (shared_->mode.json || shared_->mode.quiet) return;
    if (onBoard()) return drawRow(text);
    writeLine(text);
}

void Output::failure(const Failure& failure, const JsonLine& fields) {
    JsonLine json("error");
    json.add("operation", stepId(failure.step));
    if (failure.page) json.add("page", *failure.page);
    json.add("reason", failure.reason).append(fields);
    tell(failureText(failure), json);
}

void Output::detail(const std::string& text) {
    std::lock_guard lock(shared_->mutex);
    if (verbose()) writeLine(text);
}

void Output::warning(const std::string& text, const JsonLine& json) { tell(text, json); }

void Output::tell(const std::string& text, const JsonLine& json) {
    std::lock_guard lock(shared_->mutex);
    if (json.event() == "error") closeStepLocked();
    endLineLocked();
    if (shared_->mode.json) {
        JsonLine object = withPort(json);
        object.add("text", text);
        if (object.event() == "error" && !shared_->failed) {
            shared_->failed = true;
            shared_->firstFailure = object;
        }
        emitJson(object);
    }
    const std::string line = view_ && !port_.empty() ? port_ + ": " + text : text;
    if (view_ && inPlace()) {
        // Standard error may be the same terminal: the board's line shows
        // the failure now, the whole text follows the board.
        if (onBoard()) drawRow("FAILED: " + text.substr(0, text.find('\n')));
        shared_->heldFailures.push_back(line);
        return;
    }
    std::fprintf(shared_->err, "padflash-cli: %s\n", line.c_str());
    std::fflush(shared_->err);
}

void Output::finish(int exitCode) {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->mode.json || shared_->finished) return;
    shared_->finished = true;
    JsonLine result("result");
    result.add("ok", exitCode == 0).add("exit_code", exitCode);
    result.append(withPort(shared_->outcome));
    // A failed run says what failed, as its first error did.
    if (exitCode != 0 && shared_->failed) result.append(shared_->firstFailure);
    result.add("ok", exitCode == 0).add("exit_code", exitCode).add("t", elapsed());
    emitJson(result);
}

} // namespace padflash::cli
