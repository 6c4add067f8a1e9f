#pragma once
// The requests of one padflash-cli command to its pad: finding it, taking its
// loader (through ISP mode when it runs its firmware), waiting for it to come
// back, and telling each failure with its reason. It waits on what it is
// given (waits.h) and knows of the command line only its settings, so it runs
// on fakes as on the system.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "output.h"
#include "steps.h"
#include "waits.h"
#include "pad_list.h"
#include "padflash/hid_access.h"
#include "padflash/loader_session.h"
#include "padflash/usb_hub_access.h"

namespace padflash::cli {

// What a pad session knows of the command line.
struct SessionSettings {
    std::uint16_t appVid = core::DefaultAppVendor; // the pad's vendor ID in application mode
    double modeTimeoutSeconds = 31;                // a mode change of the pad, at most
    // For the commands a failure prints: how this program was started, and
    // whether they name the pad's port (several pads may be present).
    std::string program = "padflash-cli";
    bool printPort = false;
};

// A command this run prints for the user to run, up to its file: the
// program, the command, and what finds and knows the same pad again (its
// port where several pads may be present, the application vendor).
std::string printedCommand(const SessionSettings& settings, const std::string& command, const std::string& port);

// A pad for --verbose: "/dev/hidraw3 at USB port 1-1, application mode, firmware 1.05".
std::string padDescription(const core::PadEntry& pad);

// Whether the loader's last failure was the device going away (unplugged,
// or reset) rather than a refusal or a wrong answer.
inline bool padWentAway(const isp::LoaderError& error) { return error.system.kind == platform::ErrorKind::Gone; }

// "0A": two upper-case hexadecimal digits.
std::string hex2(std::uint8_t value);
std::optional<milliseconds> toMilliseconds(std::optional<double> secondsValue);

// The library core's messages (only the lookup has one of its own here).
class StderrMessages final : public isp::MessageOutput {
public:
    void show(const char* text) override { std::fprintf(stderr, "padflash-cli: %s\n", text); }
};

// Page counts from the library core, and Ctrl-C between pages. While the
// erase and the write are held, the first interrupt only is told (the write
// is finished, so the pad is never left half written by one Ctrl-C); a
// second one stops at the next page boundary.
class Progress final : public isp::IspProgress {
public:
    Progress(Output& out, Waits& waits) : out_(out), waits_(waits) {}
    void pagesDone(isp::IspOperation operation, std::size_t done, std::size_t total) override {
        if (total > 1) out_.progress(stepOf(operation), done, total);
    }
    bool stopRequested() override {
        const int count = waits_.interrupts();
        if (!held_) return count > 0;
        if (count > heldFrom_ && !told_) {
            told_ = true;
            out_.warning("interrupted: the write is finished first (under a second on a real pad), then the pad "
                         "leaves ISP mode; Ctrl-C again stops at the next page and leaves the pad in ISP mode",
                         JsonLine("interrupt").add("held", true));
        }
        return count > heldFrom_ + 1;
    }
    void hold(bool on) {
        held_ = on;
        heldFrom_ = waits_.interrupts();
        told_ = false;
    }
    // Whether an interrupt came since hold(true).
    bool heldInterrupt() const { return waits_.interrupts() > heldFrom_; }

private:
    Output& out_;
    Waits& waits_;
    bool held_ = false;
    int heldFrom_ = 0;
    bool told_ = false;
};

// The requests of one command to its pad. Once the session knows the pad's
// USB port (--port, the one pad present, a gang worker's port) it keeps to
// that port: the lookups pass over every device elsewhere before opening it,
// the probe goes to that port's device alone, and only an ISP-mode device at
// that port is taken.
class PadSession {
public:
    PadSession(SessionSettings settings, Output& out, platform::HidAccess& hid, platform::UsbHubAccess& hub,
               Waits& waits, std::optional<std::string> port = std::nullopt)
        : settings_(std::move(settings)), out_(out), hid_(hid), waits_(waits), isp_(hid, hub, &messages_),
          progress_(out, waits) {
        isp_.setProgress(&progress_);
        if (port) keepToPort(*port);
    }

    void keepToPort(const std::string& port) {
        port_ = port;
        out_.setPort(port);
    }
    // Back to every port (--loop without --port, between pads).
    void keepToAnyPort() {
        port_.reset();
        out_.setPort({});
    }
    const std::optional<std::string>& port() const { return port_; }

    core::PadList pads() { return core::listPads(hid_, settings_.appVid, port_); }

    // With --verbose: the loader's node, once it is open.
    void tellIspNode();
    // The ISP-mode device, at the session's port when it has one.
    bool openIsp() { return port_ ? isp_.openAtPort(*port_) : isp_.open(); }
    // The probe request: to the session's port alone, or through the whole tree.
    void probe() {
        if (port_) isp_.probeUsbPort(*port_);
        else isp_.probeUsbTree();
    }

    // What went wrong last, short, for a gang run's table: "write at page 17".
    const std::string& failureSummary() const { return failure_; }
    // The same with the system's reason: "write at page 17: EPIPE (Broken pipe)".
    const std::string& failureReason() const { return failureReason_; }

