#pragma once
// How a pad's flash ended, told in one place: its name in the bench record,
// its exit status, its line in a run of many pads, its JSON, and the tally
// and closing sentence of such a run (--all, --loop).

#include <string>

#include "output.h"

namespace padflash::cli {

// How one pad's flash ended.
enum class PadOutcome { Flashed, Already, Refused, Failed, Interrupted };

struct PadResult {
    PadOutcome outcome = PadOutcome::Failed;
    std::string oldVersion; // empty: the pad started in ISP mode
    std::string version;
    std::string node;   // the pad's hidraw node, back in application mode when flashed
    std::string backup; // the backup's path; empty when none was taken
    bool inIsp = false; // flashed with a raw image that its loader does not start
    bool erased = false; // the erase was begun: a failure printed the backup's write-back
    bool ok() const { return outcome == PadOutcome::Flashed || outcome == PadOutcome::Already; }
};

// "flashed", "already", "refused", "failed", "stopped".
const char* outcomeName(PadOutcome outcome);

int exitCodeOf(PadOutcome outcome);

// A pad's line in a run of many: "ok, firmware 1.06", "FAILED at write at
// page 17" (only "FAILED" with no `failure`).
std::string outcomeText(PadOutcome outcome, const std::string& version, bool verified, const std::string& failure);

// The success of one pad's flash, as it was checked.
std::string flashedText(const PadResult& result, bool verified, bool raw, const std::string& file);

// A pad's column in the closing table of a run of many: "ok", "already",
// "FAILED write at page 17", "STOPPED write at page 101".
std::string outcomeCell(PadOutcome outcome, const std::string& failure);

// The result of a command that flashed one pad, told: a flashed pad's
// sentence with the `seconds` it took, and its JSON (a failure was told as
// it happened). Returns the exit status.
int tellResult(Output& out, const PadResult& result, bool verified, bool raw, const std::string& file,
               double seconds);

// A flashed pad in the JSON stream: its node, and its versions before and
// after (null where there is none: a pad that started in ISP mode, a failure).
JsonLine& padJson(JsonLine& json, const PadResult& result);
JsonLine padJson(JsonLine&& json, const PadResult& result);

// A pad's end in a run of many: `json` ("pad_result" with what leads it)
// with "ok", the pad and "already".
JsonLine outcomeJson(JsonLine json, const PadResult& result);

// The pads of a run of many, counted.
struct OutcomeTally {
    int pads = 0, flashed = 0, already = 0, failed = 0;
    bool interrupted = false;

    void add(PadOutcome outcome);
    // "3 pads: 2 flashed, 1 already on 1.06, 0 failed": `alreadyOn` names
    // what the already done pads run.
    std::string sentence(const std::string& alreadyOn) const;
    JsonLine json() const;
    // A run that found no pad failed when `noneFails`.
    int exitCode(bool noneFails) const;
};

} // namespace padflash::cli
