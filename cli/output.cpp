#include "output.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "padflash_version.h"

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

JsonLine::JsonLine(std::string event) : event_(std::move(event)) {}

JsonLine& JsonLine::set(const std::string& key, std::string encoded) {
    for (auto& field : fields_) {
        if (field.first == key) {
            field.second = std::move(encoded);
            return *this;
        }
    }
    fields_.emplace_back(key, std::move(encoded));
    return *this;
}

JsonLine& JsonLine::add(const std::string& key, const std::string& value) { return set(key, jsonQuoted(value)); }

JsonLine& JsonLine::add(const std::string& key, long long value) { return set(key, std::to_string(value)); }

JsonLine& JsonLine::add(const std::string& key, double value) {
    char number[32];
    std::snprintf(number, sizeof number, "%.3f", std::isfinite(value) ? value : 0.0);
    return set(key, number);
}

JsonLine& JsonLine::add(const std::string& key, bool value) { return set(key, value ? "true" : "false"); }

JsonLine& JsonLine::addNull(const std::string& key) { return set(key, "null"); }

JsonLine& JsonLine::append(const JsonLine& other) {
    for (const auto& field : other.fields_) set(field.first, field.second);
    return *this;
}

std::optional<std::string> JsonLine::plainString(const std::string& key) const {
    for (const auto& [name, value] : fields_) {
        if (name != key) continue;
        if (value.size() < 2 || value.front() != '"' || value.find('\\') != std::string::npos) return std::nullopt;
        return value.substr(1, value.size() - 2);
    }
    return std::nullopt;
}

std::string JsonLine::text() const {
    std::string text = "{\"event\":" + jsonQuoted(event_);
    for (const auto& [key, value] : fields_) text += "," + jsonQuoted(key) + ":" + value;
    return text + "}";
}

namespace {

// Every step the command line has. A new step gets a row here (its
// identifier in snake_case, and its sentence) and is listed in
// docs/json-events.md. `alias` is the library core's name for it.
struct StepRow {
    const char* id;
    const char* text;
    const char* alias;
};
constexpr StepRow Steps[] = {
    {"wait_pad", "wait for a pad", nullptr},
    {"wait_next_pad", "wait for the next pad", nullptr},
    {"enter_isp", "enter ISP mode", nullptr},
    {"erase", "erase", nullptr},
    {"write", "write", nullptr},
    {"verify", "verify", nullptr},
    {"read", "read", nullptr},
    {"exit_isp", "exit ISP mode", "exit"},
    {"wait_return", "wait for the pad", nullptr},
    {"find_isp", "find the pad in ISP mode", "lookup"},
};

std::string snakeCase(const std::string& name) {
    std::string id;
    for (const char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (std::isalnum(u)) {
            id += static_cast<char>(std::tolower(u));
        } else if (!id.empty() && id.back() != '_') {
            id += '_';
        }
    }
    while (!id.empty() && id.back() == '_') id.pop_back();
    return id;
}

} // namespace

StepName stepName(const std::string& name) {
    for (const auto& row : Steps)
        if (name == row.id || name == row.text || (row.alias && name == row.alias)) return {row.id, row.text};
    return {snakeCase(name), name};
}

Output::Output(OutputMode mode, std::FILE* out, std::FILE* err) : mode_(mode), out_(out), err_(err) {}

double Output::elapsed() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

void Output::writeLine(const std::string& line) {
    endLine();
    std::fprintf(out_, "%s\n", line.c_str());
    std::fflush(out_);
}

// The first object of the stream carries the schema, whatever its event.
void Output::emitJson(JsonLine json) {
    if (!started_) {
        started_ = true;
        JsonLine first(json.event());
        first.add("schema", JsonSchema).append(json);
        json = std::move(first);
    }
    writeLine(json.text());
}

void Output::endLine() {
    if (!lineOpen_) return;
    std::fputc('\n', out_);
    std::fflush(out_);
    lineOpen_ = false;
}

void Output::start(const std::string& command) {
    if (!mode_.json || started_) return;
    emitJson(JsonLine("start").add("program", "padflash-cli").add("version", PADFLASH_VERSION).add("command", command));
}

void Output::step(const std::string& name) {
    stepStart_ = std::chrono::steady_clock::now();
    const StepName step = stepName(name);
    if (mode_.json) {
        if (!mode_.quiet) emitJson(JsonLine("step").add("step", step.id).add("text", step.text).add("t", elapsed()));
        return;
    }
    if (mode_.quiet) return;
    if (mode_.terminal) {
        endLine();
        std::fprintf(out_, "\r\033[K%s ...", step.text.c_str());
        std::fflush(out_);
        lineOpen_ = true;
    } else {
        writeLine(step.text + " ...");
    }
}

void Output::progress(const std::string& step, std::size_t done, std::size_t total) {
    if (mode_.quiet) return;
    const StepName name = stepName(step);
    if (mode_.json) {
        emitJson(JsonLine("progress").add("step", name.id).add("page", done).add("pages", total).add("t", elapsed()));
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
        std::fprintf(out_, "\r\033[K%s %zu/%zu  %.1f KiB/s", name.text.c_str(), done, total, rate);
        std::fflush(out_);
        lineOpen_ = true;
        if (last) endLine();
        return;
    }
    // On a pipe: a line at every quarter.
    if (total > 0 && (last || done % std::max<std::size_t>(1, total / 4) == 0))
        writeLine(name.text + " " + std::to_string(done) + "/" + std::to_string(total));
}

void Output::result(const std::string& text, const JsonLine& json) {
    if (!mode_.json) {
        if (!text.empty()) writeLine(text);
    } else if (json.event() == "result") {
        outcome_.append(json);
    } else {
        emitJson(json);
    }
}

void Output::note(const std::string& text) {
    if (mode_.json || mode_.quiet) return;
    writeLine(text);
}

void Output::failure(const std::string& text, const JsonLine& json) {
    endLine();
    if (mode_.json) {
        JsonLine object = json;
        // What failed is named by its step's identifier, as in "step" objects.
        if (const auto operation = object.plainString("operation")) object.add("operation", stepName(*operation).id);
        object.add("text", text);
        if (object.event() == "error" && !failed_) {
            failed_ = true;
            firstFailure_ = object;
        }
        emitJson(object);
    }
    std::fprintf(err_, "padflash-cli: %s\n", text.c_str());
    std::fflush(err_);
}

void Output::finish(int exitCode) {
    if (!mode_.json || finished_) return;
    finished_ = true;
    JsonLine result("result");
    result.add("ok", exitCode == 0).add("exit_code", exitCode);
    result.append(outcome_);
    // A failed run says what failed, as its first error did.
    if (exitCode != 0 && failed_) result.append(firstFailure_);
    result.add("ok", exitCode == 0).add("exit_code", exitCode).add("t", elapsed());
    emitJson(result);
}

} // namespace padflash::cli
