#include "pad_flash.h"

#include <algorithm>

#include "advice.h"
#include "backup.h"
#include "padflash/state_folder.h"
#include "padflash/temp_image.h"

namespace padflash::cli {
namespace {

// What a printed command does: flash the file again, or write a backup back.
enum class Printed { Again, WriteBack, WriteBackIntoIsp };

// The flash of `file` again (with what the file needed), or of a backup,
// written back byte for byte whatever version it holds; into a pad in ISP
// mode only where the cut pad stays in it, so that it never lands on a
// healthy pad plugged in meanwhile.
std::string flashCommand(const PadSession& session, const FlashSettings& settings, const LoadedFile& image,
                         const std::string& port, const std::string& file, Printed what) {
    std::string command = session.printed("flash", port);
    if (what != Printed::Again)
        return command + " --raw" + (what == Printed::WriteBackIntoIsp ? " --expect-isp" : "") +
               " --allow-older --allow-reinstall " + shellQuoted(file);
    if (image.raw) command += " --raw";
    if (settings.force) command += " --force";
    if (settings.allowOlder) command += " --allow-older";
    // The pad stays in ISP mode, its flash may hold the file's version
    // already (a verify or exit failure, a write cut after the version's
    // page), and a pad in ISP mode is guarded by what its flash holds.
    command += " --allow-reinstall";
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
    // A raw image goes into the pad unjudged: it must be the user's own (a
    // backup in a folder that was open may have been swapped by someone else).
    if (raw) {
        if (const std::string why = platform::untrustedFileReason(path); !why.empty()) {
            fileFailure(out, path,
                        "refused: " + why + "; --raw writes only a file of your own that nobody else may write", why);
            return std::nullopt;
        }
    }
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

std::optional<PadOutcome> guardVersion(const FlashSettings& settings, Output& out, const core::PadEntry& pad,
                                       const LoadedFile& file) {
    if (pad.mode != core::PadMode::Application) return std::nullopt;
    return guardVersion(settings, out, pad.version, "the pad runs firmware ", {}, file);
}

std::optional<PadOutcome> guardVersion(const FlashSettings& settings, Output& out, const std::string& padVersion,
                                       const std::string& holds, const std::string& after, const LoadedFile& file) {
    std::uint8_t padMajor = 0, padMinor = 0, fileMajor = 0, fileMinor = 0;
    if (!parseVersion(padVersion, padMajor, padMinor) || !parseVersion(file.firmware.version, fileMajor, fileMinor))
        return std::nullopt;
    const int order = (padMajor << 8 | padMinor) - (fileMajor << 8 | fileMinor);
    if (order == 0 && settings.alreadyIsDone && !settings.allowReinstall) return PadOutcome::Already;
    std::string why;
    if (order > 0 && !settings.allowOlder)
        why = holds + padVersion + ", newer than " + settings.file + " (" + file.firmware.version +
              "); --allow-older writes the older one";
    else if (order == 0 && !settings.allowReinstall)
        why = holds + padVersion + " already; --allow-reinstall writes it again";
    if (why.empty()) return std::nullopt;
    out.failure(Failure{.step = Step::Version, .reason = why, .sentence = "flash refused: " + why + after});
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
    if (settings.expectIsp && pad.mode != core::PadMode::Isp) {
        const std::string why = "the pad runs " + PadSession::describe(pad) +
                                ", not in ISP mode as a pad whose write was cut stays: it may be another pad; "
                                "without --expect-isp " +
                                settings.file + " is written into it all the same";
        out.failure(Failure{.step = Step::Version, .reason = why, .sentence = "flash refused: " + why});
        result.outcome = PadOutcome::Refused;
        result.version = pad.version;
        return result;
    }

    // A backup only where nobody else can swap it before it is written back;
    // known before the pad is touched.
    std::optional<std::filesystem::path> backupFolderPath;
    if (settings.backup) {
        const auto& folder = settings.backupFolder;
        std::optional<std::string> problem;
        std::vector<std::filesystem::path> closed;
        if (!folder) problem = "no folder for backups: " + platform::userStateFolder().unnamedWhy;
        else if ((problem = prepareBackupFolder(*folder, &closed)))
            *problem = "the backup folder " + folder->string() + " is not safe: " + *problem +
                       ", so another user could replace a backup before it is written back; " +
                       platform::userStateFolder().remedy;
        for (const auto& own : closed)
            out.warning("the folder " + own.string() +
                            " was open to other users and is now closed to them; a backup that was already in it "
                            "is written back only when it is yours and nobody else may write it",
                        JsonLine("folder_closed").add("folder", own.string()));
        if (problem) {
            // A write-back comes from the folder that cannot be trusted: no way around that is offered.
            session.fail(Step::Backup, *problem + (file.raw ? "" : "; --no-backup flashes without one") +
                                           "; the pad was not touched");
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
    // A pad in ISP mode tells no version: its flash does. Read for the
    // backup, or for the version guard alone.
    const bool inIsp = pad.mode == core::PadMode::Isp;
    if (backupFolderPath || inIsp) {
        out.step(backupFolderPath ? Step::Backup : Step::Read);
        Image flash{};
        if (!isp.read(flash)) {
            const bool stopped = session.stoppedByInterrupt();
            const isp::LoaderError error = isp.lastError(); // before the exit command replaces it
            session.failIsp(error, untouched(stopped ? "stopped before the erase" : "the flash was not erased"));
            result.outcome = stopped ? PadOutcome::Interrupted : PadOutcome::Failed;
            return result;
        }
        // Firmware that the loader did not start (it was asked into ISP mode,
        // or a Ctrl-C left it there) is guarded as a running pad's would be;
        // only a flash without a version (erased, cut) is written unguarded.
        if (inIsp && isFirmwareVersion(flash[VersionMajorOffset], flash[VersionMinorOffset])) {
            const std::string held = versionString(flash);
            const std::string stays = "; the pad stays in ISP mode: " + session.printed("exit-isp", port) +
                                      " lets it start its firmware " + held;
            if (const auto guarded =
                    guardVersion(settings, out, held, "the pad (in ISP mode) holds firmware ", stays, file)) {
                if (*guarded == PadOutcome::Already)
                    out.note("the pad holds firmware " + held + " already" + stays);
                result.outcome = *guarded;
                result.version = held;
                return result;
            }
        }
        if (backupFolderPath) {
            std::string why;
            backup = saveBackup(*backupFolderPath, flash, inIsp ? "isp" : pad.version, port, why);
            if (!backup) {
                session.fail(Step::Backup, untouched(why + "; --no-backup flashes without one"));
                return result;
            }
            result.backup = backup->string();
            out.result("backup of the pad's flash: " + backup->string(),
                       JsonLine("backup").add("file", backup->string()));
        }
    }
    if (session.waits().interrupted()) {
        session.fail(Step::Flash, untouched("interrupted before the erase"));
        result.outcome = PadOutcome::Interrupted;
        return result;
    }

    // From the erase on, every failure says how to get the old flash back:
    // into the pad in ISP mode while it is in it (`restore`), and without
    // that condition once it was told to leave (`restoreAny`).
    const auto restoreBy = [&](Printed how) {
        return backup ? "the flash before this run is in " + backup->string() +
                            "; to write it back: " + flashCommand(session, settings, file, port, backup->string(), how)
                      : std::string("no backup was taken (--no-backup)");
    };
    const std::string restore = restoreBy(Printed::WriteBackIntoIsp);
    const std::string restoreAny = restoreBy(Printed::WriteBack);
    result.erased = true;
    const std::string again =
        "to finish it: " + flashCommand(session, settings, file, port, settings.file, Printed::Again);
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
            page == 0   ? std::string("no page was written")
            : page == 1 ? std::string("only page 0 is written")
                        : "pages 0 to " + std::to_string(page - 1) + " are written";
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
                                          verifyCommand + " checks it); " + restoreAny);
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
        port, written + "; " + restoreAny, mayStayInIsp,
        written + "; the pad stays in ISP mode: " + exitIsp + " lets it start the new firmware, or flash it again: " +
            flashCommand(session, settings, file, port, settings.file, Printed::Again) + "; " + restore);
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
                                           ": another pad, or the new firmware did not start; " + restoreAny);
        return result;
    }
    result.outcome = PadOutcome::Flashed;
    return result;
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
        line.reason = "version guard: the pad " + std::string(pad.mode == core::PadMode::Isp ? "holds" : "runs") +
                      " firmware " + result.version + ", the file holds " + file.firmware.version;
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
    // Its write-back was printed: pruning keeps it, and every younger backup.
    if (!result.ok() && result.erased && !result.backup.empty()) rememberPrintedBackup(result.backup);
    if (settings.record) writeDown(*settings.record, session, pad, file, result, session.out().elapsed() - start);
    return result;
}

} // namespace padflash::cli
