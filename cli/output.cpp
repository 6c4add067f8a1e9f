#include "output.h"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace padflash::cli {

std::string jsonQuoted(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (u < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
                out += escaped;
            } else {
                out += c;
            }
        }
    }
    return out + "\"";
}

JsonLine::JsonLine(const std::string& event) : text_("{\"event\":" + jsonQuoted(event)) {}

JsonLine& JsonLine::add(const std::string& key, const std::string& value) {
    text_ += "," + jsonQuoted(key) + ":" + jsonQuoted(value);
    return *this;
}

JsonLine& JsonLine::add(const std::string& key, long long value) {
    text_ += "," + jsonQuoted(key) + ":" + std::to_string(value);
    return *this;
}

JsonLine& JsonLine::add(const std::string& key, double value) {
    char number[32];
    std::snprintf(number, sizeof number, "%.3f", std::isfinite(value) ? value : 0.0);
    text_ += "," + jsonQuoted(key) + ":" + number;
    return *this;
}

JsonLine& JsonLine::add(const std::string& key, bool value) {
    text_ += "," + jsonQuoted(key) + ":" + (value ? "true" : "false");
    return *this;
}

struct Output::Shared {
    OutputMode mode;
    std::FILE* out;
    std::FILE* err;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::mutex mutex;
    bool lineOpen = false;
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
    const OutputMode& mode = shared_->mode;
    if (!mode.terminal || mode.json || mode.quiet) return;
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

bool Output::onBoard() const {
    const OutputMode& mode = shared_->mode;
    return view_ && mode.terminal && !mode.json && !mode.quiet;
}

void Output::drawRow(const std::string& text) {
    // Up to the pad's line, rewrite it, and back below the board.
    const std::size_t up = shared_->rows - row_;
    std::fprintf(shared_->out, "\033[%zuA\r\033[K%-8s %s\033[%zuB\r", up, port_.c_str(), text.c_str(), up);
    std::fflush(shared_->out);
}

std::string Output::withPort(const JsonLine& json) const {
    if (port_.empty()) return json.text();
    JsonLine copy = json;
    return copy.add("port", port_).text();
}

void Output::emit(const std::string& line) {
    endLineLocked();
    if (view_ && !shared_->mode.json && !port_.empty()) {
        std::fprintf(shared_->out, "%s: %s\n", port_.c_str(), line.c_str());
    } else {
        std::fprintf(shared_->out, "%s\n", line.c_str());
    }
    std::fflush(shared_->out);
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

void Output::step(const std::string& name) {
    std::lock_guard lock(shared_->mutex);
    const OutputMode& mode = shared_->mode;
    stepStart_ = std::chrono::steady_clock::now();
    if (mode.json) {
        if (!mode.quiet) emit(withPort(JsonLine("step").add("step", name).add("t", elapsed())));
        return;
    }
    if (mode.quiet) return;
    if (onBoard()) {
        drawRow(name + " ...");
    } else if (mode.terminal && !view_) {
        endLineLocked();
        std::fprintf(shared_->out, "\r\033[K%s ...", name.c_str());
        std::fflush(shared_->out);
        shared_->lineOpen = true;
    } else {
        emit(name + " ...");
    }
}

void Output::progress(const std::string& step, std::size_t done, std::size_t total) {
    std::lock_guard lock(shared_->mutex);
    const OutputMode& mode = shared_->mode;
    if (mode.quiet) return;
    if (mode.json) {
        emit(withPort(JsonLine("progress").add("step", step).add("page", done).add("pages", total).add("t", elapsed())));
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    const bool last = done == total;
    if (mode.terminal) {
        // A terminal needs no more than about twenty redraws a second.
        if (!last && now - lastDraw_ < std::chrono::milliseconds(50)) return;
        lastDraw_ = now;
        const double seconds = std::chrono::duration<double>(now - stepStart_).count();
        const double rate = seconds > 0 ? static_cast<double>(done) * 256.0 / 1024.0 / seconds : 0.0;
        char text[128];
        std::snprintf(text, sizeof text, "%s %zu/%zu  %.1f KiB/s", step.c_str(), done, total, rate);
        if (onBoard()) {
            drawRow(text);
            return;
        }
        std::fprintf(shared_->out, "\r\033[K%s", text);
        std::fflush(shared_->out);
        shared_->lineOpen = true;
        if (last) endLineLocked();
        return;
    }
    // On a pipe: a line at every quarter.
    if (total > 0 && (last || done % std::max<std::size_t>(1, total / 4) == 0))
        emit(step + " " + std::to_string(done) + "/" + std::to_string(total));
}

void Output::result(const std::string& text, const JsonLine& json) {
    std::lock_guard lock(shared_->mutex);
    if (shared_->mode.json) return emit(withPort(json));
    if (onBoard()) return drawRow(text);
    emit(text);
}

void Output::note(const std::string& text) {
    std::lock_guard lock(shared_->mutex);
    if (shared_->mode.json || shared_->mode.quiet) return;
    if (onBoard()) return drawRow(text);
    emit(text);
}

void Output::failure(const std::string& text, const JsonLine& json) {
    std::lock_guard lock(shared_->mutex);
    endLineLocked();
    if (shared_->mode.json) emit(withPort(json));
    const std::string line = view_ && !port_.empty() ? port_ + ": " + text : text;
    if (view_ && shared_->mode.terminal && !shared_->mode.json) {
        // Standard error may be the same terminal: the board's line shows
        // the failure now, the whole text follows the board.
        if (onBoard()) drawRow("FAILED: " + text.substr(0, text.find('\n')));
        shared_->heldFailures.push_back(line);
        return;
    }
    std::fprintf(shared_->err, "padflash-cli: %s\n", line.c_str());
    std::fflush(shared_->err);
}

} // namespace padflash::cli
