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

namespace {

// A raw image that is not the user's own; `why` names the file. A flash
// would write it, a verify would judge the pad by it.
void refuseRawFile(Output& out, const std::string& path, const std::string& why, bool forFlash) {
    fileFailure(out, path,
                "refused: " + why + (forFlash ? "; --raw writes only a file" : "; verify --raw compares only with a file") +
                    " of your own that nobody else may write",
                why);
}

} // namespace

std::optional<LoadedFile> loadFile(const std::string& path, bool raw, Output& out, bool forFlash) {
    // A raw image is judged again as it is read: a file swapped in under its
    // name after the first look is refused, not written.
    auto read = raw ? readOwnFirmwareFile(path) : readFirmwareFile(path);
    if (const auto* error = std::get_if<FirmwareFileError>(&read)) {
        if (error->kind == FirmwareFileError::Kind::NotOwn) {
            refuseRawFile(out, path, error->message, forFlash);
            return std::nullopt;
        }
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
            refuseRawFile(out, path, why, forFlash);
            return std::nullopt;
        }
    }
    auto file = loadFile(path, raw, out, forFlash);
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
    // A pad whose version could not be read may run any version: only both
    // allowances together let every version through.
    if (!pad.versionUnread.empty() && !(settings.allowOlder && settings.allowReinstall)) {
        const std::string why = "the pad's firmware version cannot be read (indexed string 200: " +
                                pad.versionUnread + "); --allow-older --allow-reinstall write " + settings.file +
                                " whatever it runs";
        out.failure(Failure{.step = Step::Version, .reason = why, .sentence = "flash refused: " + why});
        return PadOutcome::Refused;
    }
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

// What a flash of one pad has gathered as its phases go by.
struct Flash {
    PadSession& session;
    const FlashSettings& settings;
    const core::PadEntry& pad;
    const LoadedFile& file;
    PadResult result;
    bool entered = false; // this run put the pad into ISP mode
    std::optional<std::filesystem::path> backupFolder;
    std::optional<std::filesystem::path> backup;
    // The backup holds firmware: the pad ran it, or its version bytes are
    // a version. A cut or erased flash is saved too, but writing it back
    // restores nothing.
    bool backupHoldsFirmware = false;

    Output& out() const { return session.out(); }
    isp::LoaderSession& isp() const { return session.isp(); }
    const std::string& port() const { return pad.port; }
};

// Where a flash stopped once the erase was begun; with what the pad holds
// then, it is all the advice after a failure needs.
enum class Stop {
    Erase,               // the flash may be erased
    Write,               // the flash is incomplete
    InterruptedInIsp,    // whole, not verified, the pad did not leave ISP mode
    InterruptedLeft,     // whole, not verified, the pad was told to leave
    Mismatch,            // whole, and not what the file holds
    VerifyInterrupted,   // whole, its verify stopped
    Verify,              // whole, its verify failed
    Exit,                // written; the pad did not come back
    StaysInIsp,          // written; the loader starts nothing from it
    WrongPadBack,        // another pad, or another firmware, came back
};

