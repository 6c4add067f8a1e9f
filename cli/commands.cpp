/*
 * Runs a parsed device command. It first loads and judges the firmware file, opens the bench
 * record if asked, takes the run and port locks, and then builds a PadSession and hands it to the
 * command's runner. This order puts the failures that touch no pad (a bad file, an unwritable
 * record, a held lock) ahead of any device work. The locks and the record live until the runner
 * returns. The helpers here turn CliOptions into SessionSettings and FlashSettings.
 */
#include "commands.h"

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "backup.h"
#include "bench_record.h"
#include "gang.h"
#include "pad_commands.h"
#include "pad_flash.h"
#include "pad_session.h"
#include "run_lock.h"

namespace padflash::cli {
namespace {

SessionSettings sessionSettings(const CliOptions& options) {
    SessionSettings settings;
    settings.appVid = options.appVid;
    settings.modeTimeoutSeconds = options.modeChangeSeconds;
    settings.program = options.program;
    // Where a port was named or several pads may be present, a printed
    // command names the pad's port, so that it runs as printed.
    settings.printPort = options.port || options.all || options.loop;
    return settings;
}

FlashSettings flashSettings(const CliOptions& options) {
    FlashSettings settings;
    settings.file = options.file;
    settings.force = options.force;
    settings.verify = !options.noVerify;
    settings.backup = !options.noBackup;
    settings.backupFolder = backupFolder();
    settings.allowOlder = options.allowOlder;
    settings.allowReinstall = options.allowReinstall;
    settings.expectIsp = options.expectIsp;
    // With --loop, a pad already on the file's version counts as done rather than being refused.
    settings.alreadyIsDone = options.loop;
    return settings;
}

// The locks a command holds: a command on one port shares the user's run
// lock with commands on other ports and holds its port's lock; anything that
// may reach every pad holds the run lock alone (see run_lock.h).
struct RunLocks {
    // Members are destroyed in reverse order of declaration, so run, declared first, outlives
    // port.
    std::optional<core::RunLock> run;
    std::optional<core::PortLock> port; // released before the run lock
};

// With a port named, the run lock is taken shared and the port's own lock is added, so runs on
// different ports can go on together. Without a port, the run lock is taken exclusively. A failure
// of either lock returns its fault.
Failable<RunLocks> takeRunLocks(const std::string& holder, const std::optional<std::string>& port) {
    auto run = port ? core::RunLock::takeShared(holder) : core::RunLock::take(holder);
    if (!run) return run.fault();
    RunLocks locks{.run = std::move(*run), .port = {}};
    if (port) {
        auto own = core::PortLock::take(*port, holder);
        if (!own) return own.fault();
        locks.port = std::move(*own);
    }
    return locks;
}

} // namespace

int runInfo(const CliOptions& options, Output& out) { return padflash::cli::runInfo(options.file, out); }

int runDeviceCommand(const CliOptions& options, Output& out, platform::HidAccess& hid, platform::UsbHubAccess& hub,
                     Waits& waits) {
    const Command command = *options.command;
    std::optional<LoadedFile> file;
    if (command == Command::Flash || command == Command::Verify) {
        // A file that cannot be loaded ends the command with ExitUsage before any record, lock or
        // pad is touched.
        file = loadImageFile(options.file, command == Command::Flash, options.force, options.raw, out);
        if (!file) return ExitUsage;
    }
    // The books can be written, or no pad is touched.
    std::unique_ptr<BenchRecord> record;
    if (options.record) {
        // The parser accepts --record only for flash, so file has been loaded here, and its bytes
        // are hashed once for every line.
        auto opened = BenchRecord::open(*options.record, options.file, file->bytes);
        if (!opened) {
            const std::string why = opened.reason();
            fileFailure(out, *options.record, "the bench record cannot be written: " + why + "; no pad was touched",
                        why);
            return ExitUsage;
        }
        record = std::move(*opened);
    }

    // Held until the command is over; none for a list.
    RunLocks locks;
    if (command != Command::List) {
        // The holder text describes this run, for example "padflash-cli flash --port 1-1.3" or
        // "padflash-cli flash --all".
        std::string holder = std::string("padflash-cli ") + commandName(command);
        if (options.port) holder += " --port " + *options.port;
        if (options.all) holder += " --all";
        auto taken = takeRunLocks(holder, options.port);
        if (!taken) {
            JsonLine fields("error");
            if (options.port) fields.add("port", *options.port);
            out.failure(Failure{.step = Step::Lock, .reason = taken.reason(), .sentence = taken.reason()}, fields);
            return ExitDeviceFailure;
        }
        locks = std::move(*taken);
    }

    PadSession session(sessionSettings(options), out, hid, hub, waits, options.port);
    // The session is built first and this check follows it. A system without device-change notices
    // fails with the device status before any pad is chosen.
    if (!waits.watchesDevices()) {
        out.failure(Failure{.step = Step::Notices,
                            .reason = "no device-change notices",
                            .sentence = "cannot watch the system's device changes"});
        return ExitDeviceFailure;
    }
    // Only a plain command without --port, --all or --loop must find at most one pad; a false from
    // onePadAtMost ends with the usage status.
    const bool picksOnePad = command != Command::List && !options.port && !options.all && !options.loop;
    if (picksOnePad && !onePadAtMost(session, command == Command::Flash)) return ExitUsage;
    // Without --wait, the wait is zero seconds.
    const std::optional<milliseconds> wait = toMilliseconds(options.waitSeconds.value_or(0));
    switch (command) {
    case Command::List: return runList(session, wait);
    case Command::Flash: {
        FlashSettings settings = flashSettings(options);
        settings.record = record.get();
        // Without --all, one pad is flashed, or one after another with --loop. With --all, a
        // GangJob carries the session settings, flash settings, file and waits to the gang
        // runners.
        if (!options.all) return runFlash(session, settings, *file, wait, options.loop);
        const GangJob job{session.settings(), settings, *file, waits};
        return options.loop ? runFlashLoopAll(job, session, hid) : runFlashAll(job, session, wait);
    }
    case Command::Verify: return runVerify(session, options.file, *file, wait);
    case Command::Dump: return runDump(session, options.file, wait);
    case Command::EnterIsp: return runEnterIsp(session, wait);
    case Command::ExitIsp: return runExitIsp(session, wait);
    // Info breaks out of the switch and is run by runInfo below.
    case Command::Info: break;
    }
    return runInfo(options, out);
}

} // namespace padflash::cli
