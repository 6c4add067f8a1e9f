#include "commands.h"

#include "advice.h"
#include "pad_session.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "backup.h"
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

// ---- The firmware file --------------------------------------------------------

struct LoadedFile {
    std::vector<std::uint8_t> bytes;
    LoadedFirmware firmware;
    Image image{};
    bool raw = false; // a whole flash image written byte for byte (--raw): a backup, a dump
    // Whether a pad running this image tells a version to hold it against:
    // a raw image may hold none (an erased or a cut flash).
    bool carriesFirmwareVersion() const {
        return isFirmwareVersion(image[VersionMajorOffset], image[VersionMinorOffset]);
    }
};

void fileFailure(Output& out, const std::string& path, const std::string& text, const std::string& reason) {
    out.failure(text, JsonLine("error").add("operation", "file").add("file", path).add("reason", reason));
}

// Reads FILE: as "Load File" does (descrambled, the mark and count cleared,
// whatever the file holds there), or with `raw` exactly as it is, for a
// backup or a dump to go back byte for byte. nullopt after telling why.
std::optional<LoadedFile> loadFile(const std::string& path, bool raw, Output& out) {
    auto read = readFirmwareFile(path);
    if (const auto* error = std::get_if<FirmwareFileError>(&read)) {
        const std::string text = error->reason.empty() ? error->message : error->message + ": " + error->reason;
        fileFailure(out, path, text, text);
        return std::nullopt;
    }
    LoadedFile file;
    file.bytes = std::move(std::get<std::vector<std::uint8_t>>(read));
    file.raw = raw;
    if (!raw) {
        file.firmware = loadFirmware(file.bytes, file.image);
        return file;
    }
    if (file.bytes.size() != FirmwareSize) {
        const std::string text = path + " is " + std::to_string(file.bytes.size()) + " bytes, not " +
                                 std::to_string(FirmwareSize) + ": --raw takes a whole flash image (a backup, a dump)";
        fileFailure(out, path, text, text);
        return std::nullopt;
    }
    std::copy(file.bytes.begin(), file.bytes.end(), file.image.begin());
    file.firmware.length = file.bytes.size();
    file.firmware.checksum = imageChecksum(file.bytes);
    file.firmware.version = versionString(file.image);
    return file;
}

// A file for the flash or the verify: never empty, exactly 64 KiB unless
// --force, and like firmware for this pad unless --force or --raw.
std::optional<LoadedFile> loadImageFile(const CliOptions& options, Output& out) {
    auto file = loadFile(options.file, options.raw, out);
    if (!file) return std::nullopt;
    if (file->bytes.empty()) {
        // Not even --force: 64 KiB of zeros is nobody's firmware.
        fileFailure(out, options.file, options.file + " is empty: there is no firmware in it", "the file is empty");
        return std::nullopt;
    }
    if (file->raw) return file;
    // What the file is comes before how long it is: a text file is no image at any length.
    if (options.command == Command::Flash && !options.force) {
        if (const auto doubt = firmwareDoubt(file->bytes, file->image)) {
            fileFailure(out, options.file,
                        options.file + " does not look like firmware for this pad: " + *doubt +
                            " (--force flashes it all the same)",
                        *doubt);
            return std::nullopt;
        }
    }
    if (file->bytes.size() != FirmwareSize && !options.force) {
        const std::string text = options.file + " is " + std::to_string(file->bytes.size()) + " bytes, not " +
                                 std::to_string(FirmwareSize) +
                                 ": the rest of the flash would be zeros (--force takes it all the same)";
        fileFailure(out, options.file, text, text);
        return std::nullopt;
    }
    return file;
}

