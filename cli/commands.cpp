#include "commands.h"

#include "advice.h"

#include <algorithm>
#include <filesystem>
#include <array>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <set>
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

class PadSession {
public:
    PadSession(const CliOptions& options, Output& out, platform::HidAccess& hid, platform::UsbHubAccess& hub)
        : options_(options), out_(out), hid_(hid), isp_(hid, hub, &messages_), progress_(out),
          notices_(platform::createHidChangeNotices()) {
        isp_.setProgress(&progress_);
    }

    bool noticesAvailable() const { return notices_ && notices_->descriptor() >= 0; }

    core::PadList pads() { return core::listPads(hid_, options_.appVid); }

    // Checks, then blocks on the device-change notices until `found` says
    // yes, the time runs out, or Ctrl-C comes.
    // `blocking` runs once, just before the first time the wait blocks.
    WaitOutcome waitUntil(const std::function<bool()>& found, std::optional<milliseconds> timeout,
                          const std::function<void()>& blocking = {}) {
        const auto deadline = timeout ? std::chrono::steady_clock::now() + *timeout
                                      : std::chrono::steady_clock::time_point::max();
        const std::array<int, 2> descriptors{notices_->descriptor(), platform::Interrupts::install().descriptor()};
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
            if (const auto ready = platform::waitReadable(descriptors, left); ready && *ready == 0) notices_->drain();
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

    std::set<std::string> presentInstances() { return core::presentInstanceIds(hid_); }

    // Tells that no pad is there, with what could not be opened.
    void reportNoPad(const std::string& what) {
        std::string text = what;
        for (const auto& device : lastUnopened_) {
            text += "\n  " + hex4(device.vendor) + ":" + hex4(device.product) + " at " + device.path +
                    " cannot be opened: " + device.reason;
            if (device.permissionDenied) text += "; " + udevAdvice();
        }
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
        out_.failure(text, json);
        return false;
    }

    bool fail(const std::string& operation, const std::string& reason) {
        out_.failure(operation + " failed: " + reason,
                     JsonLine("error").add("operation", operation).add("reason", reason));
        return false;
    }

    // A pad in ISP mode, waited for with --wait; the device stays open.
    bool openIspPad(const char* command) {
        const auto found = waitUntil([this] { return isp_.open(); }, toMilliseconds(options_.waitSeconds.value_or(0)));
        if (found == WaitOutcome::Found) return true;
        if (found == WaitOutcome::Interrupted) return fail(command, "interrupted");
        const auto pad = findPad({});
        if (pad && pad->mode == core::PadMode::Application) {
            reportNoPad(std::string("the pad is in application mode; ") + command +
                        " reads a pad in ISP mode (as one is left after a failed flash)");
        } else {
            reportNoPad("no pad in ISP mode found");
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

        if (pad.mode == core::PadMode::Application) {
            out_.step("enter ISP mode");
            isp_.probeUsbTree();
            const auto entered = waitUntil([this] { return isp_.open(); }, modeTimeout);
            if (entered == WaitOutcome::Interrupted) return fail("enter ISP mode", "interrupted"), result;
            if (entered == WaitOutcome::TimedOut)
                return fail("enter ISP mode", "the pad did not come up in ISP mode within " +
                                                  seconds(options_.modeChangeSeconds) + timeoutAdvice()),
                       result;
        } else if (!isp_.open()) {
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
    std::unique_ptr<platform::DeviceChangeNotices> notices_;
    std::vector<core::UnopenedDevice> lastUnopened_;
};

const char* modeName(core::PadMode mode) { return mode == core::PadMode::Isp ? "isp" : "application"; }

int runList(const CliOptions& options, Output& out, PadSession& session) {
    core::PadList list;
    const auto found = session.waitUntil(
        [&] {
            list = session.pads();
            return !list.pads.empty();
        },
        toMilliseconds(options.waitSeconds.value_or(0)));
    for (const auto& pad : list.pads) {
        const std::string ids = hex4(pad.vendor) + ":" + hex4(pad.product);
        const std::string version = pad.mode == core::PadMode::Isp ? "-" : pad.version.empty() ? "?" : pad.version;
        char line[256];
        std::snprintf(line, sizeof line, "%-12s %s  %-6s %s", modeName(pad.mode), ids.c_str(), version.c_str(),
                      pad.path.c_str());
        JsonLine json("pad");
        json.add("mode", modeName(pad.mode)).add("vid", hex4(pad.vendor)).add("pid", hex4(pad.product));
        if (pad.mode == core::PadMode::Application) json.add("version", pad.version);
        out.result(line, json.add("node", pad.path));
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
    for (;;) {
        const auto [outcome, pad] = waitPad(done, std::nullopt);
        if (outcome != WaitOutcome::Found) break; // Ctrl-C while waiting: a clean end
        ++number;
        const double start = out.elapsed();
        const auto result = session.flashPad(*pad, file.image);
        const double taken = out.elapsed() - start;
        failed += result.ok ? 0 : 1;
        const std::string summary = "pad " + std::to_string(number) + ": " +
                                    (result.ok ? "ok, firmware " + (result.version.empty() ? "?" : result.version)
                                               : std::string("FAILED")) +
                                    ", " + seconds(taken);
        out.result(summary, padJson(JsonLine("pad_result").add("number", number).add("ok", result.ok), result)
                                .add("seconds", taken));
        if (platform::Interrupts::install().raised()) break;
        // Whatever is plugged in now has had its turn; the next pad is a new one.
        done.merge(session.presentInstances());
        done.insert(pad->instanceId);
    }
    out.result(std::to_string(number) + (number == 1 ? " pad: " : " pads: ") + std::to_string(number - failed) +
                   " flashed, " + std::to_string(failed) + " failed",
               JsonLine("result").add("pads", number).add("flashed", number - failed).add("failed", failed));
    return failed == 0 ? ExitOk : ExitDeviceFailure;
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

    // Only one run of this user talks to a pad's loader at a time.
    std::optional<core::RunLock> lock;
    if (command != Command::List) {
        std::string why;
        lock = core::RunLock::tryAcquire(std::string("padflash-cli ") + commandName(command), why);
        if (!lock) {
            out.failure(why, JsonLine("error").add("operation", "lock").add("reason", why));
            return ExitDeviceFailure;
        }
    }

    PadSession session(options, out, hid, hub);
    if (!session.noticesAvailable()) {
        out.failure("cannot watch the system's device changes",
                    JsonLine("error").add("operation", "notices").add("reason", "no device-change notices"));
        return ExitDeviceFailure;
    }
    switch (command) {
    case Command::List: return runList(options, out, session);
    case Command::Flash: return runFlash(options, out, session, *file);
    case Command::Verify: return runVerify(options, out, session, *file);
    case Command::Dump: return runDump(options, out, session);
    case Command::Info: break;
    }
    return runInfo(options, out);
}

} // namespace padflash::cli
