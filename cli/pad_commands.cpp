#include "pad_commands.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <vector>

#include "advice.h"
#include "backup.h"
#include "exit_codes.h"
#include "padflash/whole_file.h"

namespace padflash::cli {
namespace {

// The pads whose ISP mode this user asked for with enter-isp: such a pad has
// its firmware; any other pad that is in ISP mode came up there by itself,
// which a loader does only without valid firmware. Kept by instance, so a
// re-plug forgets it.
std::optional<std::filesystem::path> requestedIspFile() {
    const auto folder = stateFolder();
    if (!folder) return std::nullopt;
    return *folder / "isp-requested";
}

std::set<std::string> requestedIspInstances() {
    std::set<std::string> instances;
    const auto file = requestedIspFile();
    if (!file) return instances;
    std::ifstream in(*file);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) instances.insert(line);
    return instances;
}

void rememberRequestedIsp(const std::string& instance, const std::set<std::string>& present) {
    const auto file = requestedIspFile();
    if (!file) return;
    std::string text;
    for (const auto& known : requestedIspInstances())
        if (present.contains(known) && known != instance) text += known + "\n";
    text += instance + "\n";
    std::error_code error;
    std::filesystem::create_directories(file->parent_path(), error);
    std::string why;
    // Only a label for `list`: a failure to keep it changes nothing else.
    platform::writeWholeFile(file->string(), std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                             why);
}

const char* modeName(core::PadMode mode) { return mode == core::PadMode::Isp ? "isp" : "application"; }

// One line of `list` and of a refusal: mode, IDs, version, node, port, serial.
std::string padLine(const core::PadEntry& pad) {
    const std::string ids = checksumHex(pad.vendor) + ":" + checksumHex(pad.product);
    const std::string version = pad.mode == core::PadMode::Isp ? "-" : pad.version.empty() ? "?" : pad.version;
    char line[512];
    std::snprintf(line, sizeof line, "%-12s %s  %-6s %-14s %s", modeName(pad.mode), ids.c_str(), version.c_str(),
                  pad.path.c_str(), pad.port.empty() ? "-" : pad.port.c_str());
    std::string text = line;
    if (!pad.serial.empty()) text += "  serial " + pad.serial;
    return text;
}

} // namespace

int runList(PadSession& session, std::optional<milliseconds> wait) {
    Output& out = session.out();
    core::PadList list;
    const auto found = session.waitForPads(list, wait);
    const auto requested = requestedIspInstances();
    for (const auto& pad : list.pads) {
        // A pad may be in ISP mode without valid firmware, or asked there (by
        // enter-isp, or by a flash that a Ctrl-C stopped): list reads no
        // flash, so only the request it knows of tells that it has firmware.
        const bool isp = pad.mode == core::PadMode::Isp;
        const bool asked = isp && requested.contains(pad.instanceId);
        JsonLine json("pad");
        json.add("mode", modeName(pad.mode)).add("vid", checksumHex(pad.vendor)).add("pid", checksumHex(pad.product));
        if (!isp) json.add("version", pad.version);
        if (asked) json.add("valid_firmware", true);
        json.add("node", pad.path).add("port", pad.port);
        if (!pad.serial.empty()) json.add("serial", pad.serial);
        const std::string note = asked ? "  in ISP mode, asked for by enter-isp (exit-isp starts its firmware)"
                                 : isp ? "  in ISP mode (exit-isp starts its firmware if it has one; flash writes one)"
                                       : "";
        out.result(padLine(pad) + note, json);
    }
    for (const auto& device : list.unopened) {
        std::string text = core::unopenedText(device);
        if (device.permissionDenied) text += "; " + udevAdvice();
        out.warning(text, JsonLine("unopened")
                              .add("vid", checksumHex(device.vendor))
                              .add("pid", checksumHex(device.product))
                              .add("node", device.path)
                              .add("reason", device.reason));
    }
    out.result("", JsonLine("result").add("pads", list.pads.size()).add("unopened", list.unopened.size()));
    // A device that is there but cannot be opened is a failure (told above);
    // no pad at all is an answer.
    if (!list.unopened.empty()) return ExitDeviceFailure;
    if (found == WaitOutcome::Interrupted) return ExitInterrupted;
    if (found != WaitOutcome::Found) out.note("no pad found");
    return ExitOk;
}

// A command without --port never guesses among several pads: it refuses and
// names them. True when it may go on (one pad or none yet).
bool onePadAtMost(PadSession& session, bool forFlash) {
    const auto list = session.pads();
    if (list.pads.size() <= 1) return true;
    std::string text = std::to_string(list.pads.size()) + " pads are present; name one with --port PATH" +
                       (forFlash ? " (or flash them all with --all)" : "") + ":";
    std::string ports;
    for (const auto& pad : list.pads) {
        text += "\n  " + padLine(pad);
        ports += (ports.empty() ? "" : " ") + pad.port;
    }
    session.out().failure(Failure{.step = Step::Select, .reason = "more than one pad", .sentence = text},
                          JsonLine("error").add("ports", ports));
    return false;
}

