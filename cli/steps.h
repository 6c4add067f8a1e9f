#pragma once
// The steps and operations of padflash-cli, each with the identifier that the
// JSON stream carries (published in docs/json-events.md: once published, an
// identifier keeps its meaning) and the sentence for people; and a failure
// as a value, told by one formatter.

#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "padflash/loader_session.h"

namespace padflash::cli {

enum class Step {
    // Steps: announced as they begin, and what a failure names.
    WaitPad,
    WaitNextPad,
    EnterIsp,
    Backup,
    Erase,
    Write,
    Verify,
    Read,
    ExitIsp,
    WaitReturn,
    FindIsp,
    // Operations that only a failure names.
    File,
    Find,
    Lock,
    Notices,
    Select,
    Usage,
    Version,
    Flash,
};

struct StepRow {
    Step step;
    const char* id;   // "enter_isp"
    const char* text; // "enter ISP mode"
    // How a failure of it begins, where the library's word is used ("exit
    // failed: ..."); null: the sentence.
    const char* failedAs = nullptr;
};

// Every step and operation, in the order of the enum.
std::span<const StepRow> stepTable();
const StepRow& stepRow(Step step);
inline const char* stepId(Step step) { return stepRow(step).id; }
inline const char* stepText(Step step) { return stepRow(step).text; }
// "write", "exit", "wait for the pad": the step as a failure names it.
std::string failedName(Step step);

// The step of one of the library's operations (its lookup is find_isp).
Step stepOf(isp::IspOperation operation);

// What failed: the step, the page where there is one, the reason (the
// system's words or the rule that refused), and what to do about it.
struct Failure {
    Step step;
    std::string reason;
    std::optional<std::size_t> page{};
    std::string advice{};
    // Said before the head ("the write finished and verifying failed: ").
    std::string lead{};
    // What follows the head in place of the reason, when it says more (the
    // address and both bytes of a difference).
    std::string detail{};
    // A failure that is not "<step> failed": the whole sentence before the
    // advice ("flash refused: ...", "Cannot open file ...").
    std::string sentence{};
};

// "write failed at page 17: set feature report: EPIPE (Broken pipe); advice".
std::string failureText(const Failure& failure);
// "write at page 17": the step and page alone, for a table of pads.
std::string failureSummary(const Failure& failure);

} // namespace padflash::cli