// The advice after a failure from the erase on: how to finish the flash and
// how to get the old flash back, into the pad in ISP mode while it is in it,
// and without that condition once it was told to leave. `error` is the
// loader's failure, where it says where the pad went.
std::string recoveryAdvice(const Flash& f, Stop stop, const isp::LoaderError& error = {}) {
    const PadSession& session = f.session;
    const std::string againCommand = flashCommand(session, f.settings, f.file, f.port(), f.settings.file, Printed::Again);
    const std::string again = "to finish it: " + againCommand;
    // A backup of a flash that held no firmware (a write cut before this
    // run) is no way back: only finishing the flash gets the pad running.
    const bool nothingToRestore = f.backup && !f.backupHoldsFirmware;
    const auto restoreBy = [&](Printed how) {
        if (!f.backup) return std::string("no backup was taken (--no-backup)");
        if (nothingToRestore)
            return "the flash before this run held no valid firmware (its copy is " + f.backup->string() +
                   "), so there is nothing to write back";
        return "the flash before this run is in " + f.backup->string() +
               "; to write it back: " + flashCommand(session, f.settings, f.file, f.port(), f.backup->string(), how);
    };
    const std::string restore = restoreBy(Printed::WriteBackIntoIsp);
    // Where the advice offers no flash of the file, the only way left.
    const std::string orAgain = nothingToRestore ? "; " + again : std::string();
    const std::string restoreAny = restoreBy(Printed::WriteBack) + orAgain;
    const std::string exitIsp = session.printed("exit-isp", f.port());
    const std::string where = whereTheCutPadIs(error);
    const std::string written =
        !f.settings.verify ? "the flash was written (not verified)" : "the flash was written and verified";
    switch (stop) {
    case Stop::Erase: return where + " and its flash may be erased; " + again + "; " + restore;
    case Stop::Write: {
        const std::size_t page = error.page.value_or(0);
        const std::string done = page == 0   ? std::string("no page was written")
                                 : page == 1 ? std::string("only page 0 is written")
                                             : "pages 0 to " + std::to_string(page - 1) + " are written";
        return "the pad's flash is incomplete (" + done + ") and " + where + "; " + again + "; " + restore;
    }
    case Stop::InterruptedInIsp:
        return "interrupted after a complete write, which was not verified; " +
               (padWentAway(error) ? where : "the pad stays in ISP mode (" + exitIsp + " lets it start the new firmware)") +
               "; " + again + "; " + restore;
    case Stop::InterruptedLeft:
        return "interrupted after a complete write: the pad was told to leave ISP mode; the write was not verified (" +
               session.printed("verify", f.port()) + (f.file.raw ? " --raw " : " ") + shellQuoted(f.settings.file) +
               " checks it); " + restoreAny;
    case Stop::Mismatch: return "the pad stays in ISP mode; " + again + "; " + restore;
    case Stop::VerifyInterrupted:
        return "the write finished; the pad stays in ISP mode (" + exitIsp + " lets it start the new firmware); " +
               restore + orAgain;
    case Stop::Verify: return "the write finished and verifying failed; " + where + "; " + again + "; " + restore;
    case Stop::Exit: return written + "; " + restoreAny;
    case Stop::StaysInIsp:
        return written + "; the pad stays in ISP mode: " + exitIsp +
               " lets it start the new firmware, or flash it again: " + againCommand + "; " + restore;
    case Stop::WrongPadBack: return "another pad, or the new firmware did not start; " + restoreAny;
    }
    return restore;
}

// Before the pad is touched: the version guard, --expect-isp, and a backup
// folder that nobody else can swap a backup in.
std::optional<PadOutcome> checkBeforeTouching(Flash& f) {
    Output& out = f.out();
    if (const auto guarded = guardVersion(f.settings, out, f.pad, f.file)) {
        f.result.version = f.pad.version;
        return *guarded;
    }
    if (f.settings.expectIsp && f.pad.mode != core::PadMode::Isp) {
        const std::string why = "the pad runs " + PadSession::describe(f.pad) +
                                ", not in ISP mode as a pad whose write was cut stays: it may be another pad; "
                                "without --expect-isp " +
                                f.settings.file + " is written into it all the same";
        out.failure(Failure{.step = Step::Version, .reason = why, .sentence = "flash refused: " + why});
        f.result.version = f.pad.version;
        return PadOutcome::Refused;
    }
    if (!f.settings.backup) return std::nullopt;
    const auto& folder = f.settings.backupFolder;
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
        f.session.fail(Step::Backup,
                       *problem + (f.file.raw ? "" : "; --no-backup flashes without one") + "; the pad was not touched");
        return PadOutcome::Failed;
    }
    f.backupFolder = folder;
    return std::nullopt;
}