    // Waits until `found` says yes, the time runs out, or Ctrl-C comes
    // (see Waits::until).
    WaitOutcome waitUntil(const std::function<bool()>& found, std::optional<milliseconds> timeout,
                          const std::function<void()>& blocking = {}) {
        return waits_.until(found, timeout, blocking);
    }
    Waits& waits() { return waits_; }
    // Waits until a pad is present: how the wait ended, and the pads then.
    WaitOutcome waitForPads(core::PadList& list, std::optional<milliseconds> timeout,
                            const std::function<void()>& blocking = {}) {
        return waits_.until(
            [&] {
                list = pads();
                return !list.pads.empty();
            },
            timeout, blocking);
    }

    // A pad in either mode whose instance is not in `skip`; ISP mode first.
    std::optional<core::PadEntry> findPad(const std::set<std::string>& skip);

    std::set<std::string> presentInstances() { return core::presentInstanceIds(hid_, port_); }
    std::set<std::string> presentInstancesAnywhere() { return core::presentInstanceIds(hid_); }

    // Tells that no pad is there, with what could not be opened.
    void reportNoPad(const std::string& what);

    // Tells the library core's last failure: what, at which page, and why.
    bool failIsp(const std::string& advice = {}) { return failIsp(isp_.lastError(), advice); }
    bool failIsp(const isp::LoaderError& error, const std::string& advice);

    // Tells a failure of `step`; always false.
    bool fail(Step step, const std::string& reason) { return fail(Failure{step, reason}); }
    bool fail(const Failure& failure, const JsonLine& fields = JsonLine("error"));

    // Whether the library's last failure was an interrupt between pages.
    bool stoppedByInterrupt() { return waits_.interrupted() && isp_.lastError().page.has_value(); }

    // The outcome of taking a pad's loader.
    enum class Taken { Ok, Failed, Interrupted };

    // Opens the loader of `pad`: at once when it is in ISP mode, after the
    // probe and a wait of up to --mode-timeout when it is in application
    // mode. The device stays open; `entered` tells whether this call put
    // the pad into ISP mode. Its failures have been told.
    Taken takeLoader(const core::PadEntry& pad, bool& entered);

    // Who came back after the exit command. The session keeps to the pad's
    // port once it knows it, so only a pad there is ever looked at.
    struct Return {
        WaitOutcome outcome = WaitOutcome::TimedOut;
        std::optional<core::PadEntry> pad; // new at the pad's port (or the only pad where ports are unknown)
        bool several = false;              // ports unknown and more than one pad present
    };

    // Waits up to the mode timeout for a pad that was not among `before`, in
    // either mode; `port` is the pad's (empty where the system does not tell
    // ports).
    Return waitForReturn(const std::set<std::string>& before, const std::string& port);

    // Sends the exit command to a loader this session opened and waits for
    // the same pad to come back running its firmware (or, with `ispIsAnEnd`,
    // in ISP mode: a flash its loader does not start). Its failures have been
    // told, each with `advice` after it (`exitAdvice`, when given, after a
    // refused exit command).
    struct Back {
        bool ok = false;
        bool interrupted = false;
        bool inIsp = false;
        std::string version;
        std::string node; // the pad's hidraw node
    };
    Back exitAndWait(const std::string& port, const std::string& advice, bool ispIsAnEnd = false,
                     const std::string& exitAdvice = {});

    // What follows the mode timeout's text: why the ISP-mode device was not
    // taken where one is present, else what to try.
    std::string timeoutAdvice();

    // Why an ISP-mode device that is present was not taken, as "; ..." to
    // follow the timeout's text; empty when none is present.
    std::string ispRefusal();

    static std::string describe(const core::PadEntry& pad) {
        if (pad.mode == core::PadMode::Isp) return "in ISP mode";
        return "firmware " + (pad.version.empty() ? std::string("unknown") : pad.version);
    }

    bool failMismatch(const isp::FlashMismatch& mismatch, const std::string& advice = {}, const std::string& lead = {});

    isp::LoaderSession& isp() { return isp_; }
    Progress& progress() { return progress_; }
    Output& out() { return out_; }
    const SessionSettings& settings() const { return settings_; }
    // A command to print for this session's pad (see printedCommand).
    std::string printed(const std::string& command, const std::string& port) const {
        return printedCommand(settings_, command, port);
    }

private:
    // After a Ctrl-C while the pad enters ISP mode: waits for its loader and
    // sends it back to its firmware (a second Ctrl-C stops), and tells it.
    void interruptedEntering(const core::PadEntry& pad, double start, const std::function<bool()>& loaderOpen,
                             bool& held);

    SessionSettings settings_;
    Output& out_;
    platform::HidAccess& hid_;
    Waits& waits_;
    StderrMessages messages_;
    isp::LoaderSession isp_;
    Progress progress_;
    std::vector<core::UnopenedDevice> lastUnopened_;
    std::optional<std::string> port_;
    std::string failure_;
    std::string failureReason_;
};

// Closes the loader's device on every way out.
struct LoaderCloser {
    isp::LoaderSession& isp;
    ~LoaderCloser() { isp.close(); }
};

} // namespace padflash::cli