namespace {

// A pad to work on, waited for with --wait; nullopt after telling why.
std::optional<core::PadEntry> waitForPad(PadSession& session, std::optional<milliseconds> wait, WaitOutcome& outcome) {
    std::optional<core::PadEntry> pad;
    outcome = session.waitUntil([&] { return (pad = session.findPad({})).has_value(); }, wait,
                                [&] { session.out().step(Step::WaitPad); });
    if (outcome == WaitOutcome::Found) return pad;
    session.reportNoPad(outcome == WaitOutcome::Interrupted ? "interrupted before a pad was found"
                        : session.port()                    ? "no pad found at port " + *session.port()
                                                            : "no pad found");
    return std::nullopt;
}

} // namespace

int runFlash(PadSession& session, const FlashSettings& settings, const LoadedFile& file,
             std::optional<milliseconds> wait, bool loop) {
    Output& out = session.out();
    if (!loop) {
        WaitOutcome found{};
        const auto pad = waitForPad(session, wait, found);
        if (!pad) return found == WaitOutcome::Interrupted ? ExitInterrupted : ExitDeviceFailure;
        const double start = out.elapsed();
        const auto result = flashPad(session, settings, *pad, file);
        return tellResult(out, result, settings.verify, file.raw, settings.file, out.elapsed() - start);
    }

    out.note("flashing pad after pad; Ctrl-C ends between pads");
    std::set<std::string> done;
    int number = 0;
    OutcomeTally tally;
    const std::optional<std::string> fixedPort = session.port();
    for (;;) {
        std::optional<core::PadEntry> pad;
        const auto outcome = session.waitUntil([&] { return (pad = session.findPad(done)).has_value(); }, std::nullopt,
                                               [&] { out.step(Step::WaitNextPad); });
        if (outcome != WaitOutcome::Found) break; // Ctrl-C while waiting: a clean end
        ++number;
        const double start = out.elapsed();
        const auto result = flashPad(session, settings, *pad, file);
        const double taken = out.elapsed() - start;
        tally.add(result.outcome);
        out.result("pad " + std::to_string(number) + ": " +
                       outcomeText(result.outcome, result.version, settings.verify, {}) + ", " + seconds(taken),
                   outcomeJson(JsonLine("pad_result").add("number", number), result).add("seconds", taken));
        if (session.waits().interrupted()) break;
        // Whatever is plugged in now has had its turn; the next pad is a new one.
        done.merge(session.presentInstances());
        done.insert(pad->instanceId);
        // The next pad may be at another port, unless --port named one.
        if (!fixedPort) session.keepToAnyPort();
    }
    out.result(tally.sentence(file.firmware.version), tally.json());
    return tally.exitCode(false);
}

namespace {

// Takes the loader of a single-pad command's pad: ExitOk, or the code to exit
// with (the failure or the interrupt has been told).
int takeLoader(PadSession& session, const core::PadEntry& pad, bool& entered) {
    switch (session.takeLoader(pad, entered)) {
    case PadSession::Taken::Ok: return ExitOk;
    case PadSession::Taken::Failed: return ExitDeviceFailure;
    case PadSession::Taken::Interrupted: return ExitInterrupted;
    }
    return ExitDeviceFailure;
}

// verify and dump: the pad's loader, in ISP mode already or brought there
// for the read and let go back to its firmware afterwards (the exit command
// only: nothing is written).
template <typename Read>
int withLoader(PadSession& session, std::optional<milliseconds> wait, Read read) {
    Output& out = session.out();
    WaitOutcome found{};
    const auto pad = waitForPad(session, wait, found);
    if (!pad) return found == WaitOutcome::Interrupted ? ExitInterrupted : ExitDeviceFailure;
    LoaderCloser closer{session.isp()};
    bool entered = false;
    if (const int code = takeLoader(session, *pad, entered); code != ExitOk) return code;
    int code = read();
    if (code == ExitDeviceFailure && session.stoppedByInterrupt()) code = ExitInterrupted;
    if (!entered) return code;
    // Also after a failed or stopped read: the flash is as it was.
    const auto back = session.exitAndWait(pad->port, "the pad's flash is untouched", false,
                                          "the pad's flash is untouched; the pad stays in ISP mode: " +
                                              session.printed("exit-isp", pad->port) + " lets it start its firmware");
    if (!back.ok) return code == ExitOk ? (back.interrupted ? ExitInterrupted : ExitDeviceFailure) : code;
    out.note("the pad is back in application mode with firmware " + back.version);
    return code;
}

} // namespace

int runVerify(PadSession& session, const std::string& path, const LoadedFile& file, std::optional<milliseconds> wait) {
    Output& out = session.out();
    return withLoader(session, wait, [&] {
        out.step(Step::Verify);
        std::optional<isp::FlashMismatch> mismatch;
        if (!session.isp().verify(file.image, mismatch)) {
            if (mismatch) session.failMismatch(*mismatch);
            else session.failIsp();
            return ExitDeviceFailure;
        }
        out.result("the flash equals " + path, JsonLine("result").add("ok", true).add("file", path));
        return ExitOk;
    });
}

