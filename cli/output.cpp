/*
 * Implements Output as a front over one sink shared by the root object and every per-pad view made
 * from it. The Shared block holds the sink, the program's start time and one mutex. Each call
 * locks that mutex and hands the sink this object's own View, so the threads of a gang run never
 * write at the same time. Each Output also tracks its own open step: step() closes the previous
 * one and reports how long it took, and results and errors close it too.
 */
#include "output.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <string_view>

#include "output_sinks.h"

namespace padflash::cli {

// If both streams are terminals and TERM is unset (null), the result is true; TERM=dumb or a
// redirected stream makes it false.
bool drawsInPlace(bool outIsTerminal, bool errIsTerminal, const char* term) {
    return outIsTerminal && errIsTerminal && !(term && std::string_view(term) == "dumb");
}

std::string seconds(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f s", value);
    return text;
}

std::string timeLeftText(double left) {
    // Negative times count as 0 and fractions round up: 59.2 becomes 60, giving "1 min 0 s", while
    // 12.0 stays "12 s".
    const long long whole = static_cast<long long>(std::ceil(std::max(0.0, left)));
    if (whole < 60) return std::to_string(whole) + " s";
    return std::to_string(whole / 60) + " min " + std::to_string(whole % 60) + " s";
}

// The start time is taken when the root Output is made, so every view reports elapsed time against
// that same start.
struct Output::Shared {
    std::unique_ptr<Sink> sink;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::mutex mutex;
};

Output::Output(OutputMode mode, std::FILE* out, std::FILE* err) : shared_(std::make_shared<Shared>()) {
    shared_->sink = makeSink(mode, out, err);
}

// The view shares the parent's block but has its own View and open step, so each pad's step timing
// is kept apart. The sink is told about the view under the lock because other workers may already
// be writing.
Output::Output(Output& parent, std::string port) : shared_(parent.shared_) {
    view_.pad = true;
    view_.port = std::move(port);
    std::lock_guard lock(shared_->mutex);
    shared_->sink->openView(view_);
}

Output::~Output() = default;

double Output::elapsed() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - shared_->start).count();
}

void Output::setPort(const std::string& port) { view_.port = port; }

bool Output::verbose() const { return shared_->sink->verbose(); }

// When no step is open this does nothing, so a second result or error in a row does not report a
// step time twice.
void Output::closeStepLocked() {
    if (!openStep_) return;
    const Step step = *openStep_;
    openStep_.reset();
    const double taken = std::chrono::duration<double>(std::chrono::steady_clock::now() - view_.stepStart).count();
    shared_->sink->stepTook(view_, step, taken);
}

void Output::endLine() {
    std::lock_guard lock(shared_->mutex);
    shared_->sink->endLine();
}

void Output::closeBoard() {
    std::lock_guard lock(shared_->mutex);
    shared_->sink->closeBoard();
}

void Output::start(const std::string& command) {
    std::lock_guard lock(shared_->mutex);
    shared_->sink->start(command, elapsed());
}

// The previous step is closed first, so its time ends at the moment the new step starts.
void Output::step(Step step) {
    std::lock_guard lock(shared_->mutex);
    closeStepLocked();
    view_.stepStart = std::chrono::steady_clock::now();
    openStep_ = step;
    shared_->sink->step(view_, step, elapsed());
}

void Output::progress(Step step, std::size_t done, std::size_t total) {
    std::lock_guard lock(shared_->mutex);
    shared_->sink->progress(view_, step, done, total, elapsed());
}

void Output::result(const std::string& text, const JsonLine& json) {
    std::lock_guard lock(shared_->mutex);
    closeStepLocked();
    shared_->sink->result(view_, text, json);
}

void Output::humanResult(const std::string& text) {
    std::lock_guard lock(shared_->mutex);
    closeStepLocked();
    shared_->sink->humanResult(view_, text);
}

void Output::note(const std::string& text) {
    std::lock_guard lock(shared_->mutex);
    shared_->sink->note(view_, text);
}

void Output::detail(const std::string& text) {
    std::lock_guard lock(shared_->mutex);
    shared_->sink->detail(view_, text);
}

// The JSON object is built before the lock is taken. Since `fields` is appended last, its keys
// replace "operation" or "reason" if it has them.
void Output::failure(const Failure& failure, const JsonLine& fields) {
    JsonLine json("error");
    json.add("operation", stepId(failure.step));
    if (failure.page) json.add("page", *failure.page);
    json.add("reason", failure.reason).append(fields);
    std::lock_guard lock(shared_->mutex);
    tellLocked(failureText(failure), json);
}

void Output::warning(const std::string& text, const JsonLine& json) {
    std::lock_guard lock(shared_->mutex);
    tellLocked(text, json);
}

// Only error objects close the open step; a warning leaves it running, so its time keeps counting.
void Output::tellLocked(const std::string& text, const JsonLine& json) {
    if (json.event() == "error") closeStepLocked();
    shared_->sink->tell(view_, text, json);
}

void Output::finish(int exitCode) {
    std::lock_guard lock(shared_->mutex);
    shared_->sink->finish(view_, exitCode, elapsed());
}

} // namespace padflash::cli