// A failure before the erase: the flash is untouched, and a pad that this
// run put into ISP mode is told to leave it.
std::string untouched(Flash& f, const std::string& what) {
    std::string text = what + "; the pad's flash is untouched";
    if (f.entered && f.isp().exit()) text += " and it was told to leave ISP mode";
    else if (f.entered && padWentAway(f.isp().lastError())) text += " and the pad went away (unplugged or reset)";
    else if (f.entered)
        text += " but it stays in ISP mode; " + f.session.printed("exit-isp", f.port()) +
                " lets it start its firmware";
    return text;
}

// The loader taken, the flash read (for the backup, or for the version
// guard of a pad in ISP mode, whose flash tells its version) and saved.
std::optional<PadOutcome> takeLoaderAndBackUp(Flash& f) {
    Output& out = f.out();
    switch (f.session.takeLoader(f.pad, f.entered)) {
    case PadSession::Taken::Ok: break;
    case PadSession::Taken::Failed: return PadOutcome::Failed;
    case PadSession::Taken::Interrupted: return PadOutcome::Interrupted;
    }
    const bool inIsp = f.pad.mode == core::PadMode::Isp;
    if (!f.backupFolder && !inIsp) return std::nullopt;
    out.step(f.backupFolder ? Step::Backup : Step::Read);
    Image flash{};
    if (!f.isp().read(flash)) {
        const bool stopped = f.session.stoppedByInterrupt();
        const isp::LoaderError error = f.isp().lastError(); // before the exit command replaces it
        f.session.failIsp(error, untouched(f, stopped ? "stopped before the erase" : "the flash was not erased"));
        return stopped ? PadOutcome::Interrupted : PadOutcome::Failed;
    }
    // Firmware that the loader did not start (it was asked into ISP mode,
    // or a Ctrl-C left it there) is guarded as a running pad's would be;
    // only a flash without a version (erased, cut) is written unguarded.
    if (inIsp && isFirmwareVersion(flash[VersionMajorOffset], flash[VersionMinorOffset])) {
        const std::string held = versionString(flash);
        const std::string stays = "; the pad stays in ISP mode: " + f.session.printed("exit-isp", f.port()) +
                                  " lets it start its firmware " + held;
        if (const auto guarded =
                guardVersion(f.settings, out, held, "the pad (in ISP mode) holds firmware ", stays, f.file)) {
            if (*guarded == PadOutcome::Already) out.note("the pad holds firmware " + held + " already" + stays);
            f.result.version = held;
            return *guarded;
        }
    }
    if (!f.backupFolder) return std::nullopt;
    const auto saved = saveBackup(*f.backupFolder, flash, inIsp ? "isp" : f.pad.version, f.port());
    if (!saved) {
        f.session.fail(Step::Backup, untouched(f, saved.reason() + "; --no-backup flashes without one"));
        return PadOutcome::Failed;
    }
    f.backup = *saved;
    f.backupHoldsFirmware = !inIsp || isFirmwareVersion(flash[VersionMajorOffset], flash[VersionMinorOffset]);
    f.result.backup = f.backup->string();
    out.result("backup of the pad's flash: " + f.backup->string(), JsonLine("backup").add("file", f.backup->string()));
    return std::nullopt;
}

// The erase and the write, held against one Ctrl-C: a second one stops the
// write; one held lets the pad go after a whole write, and no more is done.
std::optional<PadOutcome> eraseAndWrite(Flash& f) {
    Output& out = f.out();
    isp::LoaderSession& isp = f.isp();
    if (f.session.waits().interrupted()) {
        f.session.fail(Step::Flash, untouched(f, "interrupted before the erase"));
        return PadOutcome::Interrupted;
    }
    f.result.erased = true;
    Progress& progress = f.session.progress();
    progress.hold(true);
    out.step(Step::Erase);
    if (!isp.erase()) {
        progress.hold(false);
        f.session.failIsp(recoveryAdvice(f, Stop::Erase, isp.lastError()));
        return PadOutcome::Failed;
    }
    out.step(Step::Write);
    if (!isp.write(f.file.image)) {
        const bool stopped = f.session.stoppedByInterrupt();
        progress.hold(false);
        f.session.failIsp(std::string(stopped ? "stopped by the second interrupt; " : "") +
                          recoveryAdvice(f, Stop::Write, isp.lastError()));
        return stopped ? PadOutcome::Interrupted : PadOutcome::Failed;
    }
    const bool heldInterrupt = progress.heldInterrupt();
    progress.hold(false);
    if (!heldInterrupt) return std::nullopt;
    // The write is whole: the pad may go, but nothing more is done.
    out.step(Step::ExitIsp);
    if (!isp.exit()) f.session.failIsp(recoveryAdvice(f, Stop::InterruptedInIsp, isp.lastError()));
    else f.session.fail(Step::Flash, recoveryAdvice(f, Stop::InterruptedLeft));
    return PadOutcome::Interrupted;
}

