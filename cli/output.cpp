#include "output.h"

#include <cmath>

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

Output::Output(OutputMode mode, std::FILE* out, std::FILE* err) : mode_(mode), out_(out), err_(err) {}

double Output::elapsed() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

void Output::emit(const std::string& line) {
    endLine();
    std::fprintf(out_, "%s\n", line.c_str());
    std::fflush(out_);
}

void Output::endLine() {
    if (!lineOpen_) return;
    std::fputc('\n', out_);
    std::fflush(out_);
    lineOpen_ = false;
}

void Output::step(const std::string& name) {
    stepStart_ = std::chrono::steady_clock::now();
    if (mode_.json) {
        if (!mode_.quiet) emit(JsonLine("step").add("step", name).add("t", elapsed()).text());
        return;
    }
    if (mode_.quiet) return;
    if (mode_.terminal) {
        endLine();
        std::fprintf(out_, "\r\033[K%s ...", name.c_str());
        std::fflush(out_);
        lineOpen_ = true;
    } else {
        emit(name + " ...");
    }
}

void Output::progress(const std::string& step, std::size_t done, std::size_t total) {
    if (mode_.quiet) return;
    if (mode_.json) {
        emit(JsonLine("progress").add("step", step).add("page", done).add("pages", total).add("t", elapsed()).text());
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    const bool last = done == total;
    if (mode_.terminal) {
        // A terminal needs no more than about twenty redraws a second.
        if (!last && now - lastDraw_ < std::chrono::milliseconds(50)) return;
        lastDraw_ = now;
        const double seconds = std::chrono::duration<double>(now - stepStart_).count();
        const double rate = seconds > 0 ? static_cast<double>(done) * 256.0 / 1024.0 / seconds : 0.0;
        std::fprintf(out_, "\r\033[K%s %zu/%zu  %.1f KiB/s", step.c_str(), done, total, rate);
        std::fflush(out_);
        lineOpen_ = true;
        if (last) endLine();
        return;
    }
    // On a pipe: a line at every quarter.
    if (total > 0 && (last || done % std::max<std::size_t>(1, total / 4) == 0))
        emit(step + " " + std::to_string(done) + "/" + std::to_string(total));
}

void Output::result(const std::string& text, const JsonLine& json) {
    emit(mode_.json ? json.text() : text);
}

void Output::note(const std::string& text) {
    if (mode_.json || mode_.quiet) return;
    emit(text);
}

void Output::failure(const std::string& text, const JsonLine& json) {
    endLine();
    if (mode_.json) emit(json.text());
    std::fprintf(err_, "padflash-cli: %s\n", text.c_str());
    std::fflush(err_);
}

} // namespace padflash::cli