// The pads whose ISP mode this user asked for with enter-isp: such a pad has
// its firmware; any other pad that is in ISP mode came up there by itself,
// which a loader does only without valid firmware. Kept by instance, so a
// re-plug forgets it.
std::optional<std::filesystem::path> requestedIspFile() {
    const auto folder = stateFolder(std::getenv("XDG_STATE_HOME"), std::getenv("HOME"));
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

// How one pad's flash ended.
enum class PadOutcome { Flashed, Already, Refused, Failed, Interrupted };

struct PadResult {
    PadOutcome outcome = PadOutcome::Failed;
    std::string oldVersion; // empty: the pad started in ISP mode
    std::string version;
    std::string node; // the pad's hidraw node, back in application mode when flashed
    bool inIsp = false; // flashed with a raw image that its loader does not start
};

// A flashed pad in the JSON stream: its node, and its versions before and
// after (null where there is none: a pad that started in ISP mode, a failure).
JsonLine& padJson(JsonLine& json, const PadResult& result) {
    json.add("node", result.node);
    if (result.oldVersion.empty()) json.addNull("old_version");
    else json.add("old_version", result.oldVersion);
    const bool done = result.outcome == PadOutcome::Flashed || result.outcome == PadOutcome::Already;
    if (!done || result.version.empty()) json.addNull("new_version");
    else json.add("new_version", result.version);
    return json;
}
JsonLine padJson(JsonLine&& json, const PadResult& result) { return padJson(json, result); }

// The version guard of `flash`, as firmware updaters have it: nullopt goes
// on; otherwise the outcome, told. A pad whose version is not known (ISP mode,
// or one that does not say) is always written.
std::optional<PadOutcome> guardVersion(const CliOptions& options, Output& out, const core::PadEntry& pad,
                                       const LoadedFile& file) {
    std::uint8_t padMajor = 0, padMinor = 0, fileMajor = 0, fileMinor = 0;
    if (pad.mode != core::PadMode::Application || !parseVersion(pad.version, padMajor, padMinor) ||
        !parseVersion(file.firmware.version, fileMajor, fileMinor))
        return std::nullopt;
    const int order = (padMajor << 8 | padMinor) - (fileMajor << 8 | fileMinor);
    if (order == 0 && options.loop && !options.allowReinstall) return PadOutcome::Already;
    std::string why;
    if (order > 0 && !options.allowOlder)
        why = "the pad runs firmware " + pad.version + ", newer than " + options.file + " (" + file.firmware.version +
              "); --allow-older writes the older one";
    else if (order == 0 && !options.allowReinstall)
        why = "the pad runs firmware " + pad.version + " already; --allow-reinstall writes it again";
    if (why.empty()) return std::nullopt;
    out.failure("flash refused: " + why, JsonLine("error").add("operation", "version").add("reason", why));
    return PadOutcome::Refused;
}

// The flash of `file` again (with what the file needed), or of a backup,
// written back byte for byte whatever version it holds.
std::string flashCommand(const CliOptions& options, const std::string& port, const std::string& file, bool restore) {
    std::string command = printedCommand(options, "flash", port);
    if (restore) return command + " --raw --allow-older --allow-reinstall " + shellQuoted(file);
    if (options.raw) command += " --raw";
    if (options.force) command += " --force";
    if (options.allowOlder) command += " --allow-older";
    if (options.allowReinstall) command += " --allow-reinstall";
    return command + " " + shellQuoted(file);
}

// What a pad's loader did with the last report: the device went away
// (unplugged, or reset) rather than refused or answered wrong.
bool padWentAway(const isp::LoaderError& error) { return error.system.kind == platform::ErrorKind::Gone; }

// Where a pad whose flash is not whole is now: still in ISP mode, or gone
// and back in ISP mode once it is plugged in again.
std::string whereTheCutPadIs(const isp::LoaderError& error) {
    return padWentAway(error) ? "the pad went away (unplugged or reset); plugged in again it starts in ISP mode"
                              : "the pad stays in ISP mode";
}

// One pad from application or ISP mode to its new firmware: version guard,
// enter ISP mode, backup, erase and write (held against one Ctrl-C), verify,
// exit, and the same pad back with the file's version. The result (and its
// failure) has been told when it returns.
PadResult flashPad(PadSession& session, const core::PadEntry& pad, const LoadedFile& file) {
    const CliOptions& options = session.options();
    Output& out = session.out();
    isp::LoaderSession& isp = session.isp();
    PadResult result;
    result.oldVersion = pad.mode == core::PadMode::Application ? pad.version : std::string();
    result.node = pad.path;
    if (const auto guarded = guardVersion(options, out, pad, file)) {
        result.outcome = *guarded;
        result.version = pad.version;
        return result;
    }
    const std::string& port = pad.port;

    // A backup only where nobody else can swap it before it is written back;
    // known before the pad is touched.
    std::optional<std::filesystem::path> backupFolderPath;
    if (!options.noBackup) {
        const auto folder = backupFolder(std::getenv("XDG_STATE_HOME"), std::getenv("HOME"));
        std::optional<std::string> problem;
        if (!folder) problem = "no folder for backups: neither XDG_STATE_HOME nor HOME is an absolute path";
        else if ((problem = prepareBackupFolder(*folder)))
            *problem = "the backup folder " + folder->string() + " is not safe: " + *problem +
                       ", so another user could replace a backup before it is written back; set "
                       "XDG_STATE_HOME to a folder of your own";
        if (problem) {
            session.fail("backup", *problem + "; --no-backup flashes without one; the pad was not touched");
            return result;
        }
        backupFolderPath = folder;
    }

    LoaderCloser closer{isp};
    bool entered = false;
    switch (session.takeLoader(pad, entered)) {
    case PadSession::Taken::Ok: break;
    case PadSession::Taken::Failed: return result;
    case PadSession::Taken::Interrupted: result.outcome = PadOutcome::Interrupted; return result;
    }

    // Before anything changes: a way back to what the pad held.
    const auto untouched = [&](const std::string& what) {
        // A pad that this run put into ISP mode still has its firmware.
        std::string text = what + "; the pad's flash is untouched";
        if (entered && isp.exit()) text += " and it was told to leave ISP mode";
        else if (entered && padWentAway(isp.lastError())) text += " and the pad went away (unplugged or reset)";
        else if (entered)
            text += " but it stays in ISP mode; " + printedCommand(options, "exit-isp", port) +
                    " lets it start its firmware";
        return text;
    };
    std::optional<std::filesystem::path> backup;
    if (backupFolderPath) {
        out.step("backup");
        Image flash{};
        if (!isp.read(flash)) {
            const bool stopped = session.stoppedByInterrupt();
            const isp::LoaderError error = isp.lastError(); // before the exit command replaces it
            session.failIsp(error, untouched(stopped ? "stopped before the erase" : "the flash was not erased"));
            result.outcome = stopped ? PadOutcome::Interrupted : PadOutcome::Failed;
            return result;
        }
        std::string why;
        backup =
            saveBackup(*backupFolderPath, flash, pad.mode == core::PadMode::Isp ? "isp" : pad.version, port, why);
        if (!backup) {
            session.fail("backup", untouched(why + "; --no-backup flashes without one"));
            return result;
        }
        out.result("backup of the pad's flash: " + backup->string(), JsonLine("backup").add("file", backup->string()));
    }
    if (interrupts().raised()) {
        session.fail("flash", untouched("interrupted before the erase"));
        result.outcome = PadOutcome::Interrupted;
        return result;
    }

    // From the erase on, every failure says how to get the old flash back.
    const std::string restore = backup ? "the flash before this run is in " + backup->string() +
                                             "; to write it back: " + flashCommand(options, port, backup->string(), true)
                                       : std::string("no backup was taken (--no-backup)");
    const std::string again = "to finish it: " + flashCommand(options, port, options.file, false);
    const std::string exitIsp = printedCommand(options, "exit-isp", port);

    Progress& progress = session.progress();
    progress.hold(true);
    out.step("erase");
    if (!isp.erase()) {
        progress.hold(false);
        session.failIsp(whereTheCutPadIs(isp.lastError()) + " and its flash may be erased; " + again + "; " + restore);
        return result;
    }
    out.step("write");
    if (!isp.write(file.image)) {
        const bool stopped = session.stoppedByInterrupt();
        progress.hold(false);
        const std::size_t page = isp.lastError().page.value_or(0);
        const std::string written =
            page == 0 ? "no page was written" : "pages 0 to " + std::to_string(page - 1) + " are written";
        session.failIsp(std::string(stopped ? "stopped by the second interrupt; " : "") +
                        "the pad's flash is incomplete (" + written + ") and " + whereTheCutPadIs(isp.lastError()) +
                        "; " + again + "; " + restore);
        result.outcome = stopped ? PadOutcome::Interrupted : PadOutcome::Failed;
        return result;
    }
    const bool heldInterrupt = progress.heldInterrupt();
    progress.hold(false);
    const std::string verifyCommand =
        printedCommand(options, "verify", port) + (file.raw ? " --raw " : " ") + shellQuoted(options.file);
    if (heldInterrupt) {
        // The write is whole: the pad may go, but nothing more is done.
        out.step("exit ISP mode");
        if (!isp.exit()) {
            const std::string where = padWentAway(isp.lastError())
                                          ? whereTheCutPadIs(isp.lastError())
                                          : "the pad stays in ISP mode (" + exitIsp + " lets it start the new firmware)";
            session.failIsp("interrupted after a complete write, which was not verified; " + where + "; " + again +
                            "; " + restore);
        } else {
            session.fail("flash", "interrupted after a complete write: the pad was told to leave ISP mode; the "
                                  "write was not verified (" +
                                      verifyCommand + " checks it); " + restore);
        }
        result.outcome = PadOutcome::Interrupted;
        return result;
    }

    if (!options.noVerify) {
        out.step("verify");
        std::optional<isp::FlashMismatch> mismatch;
        if (!isp.verify(file.image, mismatch)) {
            const std::string advice = whereTheCutPadIs(isp.lastError()) + "; " + again + "; " + restore;
            if (mismatch) {
                session.failMismatch(*mismatch, "the pad stays in ISP mode; " + again + "; " + restore,
                                     "the write finished and verifying failed: ");
            } else if (session.stoppedByInterrupt()) {
                session.failIsp("the write finished; the pad stays in ISP mode (" + exitIsp +
                                " lets it start the new firmware); " + restore);
                result.outcome = PadOutcome::Interrupted;
            } else {
                session.failIsp("the write finished and verifying failed; " + advice);
            }
            return result;
        }
    }

    // A raw image without a firmware version (a backup of a cut or erased
    // flash) is what the loader may not start: the pad may stay in ISP mode.
    const bool mayStayInIsp = file.raw && !file.carriesFirmwareVersion();
    const std::string written =
        options.noVerify ? "the flash was written (not verified)" : "the flash was written and verified";
    const auto back = session.exitAndWait(port, written + "; " + restore, mayStayInIsp,
                                          written + "; the pad stays in ISP mode: " + exitIsp +
                                              " lets it start the new firmware, or flash it again: " +
                                              flashCommand(options, port, options.file, false) + "; " + restore);
    if (!back.ok) {
        if (back.interrupted) result.outcome = PadOutcome::Interrupted;
        return result;
    }
    result.version = back.version;
    result.node = back.node;
    result.inIsp = back.inIsp;
    if (!mayStayInIsp && back.version != file.firmware.version) {
        session.fail("wait for the pad",
                     "the pad that came back" + std::string(port.empty() ? "" : " at USB port " + port) +
                         " runs firmware " + (back.version.empty() ? std::string("unknown") : back.version) + ", not " +
                         file.firmware.version + " of " + options.file +
                         ": another pad, or the new firmware did not start; " + restore);
        return result;
    }
    result.outcome = PadOutcome::Flashed;
    return result;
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

int runList(const CliOptions& options, Output& out, PadSession& session) {
    core::PadList list;
    const auto found = session.waitUntil(
        [&] {
            list = session.pads();
            return !list.pads.empty();
        },
        toMilliseconds(options.waitSeconds.value_or(0)));
    const auto requested = requestedIspInstances();
    for (const auto& pad : list.pads) {
        // A loader keeps the pad only without a firmware to start, unless asked to.
        const bool noFirmware = pad.mode == core::PadMode::Isp && !requested.contains(pad.instanceId);
        JsonLine json("pad");
        json.add("mode", modeName(pad.mode)).add("vid", checksumHex(pad.vendor)).add("pid", checksumHex(pad.product));
        if (pad.mode == core::PadMode::Application) json.add("version", pad.version);
        if (pad.mode == core::PadMode::Isp) json.add("valid_firmware", !noFirmware);
        json.add("node", pad.path).add("port", pad.port);
        if (!pad.serial.empty()) json.add("serial", pad.serial);
        out.result(padLine(pad) + (noFirmware ? "  isp, no valid firmware (flash recovers it)" : ""), json);
    }
    for (const auto& device : list.unopened) {
        std::string text = core::unopenedText(device);
        if (device.permissionDenied) text += "; " + udevAdvice();
        out.failure(text, JsonLine("unopened")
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
    out.failure(text,
                JsonLine("error").add("operation", "select").add("reason", "more than one pad").add("ports", ports));
    return false;
}

// A pad to work on, waited for with --wait; nullopt after telling why.
std::optional<core::PadEntry> waitForPad(const CliOptions& options, Output& out, PadSession& session,
                                         WaitOutcome& outcome) {
    std::optional<core::PadEntry> pad;
    outcome = session.waitUntil([&] { return (pad = session.findPad({})).has_value(); },
                                toMilliseconds(options.waitSeconds.value_or(0)), [&] { out.step("wait for a pad"); });
    if (outcome == WaitOutcome::Found) return pad;
    session.reportNoPad(outcome == WaitOutcome::Interrupted ? "interrupted before a pad was found"
                        : session.port()                    ? "no pad found at port " + *session.port()
                                                            : "no pad found");
    return std::nullopt;
}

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

// The success of one pad's flash, as it was checked.
std::string flashedText(const CliOptions& options, const LoadedFile& file, const PadResult& result) {
    const std::string now = result.inIsp ? "the pad stays in ISP mode: its loader starts no firmware from what " +
                                               options.file + " holds"
                                         : "the pad now runs firmware " + result.version;
    if (options.noVerify) return "written, not verified (--no-verify): " + now;
    if (file.raw) return "written back byte for byte and verified: " + now;
    return "flashed: " + now;
}

// Flashes one pad, or pad after pad with --loop; one summary line per pad.
int runFlash(const CliOptions& options, Output& out, PadSession& session, const LoadedFile& file) {
    if (!options.loop) {
        WaitOutcome found{};
        const auto pad = waitForPad(options, out, session, found);
        if (!pad) return found == WaitOutcome::Interrupted ? ExitInterrupted : ExitDeviceFailure;
        const double start = out.elapsed();
        const auto result = flashPad(session, *pad, file);
        if (result.outcome != PadOutcome::Flashed) {
            out.result("", padJson(JsonLine("result"), result));
            return exitCodeOf(result.outcome);
        }
        out.result(flashedText(options, file, result) + " (" + seconds(out.elapsed() - start) + ")",
                   padJson(JsonLine("result"), result)
                       .add("verified", !options.noVerify)
                       .add("seconds", out.elapsed() - start));
        return ExitOk;
    }

    out.note("flashing pad after pad; Ctrl-C ends between pads");
    std::set<std::string> done;
    int number = 0, flashed = 0, already = 0, failed = 0;
    bool interrupted = false;
    const std::optional<std::string> fixedPort = session.port();
    for (;;) {
        std::optional<core::PadEntry> pad;
        const auto outcome = session.waitUntil([&] { return (pad = session.findPad(done)).has_value(); }, std::nullopt,
                                               [&] { out.step("wait for the next pad"); });
        if (outcome != WaitOutcome::Found) break; // Ctrl-C while waiting: a clean end
        ++number;
        const double start = out.elapsed();
        const auto result = flashPad(session, *pad, file);
        const double taken = out.elapsed() - start;
        std::string summary = "pad " + std::to_string(number) + ": ";
        switch (result.outcome) {
        case PadOutcome::Flashed:
            ++flashed;
            summary += std::string(options.noVerify ? "ok (not verified), " : "ok, ") + "firmware " + result.version;
            break;
        case PadOutcome::Already:
            ++already;
            summary += "already " + result.version;
            break;
        case PadOutcome::Refused:
            ++failed;
            summary += "REFUSED, firmware " + result.version;
            break;
        case PadOutcome::Failed:
            ++failed;
            summary += "FAILED";
            break;
        case PadOutcome::Interrupted:
            ++failed;
            interrupted = true;
            summary += "STOPPED";
            break;
        }
        const bool ok = result.outcome == PadOutcome::Flashed || result.outcome == PadOutcome::Already;
        out.result(summary + ", " + seconds(taken),
                   padJson(JsonLine("pad_result").add("number", number).add("ok", ok), result)
                       .add("already", result.outcome == PadOutcome::Already)
                       .add("seconds", taken));
        if (interrupts().raised()) break;
        // Whatever is plugged in now has had its turn; the next pad is a new one.
        done.merge(session.presentInstances());
        done.insert(pad->instanceId);
        // The next pad may be at another port, unless --port named one.
        if (!fixedPort) session.keepToAnyPort();
    }
    std::string summary =
        std::to_string(number) + (number == 1 ? " pad: " : " pads: ") + std::to_string(flashed) + " flashed, ";
    if (already > 0) summary += std::to_string(already) + " already on " + file.firmware.version + ", ";
    out.result(
        summary + std::to_string(failed) + " failed",
        JsonLine("result").add("pads", number).add("flashed", flashed).add("already", already).add("failed", failed));
    if (interrupted) return ExitInterrupted;
    return failed == 0 ? ExitOk : ExitDeviceFailure;
}

std::string versionOrUnknown(const std::string& version) { return version.empty() ? "?" : version; }

// ---- Gang flashing: every pad at once -------------------------------------------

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
GangResult flashAtPort(const CliOptions& options, Output& parent, const std::string& port, const LoadedFile& file,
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
    PadResult flashed;
    if (!pad) {
        session.reportNoPad("the pad at port " + port + " is gone");
    } else {
        flashed = flashPad(session, *pad, file);
        result.oldVersion = pad->mode == core::PadMode::Isp ? "-" : versionOrUnknown(pad->version);
    }
    result.outcome = flashed.outcome;
    result.version = flashed.version;
    result.failure = result.outcome == PadOutcome::Refused ? std::string("version guard") : session.failureSummary();
    result.seconds = out.elapsed() - start;
    result.seen = session.presentInstances();
    std::string text;
    switch (result.outcome) {
    case PadOutcome::Flashed:
        text = std::string(options.noVerify ? "ok (not verified), " : "ok, ") + "firmware " +
               versionOrUnknown(result.version);
        break;
    case PadOutcome::Already: text = "already " + result.version; break;
    case PadOutcome::Refused: text = "REFUSED, firmware " + result.version; break;
    case PadOutcome::Failed: text = "FAILED at " + result.failure; break;
    case PadOutcome::Interrupted: text = "STOPPED at " + result.failure; break;
    }
    JsonLine json = padJson(JsonLine("pad_result").add("ok", result.ok()), flashed);
    json.add("already", result.outcome == PadOutcome::Already);
    if (!result.ok()) json.add("failure", result.failure);
    out.result(text + ", " + seconds(result.seconds), json.add("seconds", result.seconds));
    return result;
}

// The closing table of a gang run and its exit status.
int gangSummary(Output& out, const std::vector<GangResult>& results) {
    out.closeBoard();
    int failed = 0, already = 0;
    bool interrupted = false;
    if (!out.json()) out.result("port      old -> new      result                          seconds", JsonLine("table"));
    for (const auto& r : results) {
        failed += r.ok() ? 0 : 1;
        already += r.outcome == PadOutcome::Already ? 1 : 0;
        interrupted = interrupted || r.outcome == PadOutcome::Interrupted;
        if (out.json()) continue; // each pad told its own pad_result
        char line[256];
        const std::string versions = r.oldVersion + " -> " + (r.ok() ? versionOrUnknown(r.version) : "-");
        const std::string outcome = r.outcome == PadOutcome::Already       ? "already"
                                    : r.ok()                               ? "ok"
                                    : r.outcome == PadOutcome::Interrupted ? "STOPPED " + r.failure
                                                                           : "FAILED " + r.failure;
        std::snprintf(line, sizeof line, "%-9s %-15s %-31s %7.2f", r.port.c_str(), versions.c_str(), outcome.c_str(),
                      r.seconds);
        out.result(line, JsonLine("table"));
    }
    const int count = static_cast<int>(results.size());
    std::string summary = std::to_string(count) + (count == 1 ? " pad: " : " pads: ") +
                          std::to_string(count - failed - already) + " flashed, ";
    if (already > 0) summary += std::to_string(already) + " already on the file's version, ";
    out.result(summary + std::to_string(failed) + " failed", JsonLine("result")
                                                                 .add("pads", count)
                                                                 .add("flashed", count - failed - already)
                                                                 .add("already", already)
                                                                 .add("failed", failed));
    if (interrupted) return ExitInterrupted;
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
        return found == WaitOutcome::Interrupted ? ExitInterrupted : ExitDeviceFailure;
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
            workers.emplace_back([&, i] { results[i] = flashAtPort(options, out, ports[i], file, {}); });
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
        if (interrupts().raised()) break;
        for (const auto& pad : core::listPadsUnopened(hid, options.appVid)) {
            if (busy.contains(pad.port) || handled.contains(pad.instanceId)) continue;
            auto worker = std::make_unique<Worker>();
            Worker* w = worker.get();
            const std::string port = pad.port;
            const std::set<std::string> skip = handled;
            w->thread = std::jthread([&options, &out, &file, &wakeup, w, port, skip] {
                w->result = flashAtPort(options, out, port, file, skip);
                w->done = true;
                wakeup.wake();
            });
            busy.emplace(port, std::move(worker));
        }
        const std::array<int, 3> descriptors{notices->descriptor(), interrupts().descriptor(), wakeup.descriptor()};
        const auto ready = platform::waitReadable(descriptors, std::nullopt);
        if (ready && *ready == 0) notices->drain();
        if (ready && *ready == 2) wakeup.drain();
    }
    // Ctrl-C: each pad in progress finishes its write (or stops at a page
    // boundary on a second Ctrl-C) and is told as it ends.
    for (auto& [port, worker] : busy) worker->thread.join();
    reap();
    return gangSummary(out, results);
}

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
int withLoader(const CliOptions& options, Output& out, PadSession& session, Read read) {
    WaitOutcome found{};
    const auto pad = waitForPad(options, out, session, found);
    if (!pad) return found == WaitOutcome::Interrupted ? ExitInterrupted : ExitDeviceFailure;
    LoaderCloser closer{session.isp()};
    bool entered = false;
    if (const int code = takeLoader(session, *pad, entered); code != ExitOk) return code;
    int code = read();
    if (code == ExitDeviceFailure && session.stoppedByInterrupt()) code = ExitInterrupted;
    if (!entered) return code;
    // Also after a failed or stopped read: the flash is as it was.
    const auto back = session.exitAndWait(pad->port, "the pad's flash is untouched");
    if (!back.ok) return code == ExitOk ? (back.interrupted ? ExitInterrupted : ExitDeviceFailure) : code;
    out.note("the pad is back in application mode with firmware " + back.version);
    return code;
}

int runVerify(const CliOptions& options, Output& out, PadSession& session, const LoadedFile& file) {
    return withLoader(options, out, session, [&] {
        out.step("verify");
        std::optional<isp::FlashMismatch> mismatch;
        if (!session.isp().verify(file.image, mismatch)) {
            if (mismatch) session.failMismatch(*mismatch);
            else session.failIsp();
            return ExitDeviceFailure;
        }
        out.result("the flash equals " + options.file, JsonLine("result").add("ok", true).add("file", options.file));
        return ExitOk;
    });
}

int runDump(const CliOptions& options, Output& out, PadSession& session) {
    // The pad is read only when there is somewhere to put what it holds.
    std::error_code error;
    const auto folder = std::filesystem::absolute(options.file, error).parent_path();
    if (error || !std::filesystem::is_directory(folder, error)) {
        const std::string why = "cannot write " + options.file + ": no folder " + folder.string();
        fileFailure(out, options.file, why, why);
        return ExitUsage;
    }
    // The dump takes the name of a regular file only: a FIFO, a device node
    // or a folder there is refused before the pad is touched, never replaced.
    const auto target = std::filesystem::status(options.file, error);
    if (std::filesystem::exists(target) && !std::filesystem::is_regular_file(target)) {
        const std::string why = "cannot write " + options.file + ": it is " +
                                (std::filesystem::is_directory(target) ? "a folder" : "not a regular file") +
                                "; dump writes a new file or replaces a regular one";
        fileFailure(out, options.file, why, why);
        return ExitUsage;
    }
    return withLoader(options, out, session, [&] {
        out.step("read");
        Image flash{};
        if (!session.isp().read(flash)) return session.failIsp(), ExitDeviceFailure;
        std::string why;
        if (!platform::writeWholeFile(options.file, flash, why)) {
            out.failure(why, JsonLine("error").add("operation", "file").add("file", options.file).add("reason", why));
            return ExitUsage;
        }
        out.result("dumped " + std::to_string(flash.size()) + " bytes to " + options.file,
                   JsonLine("result").add("ok", true).add("file", options.file).add("size", flash.size()));
        return ExitOk;
    });
}

// The bench's single steps.
int runEnterIsp(const CliOptions& options, Output& out, PadSession& session) {
    WaitOutcome found{};
    const auto pad = waitForPad(options, out, session, found);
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
    out.result("the pad is in ISP mode (" + node + "); " + printedCommand(options, "exit-isp", pad->port) +
                   " lets it start its firmware again",
               JsonLine("result").add("ok", true).add("mode", "isp").add("node", node));
    return ExitOk;
}

int runExitIsp(const CliOptions& options, Output& out, PadSession& session) {
    WaitOutcome found{};
    const auto pad = waitForPad(options, out, session, found);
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

} // namespace

int runInfo(const CliOptions& options, Output& out) {
    const auto file = loadFile(options.file, false, out);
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
        text +=
            "\nnote       does not look like firmware for this pad: " + *doubt + "; flash takes it only with --force";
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
    case Command::EnterIsp: return runEnterIsp(options, out, session);
    case Command::ExitIsp: return runExitIsp(options, out, session);
    case Command::Info: break;
    }
    return runInfo(options, out);
}

} // namespace padflash::cli
