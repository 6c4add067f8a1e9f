/*
 * Maps each Step to its JSON identifier, its text for people and, for some steps, the word a
 * failure uses instead, and formats a Failure value into a full sentence or a short summary. Every
 * lookup scans the one constant table.
 */
#include "steps.h"

namespace padflash::cli {
namespace {

// A new step or operation gets a row here and in docs/json-events.md (a test
// holds the two against each other).
constexpr StepRow Steps[] = {
    {Step::WaitPad, "wait_pad", "wait for a pad"},
    {Step::WaitNextPad, "wait_next_pad", "wait for the next pad"},
    {Step::EnterIsp, "enter_isp", "enter ISP mode"},
    {Step::Backup, "backup", "backup"},
    {Step::Erase, "erase", "erase"},
    {Step::Write, "write", "write"},
    {Step::Verify, "verify", "verify"},
    {Step::Read, "read", "read"},
    {Step::ExitIsp, "exit_isp", "exit ISP mode", "exit"},
    {Step::WaitReturn, "wait_return", "wait for the pad"},
    {Step::FindIsp, "find_isp", "find the pad in ISP mode", "lookup"},
    {Step::File, "file", "file"},
    {Step::Find, "find", "find"},
    {Step::Lock, "lock", "lock"},
    {Step::Notices, "notices", "notices"},
    {Step::Select, "select", "select"},
    {Step::Usage, "usage", "usage"},
    {Step::Version, "version", "version"},
    {Step::Flash, "flash", "flash"},
};

} // namespace

std::span<const StepRow> stepTable() { return Steps; }

// This is a linear scan. A step with no row falls back to the first row, WaitPad.
const StepRow& stepRow(Step step) {
    for (const auto& row : Steps)
        if (row.step == step) return row;
    return Steps[0];
}

// ExitIsp gives "exit" and FindIsp gives "lookup" from their failedAs entries; Write, having none,
// gives its text "write".
std::string failedName(Step step) {
    const StepRow& row = stepRow(step);
    return row.failedAs ? row.failedAs : row.text;
}

// None maps to Flash, which is also what any operation not handled by the switch falls through to.
Step stepOf(isp::IspOperation operation) {
    switch (operation) {
    case isp::IspOperation::Lookup: return Step::FindIsp;
    case isp::IspOperation::Erase: return Step::Erase;
    case isp::IspOperation::Write: return Step::Write;
    case isp::IspOperation::Verify: return Step::Verify;
    case isp::IspOperation::Read: return Step::Read;
    case isp::IspOperation::Exit: return Step::ExitIsp;
    case isp::IspOperation::None: break;
    }
    return Step::Flash;
}

// A failure with its own sentence is summarised by its reason. Otherwise Write at page 17 gives
// "write at page 17".
std::string failureSummary(const Failure& failure) {
    if (!failure.sentence.empty()) return failure.reason;
    std::string text = failedName(failure.step);
    if (failure.page) text += " at page " + std::to_string(*failure.page);
    return text;
}

// With an empty sentence, Write at page 17 with reason "EPIPE" gives "write failed at page 17:
// EPIPE"; a non-empty detail replaces the reason. Advice follows "; " whether or not a sentence
// was given.
std::string failureText(const Failure& failure) {
    std::string text = failure.sentence;
    if (text.empty())
        text = failure.lead + failedName(failure.step) + " failed" +
               (failure.page ? " at page " + std::to_string(*failure.page) : std::string()) + ": " +
               (failure.detail.empty() ? failure.reason : failure.detail);
    if (!failure.advice.empty()) text += "; " + failure.advice;
    return text;
}

} // namespace padflash::cli
