#include "commands.h"

#include "advice.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <array>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "firmware_file.h"
#include "padflash/loader_session.h"
#include "pad_list.h"
#include "padflash/console.h"
#include "padflash/device_notices.h"
#include "padflash/hid_access.h"
#include "padflash/usb_hub_access.h"
#include "padflash/whole_file.h"
#include "run_lock.h"

namespace padflash::cli {
namespace {

using Image = std::array<std::uint8_t, FirmwareSize>;
using std::chrono::milliseconds;

std::string hex4(std::uint16_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", unsigned{value});
    return text;
}

std::string hex2(std::uint8_t value) {
    char text[4];
    std::snprintf(text, sizeof text, "%02X", unsigned{value});
    return text;
}

std::string seconds(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f s", value);
    return text;
}

std::optional<milliseconds> toMilliseconds(std::optional<double> secondsValue) {
    if (!secondsValue) return std::nullopt;
    return milliseconds(static_cast<long long>(*secondsValue * 1000.0 + 0.5));
}

// ---- The firmware file --------------------------------------------------------

struct LoadedFile {
    std::vector<std::uint8_t> bytes;
    LoadedFirmware firmware;
    Image image{};
};

// Reads and loads FILE as "Load File" does; nullopt after telling why.
std::optional<LoadedFile> loadFile(const std::string& path, Output& out) {
    auto read = readFirmwareFile(path);
    if (const auto* error = std::get_if<FirmwareFileError>(&read)) {
        const std::string text = error->reason.empty() ? error->message : error->message + ": " + error->reason;
        out.failure(text, JsonLine("error").add("operation", "file").add("file", path).add("reason", text));
        return std::nullopt;
    }
    LoadedFile file;
    file.bytes = std::move(std::get<std::vector<std::uint8_t>>(read));
    file.firmware = loadFirmware(file.bytes, file.image);
    return file;
}

// A file for the flash: exactly 64 KiB unless --force.
std::optional<LoadedFile> loadImageFile(const CliOptions& options, Output& out) {
    auto file = loadFile(options.file, out);
    // What the file is comes before how long it is: a text file is no image at any length.
    if (file && options.command == Command::Flash && !options.force) {
        if (const auto doubt = firmwareDoubt(file->bytes, file->image)) {
            const std::string text = options.file + " does not look like firmware for this pad: " + *doubt +
                                     " (--force flashes it all the same)";
            out.failure(text, JsonLine("error").add("operation", "file").add("file", options.file).add("reason", *doubt));
            return std::nullopt;
        }
    }
    if (file && file->bytes.size() != FirmwareSize && !options.force) {
        const std::string text = options.file + " is " + std::to_string(file->bytes.size()) + " bytes, not " +
                                 std::to_string(FirmwareSize) +
                                 ": the rest of the flash would be zeros (--force takes it all the same)";
        out.failure(text, JsonLine("error").add("operation", "file").add("file", options.file).add("reason", text));
        return std::nullopt;
    }
    return file;
}

// ---- The pad ------------------------------------------------------------------

// The library core's messages (only the lookup has one of its own here).
class StderrMessages final : public isp::MessageOutput {
public:
    void show(const char* text) override { std::fprintf(stderr, "padflash-cli: %s\n", text); }
};

// Page counts from the library core, and Ctrl-C between pages.
class Progress final : public isp::IspProgress {
public:
    explicit Progress(Output& out) : out_(out) {}
    void pagesDone(isp::IspOperation operation, std::size_t done, std::size_t total) override {
        if (total > 1) out_.progress(isp::operationName(operation), done, total);
    }
    bool stopRequested() override { return platform::Interrupts::install().raised(); }

private:
    Output& out_;
};

enum class WaitOutcome { Found, TimedOut, Interrupted };

constexpr milliseconds NoticeFallbackPeriod{1000};

// The requests of one command to its pad. Once the session knows the pad's
// USB port (--port, the one pad present, a gang worker's port) it keeps to
// that port: the lookups pass over every device elsewhere before opening it,
// the probe goes to that port's device alone, and only an ISP-mode device at
// that port is taken.
class PadSession {
public:
    PadSession(const CliOptions& options, Output& out, platform::HidAccess& hid, platform::UsbHubAccess& hub,
               std::optional<std::string> port = std::nullopt)
        : options_(options), out_(out), hid_(hid), isp_(hid, hub, &messages_), progress_(out) {
        isp_.setProgress(&progress_);
        if (port) keepToPort(*port);
    }