int runDump(PadSession& session, const std::string& path, std::optional<milliseconds> wait) {
    Output& out = session.out();
    // The pad is read only when there is somewhere to put what it holds.
    std::error_code error;
    const auto folder = std::filesystem::absolute(path, error).parent_path();
    if (error || !std::filesystem::is_directory(folder, error)) {
        const std::string why = "cannot write " + path + ": no folder " + folder.string();
        fileFailure(out, path, why, why);
        return ExitUsage;
    }
    // The dump takes the name of a regular file only: a FIFO, a device node
    // or a folder there is refused before the pad is touched, never replaced.
    const auto target = std::filesystem::status(path, error);
    if (std::filesystem::exists(target) && !std::filesystem::is_regular_file(target)) {
        const std::string why = "cannot write " + path + ": it is " +
                                (std::filesystem::is_directory(target) ? "a folder" : "not a regular file") +
                                "; dump writes a new file or replaces a regular one";
        fileFailure(out, path, why, why);
        return ExitUsage;
    }
    return withLoader(session, wait, [&] {
        out.step(Step::Read);
        Image flash{};
        if (!session.isp().read(flash)) return session.failIsp(), ExitDeviceFailure;
        std::string why;
        if (!platform::writeWholeFile(path, flash, why)) {
            fileFailure(out, path, why, why);
            return ExitUsage;
        }
        out.result("dumped " + std::to_string(flash.size()) + " bytes to " + path,
                   JsonLine("result").add("ok", true).add("file", path).add("size", flash.size()));
        return ExitOk;
    });
}

// The bench's single steps.
int runEnterIsp(PadSession& session, std::optional<milliseconds> wait) {
    Output& out = session.out();
    WaitOutcome found{};
    const auto pad = waitForPad(session, wait, found);
    if (!pad) return found == WaitOutcome::Interrupted ? ExitInterrupted : ExitDeviceFailure;
    if (pad->mode == core::PadMode::Isp) {
        out.result("the pad is in ISP mode already (" + pad->path + ")",
                   JsonLine("result").add("ok", true).add("mode", "isp").add("node", pad->path));
        return ExitOk;
    }
    LoaderCloser closer{session.isp()};
    bool entered = false;
    if (const int code = takeLoader(session, *pad, entered); code != ExitOk) return code;
    session.isp().close();
    // The ISP-mode pad at the same port (or the only one) is this pad.
    std::optional<core::PadEntry> isp;
    for (const auto& candidate : session.pads().pads)
        if (candidate.mode == core::PadMode::Isp && (pad->port.empty() || candidate.port == pad->port)) isp = candidate;
    if (isp) rememberRequestedIsp(isp->instanceId, session.presentInstancesAnywhere());
    const std::string node = isp ? isp->path : std::string("?");
    out.result("the pad is in ISP mode (" + node + "); " + session.printed("exit-isp", pad->port) +
                   " lets it start its firmware again",
               JsonLine("result").add("ok", true).add("mode", "isp").add("node", node));
    return ExitOk;
}

int runExitIsp(PadSession& session, std::optional<milliseconds> wait) {
    Output& out = session.out();
    WaitOutcome found{};
    const auto pad = waitForPad(session, wait, found);
    if (!pad) return found == WaitOutcome::Interrupted ? ExitInterrupted : ExitDeviceFailure;
    if (pad->mode == core::PadMode::Application) {
        out.result("the pad runs its firmware already (" + PadSession::describe(*pad) + ")",
                   JsonLine("result").add("ok", true).add("mode", "application").add("version", pad->version));
        return ExitOk;
    }
    LoaderCloser closer{session.isp()};
    bool entered = false;
    if (const int code = takeLoader(session, *pad, entered); code != ExitOk) return code;
    const auto back = session.exitAndWait(pad->port, "");
    if (!back.ok) return back.interrupted ? ExitInterrupted : ExitDeviceFailure;
    out.result("the pad runs firmware " + back.version,
               JsonLine("result").add("ok", true).add("mode", "application").add("version", back.version));
    return ExitOk;
}

int runInfo(const std::string& path, Output& out) {
    const auto file = loadFile(path, false, out);
    if (!file) return ExitUsage;
    const LoadedFirmware& f = file->firmware;
    const std::string scrambled = f.scrambled ? "yes, " + std::to_string(f.scrambledBlocks) + " blocks" : "no";
    const std::string checksum = checksumHex(f.checksum);
    std::string text = "file       " + path + "\nsize       " + std::to_string(f.length) + " bytes\nchecksum   " +
                       checksum + "\nversion    " + f.version + "\nscrambled  " + scrambled;
    if (f.length != FirmwareSize)
        text += "\nnote       not " + std::to_string(FirmwareSize) + " bytes: flash takes it only with --force";
    const auto doubt = firmwareDoubt(file->bytes, file->image);
    if (doubt)
        text +=
            "\nnote       does not look like firmware for this pad: " + *doubt + "; flash takes it only with --force";
    JsonLine json("info");
    json.add("file", path)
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

} // namespace padflash::cli
