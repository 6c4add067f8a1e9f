#include "gang.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "exit_codes.h"
#include "padflash/console.h"
#include "padflash/device_notices.h"
#include "padflash/usb_hub_access.h"
#include "waits.h"

namespace padflash::cli {
namespace {

std::string versionOrUnknown(const std::string& version) { return version.empty() ? "?" : version; }

struct GangResult {
    std::string port;
    std::string oldVersion;
    PadOutcome outcome = PadOutcome::Failed;
    std::string version;
    std::string failure; // "write at page 17"
    double seconds = 0;
    std::set<std::string> seen; // the instances at the port when it was done
    bool ok() const { return outcome == PadOutcome::Flashed || outcome == PadOutcome::Already; }
};

// One worker of a gang run: the single-pad flash of the pad at `port`, on
// layers of its own (the library core and the HID layer take one caller at
// a time), telling through its own view of the shared output.
GangResult flashAtPort(const GangJob& job, Output& parent, const std::string& port, const std::set<std::string>& skip) {
    GangResult result;
    result.port = port;
    Output out(parent, port);
    const double start = out.elapsed();
    const auto hid = platform::createSystemHidAccess();
    const auto hub = platform::createSystemUsbHubAccess();
    if (!hid || !hub) {
        result.failure = "no HID or USB access";
        out.failure(Failure{.step = Step::Find, .reason = result.failure, .sentence = result.failure});
        return result;
    }
    PadSession session(job.session, out, *hid, *hub, job.waits, port);
    if (!job.waits.watchesDevices()) {
        result.failure = "no device-change notices";
        out.failure(Failure{
            .step = Step::Notices, .reason = result.failure, .sentence = "cannot watch the system's device changes"});
        return result;
    }
    const auto pad = session.findPad(skip);
    PadResult flashed;
    if (!pad) {
        session.reportNoPad("the pad at port " + port + " is gone");
    } else {
        flashed = flashPad(session, job.flash, *pad, job.file);
        result.oldVersion = pad->mode == core::PadMode::Isp ? "-" : versionOrUnknown(pad->version);
    }
    result.outcome = flashed.outcome;
    result.version = flashed.version;
    result.failure = result.outcome == PadOutcome::Refused ? std::string("version guard") : session.failureSummary();
    result.seconds = out.elapsed() - start;
    result.seen = session.presentInstances();
    const std::string text = outcomeText(result.outcome, versionOrUnknown(result.version), job.flash.verify,
                                         result.failure);
    JsonLine json = outcomeJson(JsonLine("pad_result"), flashed);
    if (!result.ok()) json.add("failure", result.failure);
    out.result(text + ", " + seconds(result.seconds), json.add("seconds", result.seconds));
    return result;
}

// The closing table of a gang run and its exit status.
int gangSummary(Output& out, const std::vector<GangResult>& results) {
    out.closeBoard();
    OutcomeTally tally;
    out.humanResult("port      old -> new      result                          seconds");
    for (const auto& r : results) {
        tally.add(r.outcome);
        char line[256];
        const std::string versions = r.oldVersion + " -> " + (r.ok() ? versionOrUnknown(r.version) : "-");
        const std::string outcome = outcomeCell(r.outcome, r.failure);
        std::snprintf(line, sizeof line, "%-9s %-15s %-31s %7.2f", r.port.c_str(), versions.c_str(), outcome.c_str(),
                      r.seconds);
        out.humanResult(line); // in the JSON stream each pad told its own pad_result
    }
    out.result(tally.sentence("the file's version"), tally.json());
    return tally.exitCode(true);
}

} // namespace

int runFlashAll(const GangJob& job, PadSession& session, std::optional<milliseconds> wait) {
    Output& out = session.out();
    core::PadList list;
    const auto found = session.waitForPads(list, wait, [&] { out.step(Step::WaitPad); });
    if (found != WaitOutcome::Found) {
        session.reportNoPad(found == WaitOutcome::Interrupted ? "interrupted before a pad was found" : "no pad found");
        return found == WaitOutcome::Interrupted ? ExitInterrupted : ExitDeviceFailure;
    }
    std::vector<std::string> ports;
    for (const auto& pad : list.pads) {
        if (pad.port.empty()) {
            out.failure(Failure{.step = Step::Find,
                                .reason = "no USB ports",
                                .sentence = "this system does not tell the pads' USB ports, so --all cannot keep them "
                                            "apart"});
            return ExitDeviceFailure;
        }
        if (std::find(ports.begin(), ports.end(), pad.port) == ports.end()) ports.push_back(pad.port);
    }
    std::sort(ports.begin(), ports.end());
    out.endLine();

    std::vector<GangResult> results(ports.size());
    {
        std::vector<std::jthread> workers;
        for (std::size_t i = 0; i < ports.size(); ++i)
            workers.emplace_back([&, i] { results[i] = flashAtPort(job, out, ports[i], {}); });
    }
    return gangSummary(out, results);
}

int runFlashLoopAll(const GangJob& job, PadSession& session, platform::HidAccess& hid) {
    Output& out = session.out();
    out.note("flashing every pad as it is plugged in; Ctrl-C ends after the pads in progress");
    struct Worker {
        std::atomic<bool> done{false};
        GangResult result;
        std::jthread thread;
    };
    platform::Wakeup wakeup;
    const auto notices = platform::createHidChangeNotices();
    if (!notices) return session.fail(Step::Notices, "cannot watch the system's device changes"), ExitDeviceFailure;
    std::map<std::string, std::unique_ptr<Worker>> busy; // by port
    std::set<std::string> handled;                       // instances that had their turn
    std::vector<GangResult> results;
    const auto reap = [&] {
        for (auto it = busy.begin(); it != busy.end();) {
            if (!it->second->done) {
                ++it;
                continue;
            }
            if (it->second->thread.joinable()) it->second->thread.join();
            // Whatever was at that port when its worker was done has had its turn.
            handled.merge(it->second->result.seen);
            results.push_back(std::move(it->second->result));
            it = busy.erase(it);
        }
    };
    for (;;) {
        reap();
        if (job.waits.interrupted()) break;
        for (const auto& pad : core::listPadsUnopened(hid, job.session.appVid)) {
            if (busy.contains(pad.port) || handled.contains(pad.instanceId)) continue;
            auto worker = std::make_unique<Worker>();
            Worker* w = worker.get();
            const std::string port = pad.port;
            const std::set<std::string> skip = handled;
            w->thread = std::jthread([&job, &out, &wakeup, w, port, skip] {
                w->result = flashAtPort(job, out, port, skip);
                w->done = true;
                wakeup.wake();
            });
            busy.emplace(port, std::move(worker));
        }
        const std::array<int, 3> descriptors{notices->descriptor(), platform::Interrupts::install().descriptor(),
                                             wakeup.descriptor()};
        const platform::WaitResult waited = platform::waitReadable(descriptors, std::nullopt);
        // A wait that cannot be made is no reason to stop: the workers still
        // end and are reaped; only not at once, nor by spinning.
        if (waited.failed) std::this_thread::sleep_for(NoticeFallbackPeriod);
        if (waited.ready == 0u) notices->drain();
        if (waited.ready == 2u) wakeup.drain();
    }
    // Ctrl-C: each pad in progress finishes its write (or stops at a page
    // boundary on a second Ctrl-C) and is told as it ends.
    for (auto& [port, worker] : busy) worker->thread.join();
    reap();
    return gangSummary(out, results);
}

} // namespace padflash::cli