// The pages read back against the file, unless --no-verify.
std::optional<PadOutcome> verify(Flash& f) {
    if (!f.settings.verify) return std::nullopt;
    f.out().step(Step::Verify);
    std::optional<isp::FlashMismatch> mismatch;
    if (f.isp().verify(f.file.image, mismatch)) return std::nullopt;
    if (mismatch) {
        f.session.failMismatch(*mismatch, recoveryAdvice(f, Stop::Mismatch),
                               "the write finished and verifying failed: ");
        return PadOutcome::Failed;
    }
    if (f.session.stoppedByInterrupt()) {
        f.session.failIsp(recoveryAdvice(f, Stop::VerifyInterrupted));
        return PadOutcome::Interrupted;
    }
    f.session.failIsp(recoveryAdvice(f, Stop::Verify, f.isp().lastError()));
    return PadOutcome::Failed;
}

// Out of ISP mode, and the same pad back on the file's firmware.
PadOutcome restartAndConfirm(Flash& f) {
    // A raw image without a firmware version (a backup of a cut or erased
    // flash) is what the loader may not start: the pad may stay in ISP mode.
    const bool mayStayInIsp = f.file.raw && !f.file.carriesFirmwareVersion();
    const auto back = f.session.exitAndWait(f.port(), recoveryAdvice(f, Stop::Exit), mayStayInIsp,
                                            recoveryAdvice(f, Stop::StaysInIsp));
    if (!back.ok) return back.interrupted ? PadOutcome::Interrupted : PadOutcome::Failed;
    f.result.version = back.version;
    f.result.node = back.node;
    f.result.inIsp = back.inIsp;
    if (!mayStayInIsp && back.version != f.file.firmware.version) {
        const std::string& port = f.port();
        f.session.fail(Step::WaitReturn, "the pad that came back" +
                                             std::string(port.empty() ? "" : " at USB port " + port) +
                                             " runs firmware " +
                                             (back.version.empty() ? std::string("unknown") : back.version) +
                                             ", not " + f.file.firmware.version + " of " + f.settings.file + ": " +
                                             recoveryAdvice(f, Stop::WrongPadBack));
        return PadOutcome::Failed;
    }
    return PadOutcome::Flashed;
}

PadResult flashSteps(PadSession& session, const FlashSettings& settings, const core::PadEntry& pad,
                     const LoadedFile& file) {
    Flash f{.session = session, .settings = settings, .pad = pad, .file = file, .result = {}, .entered = false,
            .backupFolder = {}, .backup = {}, .backupHoldsFirmware = false};
    f.result.oldVersion = pad.mode == core::PadMode::Application ? pad.version : std::string();
    f.result.node = pad.path;
    const auto ended = [&](PadOutcome outcome) {
        f.result.outcome = outcome;
        return f.result;
    };
    if (const auto end = checkBeforeTouching(f)) return ended(*end);
    LoaderCloser closer{session.isp()};
    if (const auto end = takeLoaderAndBackUp(f)) return ended(*end);
    if (const auto end = eraseAndWrite(f)) return ended(*end);
    if (const auto end = verify(f)) return ended(*end);
    return ended(restartAndConfirm(f));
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
    if (const auto added = record.add(line); !added)
        session.out().warning("the bench record was not written: " + added.reason(),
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
