/*
 * Turns the outcome of one pad's flash into the words, table cells, JSON fields and exit codes
 * that are reported, and sums outcomes over several pads. `tellResult` prints one pad's end
 * through `Output` and returns the code from `exitCodeOf`; `padJson` supplies the fields that
 * every result line shares. `OutcomeTally` is fed one outcome per pad through `add`, then
 * `sentence`, `json` and `exitCode` report the sum, with an interrupt ranking above any failure.
 */
#include "pad_outcome.h"

#include "exit_codes.h"

namespace padflash::cli {

// Interrupted is named "stopped"; a value outside the switch falls back to "failed".
const char* outcomeName(PadOutcome outcome) {
    switch (outcome) {
    case PadOutcome::Flashed: return "flashed";
    case PadOutcome::Already: return "already";
    case PadOutcome::Refused: return "refused";
    case PadOutcome::Failed: return "failed";
    case PadOutcome::Interrupted: return "stopped";
    }
    return "failed";
}

// Refused and Failed fall through to the device-failure code, as does any value the switch does
// not list.
int exitCodeOf(PadOutcome outcome) {
    switch (outcome) {
    case PadOutcome::Flashed:
    case PadOutcome::Already: return ExitOk;
    case PadOutcome::Interrupted: return ExitInterrupted;
    case PadOutcome::Refused:
    case PadOutcome::Failed: break;
    }
    return ExitDeviceFailure;
}

// `failure` names where it stopped: Failed with "verify" gives "FAILED at verify", and an empty
// one adds nothing.
std::string outcomeText(PadOutcome outcome, const std::string& version, bool verified, const std::string& failure) {
    const std::string at = failure.empty() ? std::string() : " at " + failure;
    switch (outcome) {
    case PadOutcome::Flashed: return std::string(verified ? "ok, " : "ok (not verified), ") + "firmware " + version;
    case PadOutcome::Already: return "already " + version;
    case PadOutcome::Refused: return "REFUSED, firmware " + version;
    case PadOutcome::Failed: return "FAILED" + at;
    case PadOutcome::Interrupted: return "STOPPED" + at;
    }
    return "FAILED" + at;
}

// A pad left in ISP mode is reported that way whether or not it was verified or raw; otherwise
// --no-verify wins over raw.
std::string flashedText(const PadResult& result, bool verified, bool raw, const std::string& file) {
    const std::string now = result.inIsp
                                ? "the pad stays in ISP mode: its loader starts no firmware from what " + file + " holds"
                                : "the pad now runs firmware " + result.version;
    if (!verified) return "written, not verified (--no-verify): " + now;
    if (raw) return "written back byte for byte and verified: " + now;
    return "flashed: " + now;
}

std::string outcomeCell(PadOutcome outcome, const std::string& failure) {
    switch (outcome) {
    case PadOutcome::Flashed: return "ok";
    case PadOutcome::Already: return "already";
    case PadOutcome::Interrupted: return "STOPPED " + failure;
    case PadOutcome::Refused:
    case PadOutcome::Failed: break;
    }
    return "FAILED " + failure;
}

int tellResult(Output& out, const PadResult& result, bool verified, bool raw, const std::string& file,
               double taken) {
    // Any outcome but Flashed prints no sentence, only the JSON line, since its failure or refusal
    // was reported already.
    if (result.outcome != PadOutcome::Flashed) {
        out.result("", padJson(JsonLine("result"), result));
        return exitCodeOf(result.outcome);
    }
    out.result(flashedText(result, verified, raw, file) + " (" + seconds(taken) + ")",
               padJson(JsonLine("result"), result).add("verified", verified).add("seconds", taken));
    return ExitOk;
}

JsonLine& padJson(JsonLine& json, const PadResult& result) {
    json.add("node", result.node);
    // An empty old version (a pad found in ISP mode) becomes JSON null, not "".
    if (result.oldVersion.empty()) json.addNull("old_version");
    else json.add("old_version", result.oldVersion);
    if (!result.ok() || result.version.empty()) json.addNull("new_version");
    else json.add("new_version", result.version);
    return json;
}
JsonLine padJson(JsonLine&& json, const PadResult& result) { return padJson(json, result); }

JsonLine outcomeJson(JsonLine json, const PadResult& result) {
    json.add("ok", result.ok());
    padJson(json, result);
    json.add("already", result.outcome == PadOutcome::Already);
    return json;
}

// Every outcome that is neither Flashed nor Already counts as failed, Refused and Interrupted
// included.
void OutcomeTally::add(PadOutcome outcome) {
    ++pads;
    if (outcome == PadOutcome::Flashed) ++flashed;
    else if (outcome == PadOutcome::Already) ++already;
    else ++failed;
    // Once set, `interrupted` stays set for the rest of the tally.
    if (outcome == PadOutcome::Interrupted) interrupted = true;
}

std::string OutcomeTally::sentence(const std::string& alreadyOn) const {
    std::string text = std::to_string(pads) + (pads == 1 ? " pad: " : " pads: ") + std::to_string(flashed) + " flashed, ";
    if (already > 0) text += std::to_string(already) + " already on " + alreadyOn + ", ";
    return text + std::to_string(failed) + " failed";
}

JsonLine OutcomeTally::json() const {
    return JsonLine("result").add("pads", pads).add("flashed", flashed).add("already", already).add("failed", failed);
}

// With `noneFails`, zero pads is a device failure: for example 0 pads and 0 failed gives
// ExitDeviceFailure rather than ExitOk.
int OutcomeTally::exitCode(bool noneFails) const {
    if (interrupted) return ExitInterrupted;
    return failed == 0 && (pads > 0 || !noneFails) ? ExitOk : ExitDeviceFailure;
}

} // namespace padflash::cli
