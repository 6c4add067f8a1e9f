/*
 * Finds a pad, takes its loader, brings it back from ISP mode and tells each failure, all through
 * one PadSession whose kept port (port_) narrows every listing, open and probe. findPad records
 * the devices it could not open in lastUnopened_, and reportNoPad reads them, so a lookup comes
 * before its report. Every failure passes through fail, which stores the short summary and the
 * longer reason that failureSummary() and failureReason() return later. takeLoader leaves the
 * loader's device open. exitAndWait uses that open device, then closes it once the exit command is
 * taken, and waits for the pad to reappear under a new instance ID.
 */
#include "pad_session.h"

#include <algorithm>
#include <cstdio>

#include "advice.h"
#include "backup.h"
#include "firmware_file.h"

namespace padflash::cli {

// Four bytes hold two digits and the terminator; "%02X" pads to two upper-case digits, so 10 gives
// "0A" and 255 gives "FF".
std::string hex2(std::uint8_t value) {
    char text[4];
    std::snprintf(text, sizeof text, "%02X", unsigned{value});
    return text;
}

// An absent value stays absent. Otherwise the value is rounded to the nearest millisecond by
// adding half and truncating: 1.2345 s becomes 1234.5 + 0.5, truncated to 1235 ms.
std::optional<milliseconds> toMilliseconds(std::optional<double> secondsValue) {
    if (!secondsValue) return std::nullopt;
    return milliseconds(static_cast<long long>(*secondsValue * 1000.0 + 0.5));
}

// The port is added only when one is known and printPort is set, and the vendor only when it
// differs from the default. With default settings and no port, the command reads "padflash-cli
// exit-isp".
std::string printedCommand(const SessionSettings& settings, const std::string& command, const std::string& port) {
    std::string text = shellQuoted(settings.program) + " " + command;
    if (!port.empty() && settings.printPort) text += " --port " + shellQuoted(port);
    if (settings.appVid != core::DefaultAppVendor) text += " --app-vid " + checksumHex(settings.appVid);
    return text;
}

// An unknown port or firmware version shows as "?". The serial is appended only when the pad
// reported one.
std::string padDescription(const core::PadEntry& pad) {
    std::string text = pad.path + " at USB port " + (pad.port.empty() ? std::string("?") : pad.port) + ", ";
    if (pad.mode == core::PadMode::Isp) text += "ISP mode";
    else text += "application mode, firmware " + (pad.version.empty() ? std::string("?") : pad.version);
    if (!pad.serial.empty()) text += ", serial " + pad.serial;
    return text;
}

// Prints nothing without --verbose. Otherwise it names every ISP-mode pad listed at the session's
// port, or at any port when none is kept.
void PadSession::tellIspNode() {
    if (!out_.verbose()) return;
    for (const auto& pad : pads().pads)
        if (pad.mode == core::PadMode::Isp && (!port_ || pad.port == *port_)) out_.detail("loader: " + padDescription(pad));
}

// The first pad not skipped is taken, and it is replaced only by the first ISP-mode pad found
// after it. So [app A, ISP B, ISP C] gives B, and [app A, app B] gives A. An empty or fully
// skipped list gives nullopt.
std::optional<core::PadEntry> PadSession::findPad(const std::set<std::string>& skip) {
    const auto list = pads();
    std::optional<core::PadEntry> pick;
    for (const auto& pad : list.pads) {
        if (skip.contains(pad.instanceId)) continue;
        if (!pick || (pad.mode == core::PadMode::Isp && pick->mode != core::PadMode::Isp)) pick = pad;
    }
    lastUnopened_ = list.unopened;
    return pick;
}

// Each device that could not be opened gets its own line, with udev advice when permission was
// denied. The whole text becomes the sentence and `what` alone the reason, so failureSummary()
// returns just `what`.
void PadSession::reportNoPad(const std::string& what) {
    std::string text = what;
    for (const auto& device : lastUnopened_) {
        text += "\n  " + core::unopenedText(device);
        if (device.permissionDenied) text += "; " + udevAdvice();
    }
    fail(Failure{.step = Step::Find, .reason = what, .sentence = text});
}

bool PadSession::failIsp(const isp::LoaderError& error, const std::string& advice) {
    return fail(Failure{stepOf(error.operation), error.reason, error.page, advice});
}

// With no sentence, the reason is the summary plus the failure's reason, for example "write at
// page 17: EPIPE (Broken pipe)"; with a sentence, it is the reason alone. It always returns false,
// so callers can return fail(...) directly.
bool PadSession::fail(const Failure& failure, const JsonLine& fields) {
    failure_ = cli::failureSummary(failure);
    failureReason_ = failure.sentence.empty() ? failure_ + ": " + failure.reason : failure.reason;
    out_.failure(failure, fields);
    return false;
}

// `entered` is cleared first, so every failure path before the probe reports that this call did
// not switch the pad.
PadSession::Taken PadSession::takeLoader(const core::PadEntry& pad, bool& entered) {
    entered = false;
    // From here on nothing but this pad's port is touched, where the
    // system tells ports.
    if (!port_ && !pad.port.empty()) keepToPort(pad.port);
    out_.detail("pad: " + padDescription(pad));
    // A pad already in ISP mode is opened without probe or wait. A busy device gets advice about
    // another program holding it, and any other failure gets none.
    if (pad.mode == core::PadMode::Isp) {
        if (openIsp()) return Taken::Ok;
        failIsp(isp_.lastError().busy ? "another program holds the pad's ISP device" : std::string());
        return Taken::Failed;
    }
    out_.step(Step::EnterIsp);
    probe();
    entered = true;
    bool held = false;
    // The lambda also returns true when the device is held by another program. That ends the wait
    // early, so a held loader is reported at once rather than after the whole mode timeout.
    const auto loaderOpen = [&] {
        if (openIsp()) return true;
        held = isp_.lastError().busy;
        return held;
    };
    // The start time is kept so an interrupt waits only for what is left of the timeout.
    const double start = out_.elapsed();
    const auto outcome = waitUntil(loaderOpen, toMilliseconds(settings_.modeTimeoutSeconds));
    if (outcome == WaitOutcome::Interrupted) {
        interruptedEntering(pad, start, loaderOpen, held);
        return Taken::Interrupted;
    }
    // A held device is checked before the timeout, because the lambda ended the wait successfully
    // when it found the device held.
    if (held) {
        failIsp("another program holds the pad's ISP device; close it (the padflash window?) and try again");
        return Taken::Failed;
    }
    if (outcome == WaitOutcome::TimedOut) {
        fail(Step::EnterIsp, "the pad did not come up in ISP mode within " + seconds(settings_.modeTimeoutSeconds) +
                                 "; it may still switch to ISP mode: then " + printed("exit-isp", pad.port) +
                                 " brings it back to its firmware" + timeoutAdvice());
        return Taken::Failed;
    }
    tellIspNode();
    return Taken::Ok;
}

// Called after the probe was sent, when the first Ctrl-C arrived during the wait.
void PadSession::interruptedEntering(const core::PadEntry& pad, double start, const std::function<bool()>& loaderOpen,
                                     bool& held) {
    // The probe was sent: the pad is on its way into ISP mode, and left there
    // it would wait in its loader. So the loader is awaited for the rest of
    // the mode timeout and sent back to the firmware; a second Ctrl-C stops.
    const std::string exitIsp = printed("exit-isp", pad.port);
    // The remaining time is clamped at zero. A 31 s timeout interrupted 12 s after the start
    // leaves 19 s.
    const double left = std::max(0.0, settings_.modeTimeoutSeconds - (out_.elapsed() - start));
    out_.warning("interrupted while the pad enters ISP mode: waiting up to " + seconds(left) +
                     " for it to send it back to its firmware; Ctrl-C again stops at once",
                 JsonLine("interrupt").add("held", true));
    // Only the first Ctrl-C is held: a second one, however soon, stops.
    const auto outcome = waits_.until(loaderOpen, toMilliseconds(left), {}, 1);
    if (outcome == WaitOutcome::Interrupted) {
        fail(Step::EnterIsp, "stopped by the second interrupt; the pad's flash is untouched; it may still come up "
                             "in ISP mode: then " + exitIsp + " brings it back to its firmware");
        return;
    }
    if (outcome == WaitOutcome::TimedOut) {
        fail(Step::EnterIsp, "interrupted; the pad's flash is untouched; it did not come up in ISP mode within " +
                                 seconds(settings_.modeTimeoutSeconds) + "; if it does later, " + exitIsp +
                                 " brings it back to its firmware");
        return;
    }
    if (held) {
        failIsp("interrupted; the pad is in ISP mode, but another program holds its ISP device; its flash is "
                "untouched; " + exitIsp + " brings it back to its firmware once that program lets go");
        return;
    }
    tellIspNode();
    // Whether the pad went away is checked only when the exit command failed. The device is closed
    // in every case before the outcome is told.
    const bool sentBack = isp_.exit();
    const bool gone = !sentBack && padWentAway(isp_.lastError());
    isp_.close();
    if (sentBack)
        fail(Step::EnterIsp, "interrupted; the pad came up in ISP mode and was sent back to its firmware; its flash "
                             "is untouched");
    else if (gone)
        fail(Step::EnterIsp, "interrupted; the pad came up in ISP mode and went away (unplugged or reset); its "
                             "flash is untouched");
    else
        failIsp("interrupted; the pad is in ISP mode and did not take the exit command; its flash is untouched; " +
                exitIsp + " brings it back to its firmware");
}

// Each poll clears `several` and scans the listing for an instance ID not in `before`. With a
// known port, a new pad is taken. Without one, a new pad is taken only when it is the only pad
// listed at all; otherwise `several` is set and the wait goes on.
PadSession::Return PadSession::waitForReturn(const std::set<std::string>& before, const std::string& port) {
    Return back;
    back.outcome = waitUntil(
        [&] {
            const auto list = pads();
            back.several = false;
            for (const auto& candidate : list.pads) {
                if (before.contains(candidate.instanceId)) continue;
                if (!port.empty() || list.pads.size() == 1) back.pad = candidate;
                else back.several = true;
            }
            return back.pad.has_value();
        },
        toMilliseconds(settings_.modeTimeoutSeconds));
    return back;
}

// The instances present are captured before the exit command, so the returning pad, which shows up
// under a new instance ID, can be told apart from pads already there.
PadSession::Back PadSession::exitAndWait(const std::string& port, const std::string& advice, bool ispIsAnEnd,
                                         const std::string& exitAdvice) {
    Back result;
    const std::set<std::string> before = presentInstances();
    out_.step(Step::ExitIsp);
    // A pad that went away gets `advice`, since exit-isp cannot reach it, and so does any failure
    // when no exitAdvice was given. The comma returns the default result, with ok false.
    if (!isp_.exit()) {
        // A pad that went away is not in ISP mode for exit-isp to reach.
        return failIsp(padWentAway(isp_.lastError()) || exitAdvice.empty() ? advice : exitAdvice), result;
    }
    isp_.close();

    out_.step(Step::WaitReturn);
    const Return back = waitForReturn(before, port);
    const std::string where = port.empty() ? std::string() : " at USB port " + port;
    const auto failBack = [&](const std::string& reason) {
        fail(Step::WaitReturn, reason + (advice.empty() ? std::string() : "; " + advice));
        return result;
    };
    if (back.outcome == WaitOutcome::Interrupted) {
        result.interrupted = true;
        return failBack("interrupted; the pad was told to leave ISP mode but was not seen back");
    }
    if (back.outcome == WaitOutcome::TimedOut) {
        std::string reason = "the pad did not come back" + where + " within " + seconds(settings_.modeTimeoutSeconds);
        if (back.several) reason += "; several pads are present and their ports cannot be told apart";
        return failBack(reason);
    }
    out_.detail("back: " + padDescription(*back.pad));
    result.inIsp = back.pad->mode == core::PadMode::Isp;
    result.node = back.pad->path;
    // With ispIsAnEnd, a pad back in ISP mode counts as success and carries no version.
    if (result.inIsp && ispIsAnEnd) {
        result.ok = true;
        return result;
    }
    if (result.inIsp)
        return failBack("the pad came back" + where + " in ISP mode: its loader found no valid firmware to start");
    result.ok = true;
    result.version = back.pad->version;
    result.node = back.pad->path;
    return result;
}

// A refusal found by ispRefusal takes the place of the generic advice. Both texts begin with "; "
// so they can be appended directly.
std::string PadSession::timeoutAdvice() {
    if (std::string refusal = ispRefusal(); !refusal.empty()) return refusal;
    return "; unplug and replug it and try again, give it longer with --mode-timeout, or check with "
           "padflash-cli list that it is a pad this flasher knows";
}

// Unopened devices with the loader's identity are checked first. The first match, unopened or
// opened, decides the text.
std::string PadSession::ispRefusal() {
    const core::PadList list = pads();
    for (const auto& device : list.unopened) {
        if (!core::isIspIdentity(device.vendor, device.product)) continue;
        std::string text = "; it is present, but " + core::unopenedText(device);
        if (device.permissionDenied) text += "; " + udevAdvice();
        return text;
    }
    for (const auto& pad : list.pads) {
        if (pad.mode != core::PadMode::Isp) continue;
        // Opened by the listing, so the lookup refused it: another
        // program holds it, or it is not the loader it claims to be.
        std::string reason = "it does not answer as the loader (report descriptor or string 1)";
        // If the device opens but cannot be locked exclusively, the lock's reason replaces the
        // default one. If it does not open at all, the default reason is kept.
        const platform::NativeHandle device = hid_.open(pad.path);
        if (device != platform::InvalidHandle) {
            std::string held;
            if (!hid_.lockExclusive(device, held)) reason = held;
            hid_.close(device);
        }
        return "; it is present at " + pad.path + " but was refused: " + reason;
    }
    return {};
}

// The page is the address divided by the page size, and the address is printed through a 16-bit
// cast. The differing bytes go into the detail for people and into the JSON fields as separate
// values.
bool PadSession::failMismatch(const isp::FlashMismatch& mismatch, const std::string& advice, const std::string& lead) {
    const std::size_t page = mismatch.address / isp::PageSize;
    const std::string address = "0x" + checksumHex(static_cast<std::uint16_t>(mismatch.address));
    const std::string differs = "the flash differs at " + address;
    return fail(
        Failure{.step = Step::Verify,
                .reason = differs,
                .page = page,
                .advice = advice,
                .lead = lead,
                .detail = differs + " (file " + hex2(mismatch.expected) + ", pad " + hex2(mismatch.actual) + ")"},
        JsonLine("error")
            .add("address", address)
            .add("expected", hex2(mismatch.expected))
            .add("actual", hex2(mismatch.actual)));
}

} // namespace padflash::cli
