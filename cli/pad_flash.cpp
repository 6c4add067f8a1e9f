#include "pad_flash.h"

#include <algorithm>

#include "advice.h"
#include "backup.h"
#include "exit_codes.h"
#include "padflash/state_folder.h"

namespace padflash::cli {
namespace {

// The flash of `file` again (with what the file needed), or of a backup,
// written back byte for byte whatever version it holds.
std::string flashCommand(const PadSession& session, const FlashSettings& settings, const LoadedFile& image,
                         const std::string& port, const std::string& file, bool restore) {
    std::string command = session.printed("flash", port);
    if (restore) return command + " --raw --allow-older --allow-reinstall " + shellQuoted(file);
    if (image.raw) command += " --raw";
    if (settings.force) command += " --force";
    if (settings.allowOlder) command += " --allow-older";
    if (settings.allowReinstall) command += " --allow-reinstall";
    return command + " " + shellQuoted(file);
}

// Where a pad whose flash is not whole is now: still in ISP mode, or gone
// and back in ISP mode once it is plugged in again.
std::string whereTheCutPadIs(const isp::LoaderError& error) {
    return padWentAway(error) ? "the pad went away (unplugged or reset); plugged in again it starts in ISP mode"
                              : "the pad stays in ISP mode";
}

} // namespace

void fileFailure(Output& out, const std::string& path, const std::string& text, const std::string& reason) {
    out.failure(Failure{.step = Step::File, .reason = reason, .sentence = text}, JsonLine("error").add("file", path));
}

bool LoadedFile::carriesFirmwareVersion() const {
    return isFirmwareVersion(image[VersionMajorOffset], image[VersionMinorOffset]);
}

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

std::optional<LoadedFile> loadImageFile(const std::string& path, bool forFlash, bool force, bool raw, Output& out) {
    auto file = loadFile(path, raw, out);
    if (!file) return std::nullopt;
    if (file->bytes.empty()) {
        // Not even --force: 64 KiB of zeros is nobody's firmware.
        fileFailure(out, path, path + " is empty: there is no firmware in it", "the file is empty");
        return std::nullopt;
    }
    if (file->raw) return file;
    // What the file is comes before how long it is: a text file is no image at any length.
    if (forFlash && !force) {
        if (const auto doubt = firmwareDoubt(file->bytes, file->image)) {
            fileFailure(out, path,
                        path + " does not look like firmware for this pad: " + *doubt +
                            " (--force flashes it all the same)",
                        *doubt);
            return std::nullopt;
        }
    }
    if (file->bytes.size() != FirmwareSize && !force) {
        const std::string text = path + " is " + std::to_string(file->bytes.size()) + " bytes, not " +
                                 std::to_string(FirmwareSize) +
                                 ": the rest of the flash would be zeros (--force takes it all the same)";
        fileFailure(out, path, text, text);
        return std::nullopt;
    }
    return file;
}

JsonLine& padJson(JsonLine& json, const PadResult& result) {
    json.add("node", result.node);
    if (result.oldVersion.empty()) json.addNull("old_version");
    else json.add("old_version", result.oldVersion);
    if (!result.ok() || result.version.empty()) json.addNull("new_version");
    else json.add("new_version", result.version);
    return json;
}
JsonLine padJson(JsonLine&& json, const PadResult& result) { return padJson(json, result); }

std::optional<PadOutcome> guardVersion(const FlashSettings& settings, Output& out, const core::PadEntry& pad,
                                       const LoadedFile& file) {
    std::uint8_t padMajor = 0, padMinor = 0, fileMajor = 0, fileMinor = 0;
    if (pad.mode != core::PadMode::Application || !parseVersion(pad.version, padMajor, padMinor) ||
        !parseVersion(file.firmware.version, fileMajor, fileMinor))
        return std::nullopt;
    const int order = (padMajor << 8 | padMinor) - (fileMajor << 8 | fileMinor);
    if (order == 0 && settings.alreadyIsDone && !settings.allowReinstall) return PadOutcome::Already;
    std::string why;
    if (order > 0 && !settings.allowOlder)
        why = "the pad runs firmware " + pad.version + ", newer than " + settings.file + " (" + file.firmware.version +
              "); --allow-older writes the older one";
    else if (order == 0 && !settings.allowReinstall)
        why = "the pad runs firmware " + pad.version + " already; --allow-reinstall writes it again";
    if (why.empty()) return std::nullopt;
    out.failure(Failure{.step = Step::Version, .reason = why, .sentence = "flash refused: " + why});
    return PadOutcome::Refused;
}

namespace {

PadResult flashSteps(PadSession& session, const FlashSettings& settings, const core::PadEntry& pad,
                     const LoadedFile& file) {
    Output& out = session.out();
    isp::LoaderSession& isp = session.isp();
    PadResult result;
    result.oldVersion = pad.mode == core::PadMode::Application ? pad.version : std::string();
    result.node = pad.path;
    if (const auto guarded = guardVersion(settings, out, pad, file)) {
        result.outcome = *guarded;
        result.version = pad.version;
        return result;
    }
    const std::string& port = pad.port;

    // A backup only where nobody else can swap it before it is written back;
    // known before the pad is touched.
    std::optional<std::filesystem::path> backupFolderPath;
    if (settings.backup) {
        const auto& folder = settings.backupFolder;
        std::optional<std::string> problem;
        if (!folder) problem = "no folder for backups: " + platform::userStateFolder().unnamedWhy;
        else if ((problem = prepareBackupFolder(*folder)))
            *problem = "the backup folder " + folder->string() + " is not safe: " + *problem +
                       ", so another user could replace a backup before it is written back; " +
                       platform::userStateFolder().remedy;
        if (problem) {
            session.fail(Step::Backup, *problem + "; --no-backup flashes without one; the pad was not touched");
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
            text += " but it stays in ISP mode; " + session.printed("exit-isp", port) + " lets it start its firmware";
        return text;
    };
    std::optional<std::filesystem::path> backup;
    if (backupFolderPath) {
        out.step(Step::Backup);
        Image flash{};
        if (!isp.read(flash)) {
            const bool stopped = session.stoppedByInterrupt();
            const isp::LoaderError error = isp.lastError(); // before the exit command replaces it
            session.failIsp(error, untouched(stopped ? "stopped before the erase" : "the flash was not erased"));
            result.outcome = stopped ? PadOutcome::Interrupted : PadOutcome::Failed;
            return result;
        }
        std::string why;
        backup = saveBackup(*backupFolderPath, flash, pad.mode == core::PadMode::Isp ? "isp" : pad.version, port, why);
        if (!backup) {
            session.fail(Step::Backup, untouched(why + "; --no-backup flashes without one"));
            return result;
        }
        result.backup = backup->string();
        out.result("backup of the pad's flash: " + backup->string(), JsonLine("backup").add("file", backup->string()));
    }
    if (session.waits().interrupted()) {
        session.fail(Step::Flash, untouched("interrupted before the erase"));
        result.outcome = PadOutcome::Interrupted;
        return result;
    }

    // From the erase on, every failure says how to get the old flash back.
    const std::string restore =
        backup ? "the flash before this run is in " + backup->string() +
                     "; to write it back: " + flashCommand(session, settings, file, port, backup->string(), true)
               : std::string("no backup was taken (--no-backup)");
    const std::string again = "to finish it: " + flashCommand(session, settings, file, port, settings.file, false);
    const std::string exitIsp = session.printed("exit-isp", port);

    Progress& progress = session.progress();
    progress.hold(true);
    out.step(Step::Erase);
    if (!isp.erase()) {
        progress.hold(false);
        session.failIsp(whereTheCutPadIs(isp.lastError()) + " and its flash may be erased; " + again + "; " + restore);
        return result;
    }
    out.step(Step::Write);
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
        session.printed("verify", port) + (file.raw ? " --raw " : " ") + shellQuoted(settings.file);
    if (heldInterrupt) {
        // The write is whole: the pad may go, but nothing more is done.
        out.step(Step::ExitIsp);
        if (!isp.exit()) {
            const std::string where = padWentAway(isp.lastError()) ? whereTheCutPadIs(isp.lastError())
                                                                   : "the pad stays in ISP mode (" + exitIsp +
                                                                         " lets it start the new firmware)";
            session.failIsp("interrupted after a complete write, which was not verified; " + where + "; " + again +
                            "; " + restore);
        } else {
            session.fail(Step::Flash, "interrupted after a complete write: the pad was told to leave ISP mode; the "
                                      "write was not verified (" +
                                          verifyCommand + " checks it); " + restore);
        }
        result.outcome = PadOutcome::Interrupted;
        return result;
    }

    if (settings.verify) {
        out.step(Step::Verify);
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
        !settings.verify ? "the flash was written (not verified)" : "the flash was written and verified";
    const auto back = session.exitAndWait(
        port, written + "; " + restore, mayStayInIsp,
        written + "; the pad stays in ISP mode: " + exitIsp + " lets it start the new firmware, or flash it again: " +
            flashCommand(session, settings, file, port, settings.file, false) + "; " + restore);
    if (!back.ok) {
        if (back.interrupted) result.outcome = PadOutcome::Interrupted;
        return result;
    }
    result.version = back.version;
    result.node = back.node;
    result.inIsp = back.inIsp;
    if (!mayStayInIsp && back.version != file.firmware.version) {
        session.fail(Step::WaitReturn, "the pad that came back" +
                                           std::string(port.empty() ? "" : " at USB port " + port) + " runs firmware " +
                                           (back.version.empty() ? std::string("unknown") : back.version) + ", not " +
                                           file.firmware.version + " of " + settings.file +
                                           ": another pad, or the new firmware did not start; " + restore);
        return result;
    }
    result.outcome = PadOutcome::Flashed;
    return result;
}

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

void writeDown(BenchRecord& record, PadSession& session, const core::PadEntry& pad, const LoadedFile& file,
               const PadResult& result, double seconds) {
    PadRecord line{.time = std::time(nullptr),
                   .port = pad.port,
                   .serial = pad.serial,
                   .oldVersion = result.oldVersion,
                   .newVersion = result.ok() ? result.version : std::string(),
                   .backup = result.backup,
                   .seconds = seconds,
                   .result = outcomeName(result.outcome),
                   .reason = {}};
    if (result.outcome == PadOutcome::Refused)
        line.reason = "version guard: the pad runs firmware " + pad.version + ", the file holds " + file.firmware.version;
    else if (!result.ok()) line.reason = session.failureReason();
    std::string why;
    if (!record.add(line, why))
        session.out().warning("the bench record was not written: " + why,
                              JsonLine("record_failed").add("file", record.path()));
}

} // namespace

PadResult flashPad(PadSession& session, const FlashSettings& settings, const core::PadEntry& pad,
                   const LoadedFile& file) {
    const double start = session.out().elapsed();
    const PadResult result = flashSteps(session, settings, pad, file);
    if (settings.record) writeDown(*settings.record, session, pad, file, result, session.out().elapsed() - start);
    return result;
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

std::string flashedText(const FlashSettings& settings, const LoadedFile& file, const PadResult& result) {
    const std::string now =
        result.inIsp ? "the pad stays in ISP mode: its loader starts no firmware from what " + settings.file + " holds"
                     : "the pad now runs firmware " + result.version;
    if (!settings.verify) return "written, not verified (--no-verify): " + now;
    if (file.raw) return "written back byte for byte and verified: " + now;
    return "flashed: " + now;
}

} // namespace padflash::cli