    static bool noticesAvailable() {
        const auto notices = platform::createHidChangeNotices();
        return notices && notices->descriptor() >= 0;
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

    core::PadList pads() { return core::listPads(hid_, options_.appVid, port_); }

    // The ISP-mode device, at the session's port when it has one.
    bool openIsp() { return port_ ? isp_.openAtPort(*port_) : isp_.open(); }
    // The probe request: to the session's port alone, or through the whole tree.
    void probe() {
        if (port_) isp_.probeUsbPort(*port_);
        else isp_.probeUsbTree();
    }

    // What went wrong last, short, for a gang run's table: "write at page 17".
    const std::string& failureSummary() const { return failure_; }

    // Checks, then blocks on the device-change notices until `found` says
    // yes, the time runs out, or Ctrl-C comes.
    // `blocking` runs once, just before the first time the wait blocks.
    // The notices are watched only while waiting: a watcher nobody reads
    // fills up with the other pads' changes (a kernel drops what overflows;
    // umockdev refuses to send it). A notice can still be lost (a full
    // buffer, ENOBUFS), so the wait looks again at least once a second, the
    // library's own polling period.
    WaitOutcome waitUntil(const std::function<bool()>& found, std::optional<milliseconds> timeout,
                          const std::function<void()>& blocking = {}) {
        const auto deadline = timeout ? std::chrono::steady_clock::now() + *timeout
                                      : std::chrono::steady_clock::time_point::max();
        const auto notices = platform::createHidChangeNotices();
        if (!notices) return WaitOutcome::TimedOut;
        const std::array<int, 2> descriptors{notices->descriptor(), platform::Interrupts::install().descriptor()};
        bool blocked = false;
        for (;;) {
            if (found()) return WaitOutcome::Found;
            if (platform::Interrupts::install().raised()) return WaitOutcome::Interrupted;
            std::optional<milliseconds> left;
            if (timeout) {
                left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
                if (left->count() <= 0) return WaitOutcome::TimedOut;
            }
            if (!blocked && blocking) blocking();
            blocked = true;
            const milliseconds round = std::min(left.value_or(NoticeFallbackPeriod), NoticeFallbackPeriod);
            if (const auto ready = platform::waitReadable(descriptors, round); ready && *ready == 0) notices->drain();
        }
    }

    // A pad in either mode whose instance is not in `skip`; ISP mode first.
    std::optional<core::PadEntry> findPad(const std::set<std::string>& skip) {
        const auto list = pads();
        std::optional<core::PadEntry> pick;
        for (const auto& pad : list.pads) {
            if (skip.contains(pad.instanceId)) continue;
            if (!pick || (pad.mode == core::PadMode::Isp && pick->mode != core::PadMode::Isp)) pick = pad;
        }
        lastUnopened_ = list.unopened;
        return pick;
    }

    std::set<std::string> presentInstances() { return core::presentInstanceIds(hid_, port_); }

    // Tells that no pad is there, with what could not be opened.
    void reportNoPad(const std::string& what) {
        std::string text = what;
        for (const auto& device : lastUnopened_) {
            text += "\n  " + hex4(device.vendor) + ":" + hex4(device.product) + " at " + device.path +
                    " cannot be opened: " + device.reason;
            if (device.permissionDenied) text += "; " + udevAdvice();
        }
        failure_ = what;
        out_.failure(text, JsonLine("error").add("operation", "find").add("reason", what));
    }

    // Tells the library core's last failure: what, at which page, and why.
    bool failIsp(const std::string& advice = {}) {
        const isp::LoaderError& error = isp_.lastError();
        const std::string operation = isp::operationName(error.operation);
        std::string text = operation + " failed";
        if (error.page) text += " at page " + std::to_string(*error.page);
        text += ": " + error.reason;
        if (!advice.empty()) text += "; " + advice;
        JsonLine json("error");
        json.add("operation", operation);
        if (error.page) json.add("page", *error.page);
        json.add("reason", error.reason);
        failure_ = error.page ? operation + " at page " + std::to_string(*error.page) : operation;
        out_.failure(text, json);
        return false;
    }

    bool fail(const std::string& operation, const std::string& reason) {
        failure_ = operation;
        out_.failure(operation + " failed: " + reason,
                     JsonLine("error").add("operation", operation).add("reason", reason));
        return false;
    }

    // A pad in ISP mode, waited for with --wait; the device stays open.
    bool openIspPad(const char* command) {
        const auto found = waitUntil([this] { return openIsp(); }, toMilliseconds(options_.waitSeconds.value_or(0)));
        if (found == WaitOutcome::Found) return true;
        if (found == WaitOutcome::Interrupted) return fail(command, "interrupted");
        const auto pad = findPad({});
        if (pad && pad->mode == core::PadMode::Application) {
            reportNoPad(std::string("the pad is in application mode; ") + command +
                        " reads a pad in ISP mode (as one is left after a failed flash)");
        } else {
            reportNoPad(port_ ? "no pad in ISP mode found at port " + *port_ : "no pad in ISP mode found");
        }
        return false;
    }

    // One pad from application or ISP mode to its new firmware. The result
    // (and its failure) has been told when it returns.
    struct PadResult {
        bool ok = false;
        std::string oldVersion; // empty: the pad started in ISP mode
        std::string version;
        std::string node;       // the pad's hidraw node, back in application mode when ok
    };
    PadResult flashPad(const core::PadEntry& pad, const Image& image) {
        PadResult result;
        result.oldVersion = pad.mode == core::PadMode::Application ? pad.version : std::string();
        result.node = pad.path;
        struct Closer {
            isp::LoaderSession& isp;
            ~Closer() { isp.close(); }
        } closer{isp_};
        const auto modeTimeout = toMilliseconds(options_.modeChangeSeconds);
        // From here on nothing but this pad's port is touched, where the
        // system tells ports.
        if (!port_ && !pad.port.empty()) keepToPort(pad.port);

        if (pad.mode == core::PadMode::Application) {
            out_.step("enter ISP mode");
            probe();
            const auto entered = waitUntil([this] { return openIsp(); }, modeTimeout);
            if (entered == WaitOutcome::Interrupted) return fail("enter ISP mode", "interrupted"), result;
            if (entered == WaitOutcome::TimedOut)
                return fail("enter ISP mode", "the pad did not come up in ISP mode within " +
                                                  seconds(options_.modeChangeSeconds) + timeoutAdvice()),
                       result;
        } else if (!openIsp()) {
            return failIsp(), result;
        }

        const std::string stuck = "the pad's flash is incomplete; flash it again";
        out_.step("erase");
        if (!isp_.erase()) return failIsp(stuck), result;
        out_.step("write");
        if (!isp_.write(image)) return failIsp(stuck), result;
        if (!options_.noVerify) {
            out_.step("verify");
            std::optional<isp::FlashMismatch> mismatch;
            if (!isp_.verify(image, mismatch)) {
                if (mismatch) return failMismatch(*mismatch, stuck), result;
                return failIsp(stuck), result;
            }
        }

        const std::set<std::string> before = presentInstances();
        out_.step("exit ISP mode");
        if (!isp_.exit()) return failIsp(), result;
        isp_.close();

        out_.step("wait for the pad");
        std::optional<core::PadEntry> back;
        const auto returned = waitUntil(
            [&] {
                for (const auto& candidate : pads().pads)
                    if (candidate.mode == core::PadMode::Application && !before.contains(candidate.instanceId))
                        back = candidate;
                return back.has_value();
            },
            modeTimeout);
        if (returned == WaitOutcome::Interrupted)
            return fail("wait for the pad", "interrupted; the flash was written but the pad was not seen back"), result;
        if (returned == WaitOutcome::TimedOut)
            return fail("wait for the pad", "the pad did not come back in application mode within " +
                                                 seconds(options_.modeChangeSeconds)),
                   result;
        result.ok = true;
        result.version = back->version;
        failure_.clear();
        result.node = back->path;
        return result;
    }

    // What follows the mode timeout's text: why the ISP-mode device was not
    // taken where one is present, else what to try.
    std::string timeoutAdvice() {
        if (std::string refusal = ispRefusal(); !refusal.empty()) return refusal;
        return "; unplug and replug it and try again, give it longer with --mode-timeout, or check with "
               "padflash-cli list that it is a pad this flasher knows";
    }

    // Why an ISP-mode device that is present was not taken, as "; ..." to
    // follow the timeout's text; empty when none is present.
    std::string ispRefusal() {
        const core::PadList list = pads();
        for (const auto& device : list.unopened) {
            if (!core::isIspIdentity(device.vendor, device.product)) continue;
            std::string text = "; it is present at " + device.path + " but cannot be opened: " + device.reason;
            if (device.permissionDenied) text += "; " + udevAdvice();
            return text;
        }
        for (const auto& pad : list.pads) {
            if (pad.mode != core::PadMode::Isp) continue;
            // Opened by the listing, so the lookup refused it: another
            // program holds it, or it is not the loader it claims to be.
            std::string reason = "it does not answer as the loader (report descriptor or string 1)";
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

    bool failMismatch(const isp::FlashMismatch& mismatch, const std::string& advice = {}) {
        const std::size_t page = mismatch.address / isp::PageSize;
        const std::string address = "0x" + hex4(static_cast<std::uint16_t>(mismatch.address));
        std::string text = "verify failed at page " + std::to_string(page) + ": the flash differs at " + address +
                           " (file " + hex2(mismatch.expected) + ", pad " + hex2(mismatch.actual) + ")";
        if (!advice.empty()) text += "; " + advice;
        failure_ = "verify at page " + std::to_string(page);
        out_.failure(text, JsonLine("error")
                               .add("operation", "verify")
                               .add("reason", "the flash differs at " + address)
                               .add("page", page)
                               .add("address", address)
                               .add("expected", hex2(mismatch.expected))
                               .add("actual", hex2(mismatch.actual)));
        return false;
    }

    isp::LoaderSession& isp() { return isp_; }

private:
    const CliOptions& options_;
    Output& out_;
    platform::HidAccess& hid_;
    StderrMessages messages_;
    isp::LoaderSession isp_;
    Progress progress_;
    std::vector<core::UnopenedDevice> lastUnopened_;
    std::optional<std::string> port_;
    std::string failure_;
};

const char* modeName(core::PadMode mode) { return mode == core::PadMode::Isp ? "isp" : "application"; }

// One line of `list` and of a refusal: mode, IDs, version, node, port, serial.
std::string padLine(const core::PadEntry& pad) {
    const std::string ids = hex4(pad.vendor) + ":" + hex4(pad.product);
    const std::string version = pad.mode == core::PadMode::Isp ? "-" : pad.version.empty() ? "?" : pad.version;
    char line[512];
    std::snprintf(line, sizeof line, "%-12s %s  %-6s %-14s %s", modeName(pad.mode), ids.c_str(), version.c_str(),
                  pad.path.c_str(), pad.port.empty() ? "-" : pad.port.c_str());
    std::string text = line;
    if (!pad.serial.empty()) text += "  serial " + pad.serial;
    return text;
}

int runList(const CliOptions& options, Output& out, PadSession& session) {
    core::PadList list;
    const auto found = session.waitUntil(
        [&] {
            list = session.pads();
            return !list.pads.empty();
        },
        toMilliseconds(options.waitSeconds.value_or(0)));
    for (const auto& pad : list.pads) {
        JsonLine json("pad");
        json.add("mode", modeName(pad.mode)).add("vid", hex4(pad.vendor)).add("pid", hex4(pad.product));
        if (pad.mode == core::PadMode::Application) json.add("version", pad.version);
        json.add("node", pad.path).add("port", pad.port);
        if (!pad.serial.empty()) json.add("serial", pad.serial);
        out.result(padLine(pad), json);
    }
    for (const auto& device : list.unopened) {
        std::string text = hex4(device.vendor) + ":" + hex4(device.product) + " at " + device.path +
                           " cannot be opened: " + device.reason;
        if (device.permissionDenied) text += "; " + udevAdvice();
        out.failure(text, JsonLine("unopened")
                              .add("vid", hex4(device.vendor))
                              .add("pid", hex4(device.product))
                              .add("node", device.path)
                              .add("reason", device.reason));
    }
    out.result("", JsonLine("result").add("pads", list.pads.size()).add("unopened", list.unopened.size()));
    // A device that is there but cannot be opened is a failure (told above);
    // no pad at all is an answer.
    if (!list.unopened.empty()) return ExitDeviceFailure;
    if (found != WaitOutcome::Found) out.note("no pad found");
    return ExitOk;
}

// A command without --port never guesses among several pads: it refuses and
// names them. True when it may go on (one pad or none yet).
bool onePadAtMost(const CliOptions& options, Output& out, PadSession& session) {
    const auto list = session.pads();
    if (list.pads.size() <= 1) return true;
    std::string text = std::to_string(list.pads.size()) + " pads are present; name one with --port PATH" +
                       (*options.command == Command::Flash ? " (or flash them all with --all)" : "") + ":";
    std::string ports;
    for (const auto& pad : list.pads) {
        text += "\n  " + padLine(pad);
        ports += (ports.empty() ? "" : " ") + pad.port;
    }
    out.failure(text, JsonLine("error").add("operation", "select").add("reason", "more than one pad").add("ports", ports));
    return false;
}

std::string versionOrUnknown(const std::string& version) { return version.empty() ? "?" : version; }
// A flashed pad in the JSON stream: its node, and its versions before and
// after (null where there is none: a pad that started in ISP mode, a failure).
JsonLine& padJson(JsonLine& json, const PadSession::PadResult& result) {
    json.add("node", result.node);
    if (result.oldVersion.empty()) json.addNull("old_version");
    else json.add("old_version", result.oldVersion);
    if (!result.ok || result.version.empty()) json.addNull("new_version");
    else json.add("new_version", result.version);
    return json;
}
JsonLine padJson(JsonLine&& json, const PadSession::PadResult& result) { return padJson(json, result); }

// Flashes one pad, or pad after pad with --loop; one summary line per pad.
int runFlash(const CliOptions& options, Output& out, PadSession& session, const LoadedFile& file) {
    const auto waitPad = [&](const std::set<std::string>& skip, std::optional<milliseconds> timeout) {
        std::optional<core::PadEntry> pad;
        const auto outcome = session.waitUntil([&] { return (pad = session.findPad(skip)).has_value(); }, timeout,
                                               [&] { out.step(options.loop ? "wait for the next pad" : "wait for a pad"); });
        return std::pair(outcome, pad);
    };

    if (!options.loop) {
        const auto [outcome, pad] = waitPad({}, toMilliseconds(options.waitSeconds.value_or(0)));
        if (outcome != WaitOutcome::Found) {
            session.reportNoPad(outcome == WaitOutcome::Interrupted ? "interrupted before a pad was found"
                                : session.port()                    ? "no pad found at port " + *session.port()
                                                                    : "no pad found");
            return ExitDeviceFailure;
        }
        const double start = out.elapsed();
        const auto result = session.flashPad(*pad, file.image);
        if (!result.ok) {
            out.result("", padJson(JsonLine("result"), result));
            return ExitDeviceFailure;
        }
        const std::string version = result.version.empty() ? "?" : result.version;
        out.result("flashed: the pad now runs firmware " + version + " (" + seconds(out.elapsed() - start) + ")",
                   padJson(JsonLine("result"), result).add("seconds", out.elapsed() - start));
        return ExitOk;
    }

    out.note("flashing pad after pad; Ctrl-C ends between pads");
    std::set<std::string> done;
    int number = 0, failed = 0;
    const std::optional<std::string> fixedPort = session.port();
    for (;;) {
        const auto [outcome, pad] = waitPad(done, std::nullopt);
        if (outcome != WaitOutcome::Found) break; // Ctrl-C while waiting: a clean end
        ++number;
        const double start = out.elapsed();
        const auto result = session.flashPad(*pad, file.image);
        const double taken = out.elapsed() - start;
        failed += result.ok ? 0 : 1;
        const std::string summary = "pad " + std::to_string(number) + ": " +
                                    (result.ok ? "ok, firmware " + versionOrUnknown(result.version)
                                               : std::string("FAILED")) +
                                    ", " + seconds(taken);
        out.result(summary, padJson(JsonLine("pad_result").add("number", number).add("ok", result.ok), result)
                                .add("seconds", taken));
        if (platform::Interrupts::install().raised()) break;
        // Whatever is plugged in now has had its turn; the next pad is a new one.
        done.merge(session.presentInstances());
        done.insert(pad->instanceId);
        // The next pad may be at another port, unless --port named one.
        if (!fixedPort) session.keepToAnyPort();
    }
    out.result(std::to_string(number) + (number == 1 ? " pad: " : " pads: ") + std::to_string(number - failed) +
                   " flashed, " + std::to_string(failed) + " failed",
               JsonLine("result").add("pads", number).add("flashed", number - failed).add("failed", failed));
    return failed == 0 ? ExitOk : ExitDeviceFailure;
}

// ---- Gang flashing: every pad at once -------------------------------------------

struct GangResult {
    std::string port;
    std::string oldVersion;
    bool ok = false;
    std::string version;
    std::string failure; // "write at page 17"
    double seconds = 0;
    std::set<std::string> seen; // the instances at the port when it was done
};

// One worker of a gang run: the single-pad flash of the pad at `port`, on
// layers of its own (the library core and the HID layer take one caller at
// a time), telling through its own view of the shared output.
GangResult flashAtPort(const CliOptions& options, Output& parent, const std::string& port, const Image& image,
                       const std::set<std::string>& skip) {
    GangResult result;
    result.port = port;
    Output out(parent, port);
    const double start = out.elapsed();
    const auto hid = platform::createSystemHidAccess();
    const auto hub = platform::createSystemUsbHubAccess();
    if (!hid || !hub) {
        result.failure = "no HID or USB access";
        out.failure(result.failure, JsonLine("error").add("operation", "find").add("reason", result.failure));
        return result;
    }
    PadSession session(options, out, *hid, *hub, port);
    if (!session.noticesAvailable()) {
        result.failure = "no device-change notices";
        out.failure("cannot watch the system's device changes",
                    JsonLine("error").add("operation", "notices").add("reason", result.failure));
        return result;
    }
    const auto pad = session.findPad(skip);
    PadSession::PadResult flashed;
    if (!pad) {
        session.reportNoPad("the pad at port " + port + " is gone");
    } else {
        flashed = session.flashPad(*pad, image);
        result.oldVersion = pad->mode == core::PadMode::Isp ? "-" : versionOrUnknown(pad->version);
    }
    result.ok = flashed.ok;
    result.version = flashed.version;
    result.failure = session.failureSummary();
    result.seconds = out.elapsed() - start;
    result.seen = session.presentInstances();
    const std::string text = result.ok ? "ok, firmware " + versionOrUnknown(result.version) + ", " + seconds(result.seconds)
                                       : "FAILED at " + result.failure + ", " + seconds(result.seconds);
    JsonLine json = padJson(JsonLine("pad_result").add("ok", result.ok), flashed);
    if (!result.ok) json.add("failure", result.failure);
    out.result(text, json.add("seconds", result.seconds));
    return result;
}

// The closing table of a gang run and its exit status.
int gangSummary(Output& out, const std::vector<GangResult>& results) {
    out.closeBoard();
    int failed = 0;
    if (!out.json()) out.result("port      old -> new      result                          seconds", JsonLine("table"));
    for (const auto& r : results) {
        failed += r.ok ? 0 : 1;
        if (out.json()) continue; // each pad told its own pad_result
        char line[256];
        const std::string versions = r.oldVersion + " -> " + (r.ok ? versionOrUnknown(r.version) : "-");
        const std::string outcome = r.ok ? "ok" : "FAILED " + r.failure;
        std::snprintf(line, sizeof line, "%-9s %-15s %-31s %7.2f", r.port.c_str(), versions.c_str(), outcome.c_str(),
                      r.seconds);
        out.result(line, JsonLine("table"));
    }
    const int count = static_cast<int>(results.size());
    out.result(std::to_string(count) + (count == 1 ? " pad: " : " pads: ") + std::to_string(count - failed) +
                   " flashed, " + std::to_string(failed) + " failed",
               JsonLine("result").add("pads", count).add("flashed", count - failed).add("failed", failed));
    return failed == 0 && count > 0 ? ExitOk : ExitDeviceFailure;
}

// flash --all: a worker per pad present, all at once.
int runFlashAll(const CliOptions& options, Output& out, PadSession& session, const LoadedFile& file) {
    core::PadList list;
    const auto found = session.waitUntil(
        [&] {
            list = session.pads();
            return !list.pads.empty();
        },
        toMilliseconds(options.waitSeconds.value_or(0)), [&] { out.step("wait for a pad"); });
    if (found != WaitOutcome::Found) {
        session.reportNoPad(found == WaitOutcome::Interrupted ? "interrupted before a pad was found" : "no pad found");
        return ExitDeviceFailure;
    }
    std::vector<std::string> ports;
    for (const auto& pad : list.pads) {
        if (pad.port.empty()) {
            out.failure("this system does not tell the pads' USB ports, so --all cannot keep them apart",
                        JsonLine("error").add("operation", "find").add("reason", "no USB ports"));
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
            workers.emplace_back([&, i] { results[i] = flashAtPort(options, out, ports[i], file.image, {}); });
    }
    return gangSummary(out, results);
}

// flash --loop --all: every pad plugged in starts at once, whatever the
// others are doing; a summary line per pad as it finishes.
int runFlashLoopAll(const CliOptions& options, Output& out, PadSession& session, const LoadedFile& file,
                    platform::HidAccess& hid) {
    out.note("flashing every pad as it is plugged in; Ctrl-C ends after the pads in progress");
    struct Worker {
        std::atomic<bool> done{false};
        GangResult result;
        std::jthread thread;
    };
    platform::Wakeup wakeup;
    const auto notices = platform::createHidChangeNotices();
    if (!notices) return session.fail("notices", "cannot watch the system's device changes"), ExitDeviceFailure;
    std::map<std::string, std::unique_ptr<Worker>> busy; // by port
    std::set<std::string> handled;                        // instances that had their turn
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
    const auto& interrupts = platform::Interrupts::install();
    for (;;) {
        reap();
        if (interrupts.raised()) break;
        for (const auto& pad : core::listPadsUnopened(hid, options.appVid)) {
            if (busy.contains(pad.port) || handled.contains(pad.instanceId)) continue;
            auto worker = std::make_unique<Worker>();
            Worker* w = worker.get();
            const std::string port = pad.port;
            const std::set<std::string> skip = handled;
            w->thread = std::jthread([&options, &out, &file, &wakeup, w, port, skip] {
                w->result = flashAtPort(options, out, port, file.image, skip);
                w->done = true;
                wakeup.wake();
            });
            busy.emplace(port, std::move(worker));
        }
        const std::array<int, 3> descriptors{notices->descriptor(), interrupts.descriptor(), wakeup.descriptor()};
        const auto ready = platform::waitReadable(descriptors, std::nullopt);
        if (ready && *ready == 0) notices->drain();
        if (ready && *ready == 2) wakeup.drain();
    }
    // Ctrl-C: the pads in progress stop between pages and are told as failed.
    for (auto& [port, worker] : busy) worker->thread.join();
    reap();
    return gangSummary(out, results);
}

int runVerify(const CliOptions& options, Output& out, PadSession& session, const LoadedFile& file) {
    if (!session.openIspPad("verify")) return ExitDeviceFailure;
    out.step("verify");
    std::optional<isp::FlashMismatch> mismatch;
    const bool equal = session.isp().verify(file.image, mismatch);
    session.isp().close();
    if (!equal) {
        if (mismatch) session.failMismatch(*mismatch);
        else session.failIsp();
        return ExitDeviceFailure;
    }
    out.result("the flash equals " + options.file, JsonLine("result").add("ok", true).add("file", options.file));
    return ExitOk;
}

int runDump(const CliOptions& options, Output& out, PadSession& session) {
    // The pad is read only when there is somewhere to put what it holds.
    std::error_code error;
    const auto folder = std::filesystem::absolute(options.file, error).parent_path();
    if (error || !std::filesystem::is_directory(folder, error)) {
        const std::string why = "cannot write " + options.file + ": no folder " + folder.string();
        out.failure(why, JsonLine("error").add("operation", "file").add("file", options.file).add("reason", why));
        return ExitUsage;
    }
    if (!session.openIspPad("dump")) return ExitDeviceFailure;
    out.step("read");
    Image flash{};
    const bool read = session.isp().read(flash);
    session.isp().close();
    if (!read) return session.failIsp(), ExitDeviceFailure;
    std::string why;
    if (!platform::writeWholeFile(options.file, flash, why)) {
        out.failure(why, JsonLine("error").add("operation", "file").add("file", options.file).add("reason", why));
        return ExitUsage;
    }
    out.result("dumped " + std::to_string(flash.size()) + " bytes to " + options.file,
               JsonLine("result").add("ok", true).add("file", options.file).add("size", flash.size()));
    return ExitOk;
}

} // namespace

int runInfo(const CliOptions& options, Output& out) {
    const auto file = loadFile(options.file, out);
    if (!file) return ExitUsage;
    const LoadedFirmware& f = file->firmware;
    const std::string scrambled = f.scrambled ? "yes, " + std::to_string(f.scrambledBlocks) + " blocks" : "no";
    const std::string checksum = checksumHex(f.checksum);
    std::string text = "file       " + options.file + "\nsize       " + std::to_string(f.length) +
                       " bytes\nchecksum   " + checksum + "\nversion    " + f.version + "\nscrambled  " + scrambled;
    if (f.length != FirmwareSize)
        text += "\nnote       not " + std::to_string(FirmwareSize) + " bytes: flash takes it only with --force";
    const auto doubt = firmwareDoubt(file->bytes, file->image);
    if (doubt)
        text += "\nnote       does not look like firmware for this pad: " + *doubt + "; flash takes it only with --force";
    JsonLine json("info");
    json.add("file", options.file)
        .add("size", f.length)
        .add("checksum", checksum)
        .add("version", f.version)
        .add("scrambled", f.scrambled)
        .add("blocks", static_cast<int>(f.scrambledBlocks))
        .add("looks_like_firmware", !doubt);
    if (doubt) json.add("doubt", *doubt);
    out.result(text, json);
    return ExitOk;
}

int runDeviceCommand(const CliOptions& options, Output& out, platform::HidAccess& hid, platform::UsbHubAccess& hub) {
    const Command command = *options.command;
    std::optional<LoadedFile> file;
    if (command == Command::Flash || command == Command::Verify) {
        file = loadImageFile(options, out);
        if (!file) return ExitUsage;
    }

    // A command on one port shares the user's run lock with commands on other
    // ports and holds its port's lock; anything that may reach every pad
    // holds the run lock alone (see run_lock.h).
    std::optional<core::RunLock> lock;
    std::optional<core::PortLock> portLock;
    if (command != Command::List) {
        std::string why;
        std::string holder = std::string("padflash-cli ") + commandName(command);
        if (options.port) holder += " --port " + *options.port;
        if (options.all) holder += " --all";
        lock = options.port ? core::RunLock::tryAcquireShared(holder, why) : core::RunLock::tryAcquire(holder, why);
        if (lock && options.port) {
            portLock = core::PortLock::tryAcquire(*options.port, holder, why);
            if (!portLock) lock.reset();
        }
        if (!lock) {
            JsonLine json("error");
            json.add("operation", "lock").add("reason", why);
            if (options.port) json.add("port", *options.port);
            out.failure(why, json);
            return ExitDeviceFailure;
        }
    }

    PadSession session(options, out, hid, hub, options.port);
    if (!session.noticesAvailable()) {
        out.failure("cannot watch the system's device changes",
                    JsonLine("error").add("operation", "notices").add("reason", "no device-change notices"));
        return ExitDeviceFailure;
    }
    const bool picksOnePad = command != Command::List && !options.port && !options.all && !options.loop;
    if (picksOnePad && !onePadAtMost(options, out, session)) return ExitUsage;
    switch (command) {
    case Command::List: return runList(options, out, session);
    case Command::Flash:
        if (options.all && options.loop) return runFlashLoopAll(options, out, session, *file, hid);
        if (options.all) return runFlashAll(options, out, session, *file);
        return runFlash(options, out, session, *file);
    case Command::Verify: return runVerify(options, out, session, *file);
    case Command::Dump: return runDump(options, out, session);
    case Command::Info: break;
    }
    return runInfo(options, out);
}

} // namespace padflash::cli
