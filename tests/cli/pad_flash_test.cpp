// The single-pad flash on the fakes, in milliseconds: a pad at USB port 1-1
// that goes into ISP mode on the probe, and waits that a test scripts (the
// pad back, another pad, no pad in time, Ctrl-C at a chosen point).

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "fake_hid.h"
#include "fake_usb_hub.h"
#include "output.h"
#include "pad_commands.h"
#include "pad_flash.h"
#include "pad_session.h"
#include "padflash/loader_protocol.h"
#include "sha256.h"
#include "waits.h"

namespace {

using namespace padflash;
using namespace padflash::cli;
using fakes::FakeHid;
using fakes::FakeHidDevice;
using fakes::FakeUsbHub;

// Waits as a test scripts them: each time the awaited thing is not there,
// the next event happens (the pad comes back, another pad appears, Ctrl-C);
// with none left, the time runs out.
class ScriptedWaits final : public Waits {
public:
    std::deque<std::function<void()>> events;
    // Asked at every look at the interrupts: true gives one Ctrl-C.
    std::function<bool()> interruptWhen;
    int count = 0;

    bool watchesDevices() override { return true; }
    WaitOutcome until(const std::function<bool()>& found, std::optional<milliseconds>,
                      const std::function<void()>& blocking, int tolerated) override {
        for (bool blocked = false;;) {
            if (found()) return WaitOutcome::Found;
            if (count > tolerated) return WaitOutcome::Interrupted;
            if (events.empty()) return WaitOutcome::TimedOut;
            if (!blocked && blocking) blocking();
            blocked = true;
            const auto event = std::move(events.front());
            events.pop_front();
            event();
        }
    }
    int interrupts() override {
        if (interruptWhen && interruptWhen()) ++count;
        return count;
    }
};

std::string text(std::FILE* file) {
    std::rewind(file);
    std::string all;
    for (int c; (c = std::fgetc(file)) != EOF;) all += static_cast<char>(c);
    return all;
}

bool contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

// "Gamepad FW 105": the version as the pad's string 200 tells it.
std::u16string versionString(std::uint8_t major, std::uint8_t minor) {
    const char* hex = "0123456789ABCDEF";
    std::u16string text = u"Gamepad FW ";
    text += static_cast<char16_t>(hex[major & 0xF]);
    text += static_cast<char16_t>(hex[minor >> 4]);
    text += static_cast<char16_t>(hex[minor & 0xF]);
    return text;
}

// A firmware file of this version, plain (as a file without the mark loads).
LoadedFile firmware(std::uint8_t major, std::uint8_t minor) {
    LoadedFile file;
    file.bytes.resize(FirmwareSize);
    for (std::size_t i = 0; i < file.bytes.size(); ++i) file.bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
    file.bytes[VersionMajorOffset] = major;
    file.bytes[VersionMinorOffset] = minor;
    file.firmware = loadFirmware(file.bytes, file.image);
    return file;
}

// One pad on a bench of fakes, with the session and the output of a command.
class Bench : public ::testing::Test {
public:
    Bench() { reset(); }
    ~Bench() override { std::filesystem::remove_all(folder); }

    // A fresh bench: the pad in application mode with firmware 1.05, no
    // backups, no reports, no script; settings as a plain `flash fw.bin`.
    void reset() {
        hid = FakeHid{};
        hub = FakeUsbHub{};
        hub.controllers[0] = {true, u"ROOT0", true};
        hub.hubs[u"ROOT0"].ports = {fakes::FakePort{}};
        hub.onProbe = [this](const FakeUsbHub::Probe&) { intoIsp(); };
        waits.events.clear();
        waits.interruptWhen = {};
        waits.count = 0;
        flash.fill(0xFF);
        flash[VersionMajorOffset] = 1;
        flash[VersionMinorOffset] = 0x05;
        plugIn(application());
        std::filesystem::remove_all(folder);
        sessionSettings = SessionSettings{};
        settings = FlashSettings{};
        settings.file = "fw.bin";
        settings.backupFolder = folder / "state" / "padflash" / "backups";
    }

    // The pad in application mode at `port`, running what its flash holds.
    FakeHidDevice application(const std::string& port = "1-1") {
        FakeHidDevice pad;
        pad.path = "/dev/hidraw" + std::to_string(plugs);
        pad.instanceId = "pad-" + std::to_string(plugs++);
        pad.port = port;
        pad.attributes = {0x11C0, 0x4650, 0x0100};
        pad.caps = {};
        pad.string1.reset();
        pad.strings[200] = versionString(flash[VersionMajorOffset], flash[VersionMinorOffset]);
        pad.loader = false;
        return pad;
    }
    void plugIn(FakeHidDevice pad) { hid.devices = {std::move(pad)}; }
    // The probe: the pad leaves and its loader comes up at the same port.
    void intoIsp() {
        FakeHidDevice loader;
        loader.path = "/dev/hidraw" + std::to_string(plugs);
        loader.instanceId = "isp-" + std::to_string(plugs++);
        loader.port = "1-1";
        loader.flash = flash;
        plugIn(loader);
    }
    // After the exit command: the same pad back with what was written.
    void back() {
        if (!hid.devices.empty() && hid.devices[0].loader) flash = hid.devices[0].flash;
        plugIn(application());
    }
    std::vector<loader::Request> requests() const {
        std::vector<loader::Request> all;
        for (const auto& report : hid.reports(FakeHid::Op::SetFeature))
            all.push_back(loader::parseRequest(report.bytes));
        return all;
    }
    std::size_t erases() const {
        std::size_t n = 0;
        for (const auto& r : requests()) n += loader::isErase(r) ? 1 : 0;
        return n;
    }
    std::size_t writes() const {
        std::size_t n = 0;
        for (const auto& r : requests()) n += loader::isWrite(r) ? 1 : 0;
        return n;
    }
    std::size_t exits() const {
        std::size_t n = 0;
        for (const auto& r : requests()) n += loader::isExit(r) ? 1 : 0;
        return n;
    }

    // One flash of the pad present, as a command runs it.
    struct Run {
        PadResult result;
        std::string out; // standard output
        std::string err; // standard error
        std::string summary;
    };
    Run run(const LoadedFile& file) {
        Run run;
        std::FILE* out = std::tmpfile();
        std::FILE* err = std::tmpfile();
        {
            Output output(OutputMode{false, false, false}, out, err);
            PadSession session(sessionSettings, output, hid, hub, waits);
            const auto pads = session.pads().pads;
            EXPECT_EQ(pads.size(), 1u);
            if (!pads.empty()) run.result = flashPad(session, settings, pads[0], file);
            run.summary = session.failureSummary();
        }
        run.out = text(out);
        run.err = text(err);
        std::fclose(out);
        std::fclose(err);
        return run;
    }

    // A flash that either wrote the pad whole or left it alone (no report, no
    // probe), with what it told on standard error ("" for nothing).
    void expectWrittenOrLeftAlone(const Run& flashed, PadOutcome outcome, const std::string& told) {
        EXPECT_EQ(flashed.result.outcome, outcome) << flashed.err;
        const bool written = outcome == PadOutcome::Flashed;
        EXPECT_EQ(writes(), written ? 256u : 0u);
        EXPECT_EQ(hid.calls(FakeHid::Op::SetFeature) == 0, !written) << "a pad left alone gets no report";
        EXPECT_EQ(hub.probes().empty(), !written);
        EXPECT_EQ(flashed.err, told.empty() ? "" : "padflash-cli: " + told);
    }

    std::optional<std::string> onlyBackup() {
        std::error_code error;
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::directory_iterator(*settings.backupFolder, error))
            found.push_back(entry.path().string());
        if (found.size() != 1) return std::nullopt;
        return found[0];
    }

    FakeHid hid;
    FakeUsbHub hub;
    ScriptedWaits waits;
    std::array<std::uint8_t, FirmwareSize> flash{};
    int plugs = 0;
    SessionSettings sessionSettings;
    FlashSettings settings;
    std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("padflash-flash-test-" + std::to_string(::getpid()));
};

std::vector<std::uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST_F(Bench, FlashesBacksUpAndTheSamePadComesBack) {
    const auto before = flash;
    const LoadedFile file = firmware(1, 0x06);
    waits.events = {[this] { back(); }};
    const Run flashed = run(file);
    ASSERT_EQ(flashed.result.outcome, PadOutcome::Flashed) << flashed.err;
    EXPECT_EQ(flashed.result.oldVersion, "1.05");
    EXPECT_EQ(flashed.result.version, "1.06");
    EXPECT_EQ(flash, file.image);
    EXPECT_EQ(erases(), 1u);
    EXPECT_EQ(writes(), 256u);
    EXPECT_EQ(exits(), 1u);
    EXPECT_EQ(hub.probes().size(), 1u);
    const auto backup = onlyBackup();
    ASSERT_TRUE(backup);
    EXPECT_EQ(readFile(*backup), std::vector<std::uint8_t>(before.begin(), before.end()));
    EXPECT_TRUE(contains(flashed.out, "backup of the pad's flash: " + *backup)) << flashed.out;
    EXPECT_EQ(flashed.err, "");
}

// The version guard: refused and already-done pads are never touched.
TEST_F(Bench, VersionGuard) {
    const struct {
        const char* name;
        std::uint8_t fileMinor; // the pad runs 1.05
        bool allowOlder, allowReinstall, alreadyIsDone;
        PadOutcome outcome;
        const char* told; // on standard error; "" for nothing
    } cases[] = {
        {"newer", 0x06, false, false, false, PadOutcome::Flashed, ""},
        {"older", 0x04, false, false, false, PadOutcome::Refused,
         "flash refused: the pad runs firmware 1.05, newer than fw.bin (1.04); --allow-older writes the older one\n"},
        {"older, allowed", 0x04, true, false, false, PadOutcome::Flashed, ""},
        {"the same", 0x05, false, false, false, PadOutcome::Refused,
         "flash refused: the pad runs firmware 1.05 already; --allow-reinstall writes it again\n"},
        {"the same, allowed", 0x05, false, true, false, PadOutcome::Flashed, ""},
        {"the same, in a loop", 0x05, false, false, true, PadOutcome::Already, ""},
        {"the same, in a loop, allowed", 0x05, false, true, true, PadOutcome::Flashed, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        settings.allowOlder = c.allowOlder;
        settings.allowReinstall = c.allowReinstall;
        settings.alreadyIsDone = c.alreadyIsDone;
        waits.events = {[this] { back(); }};
        expectWrittenOrLeftAlone(run(firmware(1, c.fileMinor)), c.outcome, c.told);
    }
}

// A pad in application mode whose version request fails: one failure is
// asked again; a version that cannot be read is refused before the pad is
// touched, as every version would be, unless both allowances let any
// version through.
TEST_F(Bench, VersionThatCannotBeRead) {
    const std::string unread = "flash refused: the pad's firmware version cannot be read (indexed string 200: EPIPE "
                               "(Broken pipe)); --allow-older --allow-reinstall write fw.bin whatever it runs\n";
    const struct {
        const char* name;
        int failedReads;        // of string 200, as the pad is found
        std::uint8_t fileMinor; // the pad runs 1.05
        bool allowOlder, allowReinstall, alreadyIsDone;
        PadOutcome outcome;
        std::string told; // on standard error; "" for nothing
    } cases[] = {
        {"failed once, the same version", 1, 0x05, false, false, false, PadOutcome::Refused,
         "flash refused: the pad runs firmware 1.05 already; --allow-reinstall writes it again\n"},
        {"failed once, newer", 1, 0x06, false, false, false, PadOutcome::Flashed, ""},
        {"unreadable, newer", 2, 0x06, false, false, false, PadOutcome::Refused, unread},
        {"unreadable, older allowed", 2, 0x06, true, false, false, PadOutcome::Refused, unread},
        {"unreadable, reinstall allowed", 2, 0x05, false, true, false, PadOutcome::Refused, unread},
        {"unreadable, in a loop", 2, 0x05, false, false, true, PadOutcome::Refused, unread},
        {"unreadable, both allowed", 2, 0x04, true, true, false, PadOutcome::Flashed, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        for (int n = 1; n <= c.failedReads; ++n) hid.failCall(FakeHid::Op::GetIndexedString, n);
        settings.allowOlder = c.allowOlder;
        settings.allowReinstall = c.allowReinstall;
        settings.alreadyIsDone = c.alreadyIsDone;
        waits.events = {[this] { back(); }};
        expectWrittenOrLeftAlone(run(firmware(1, c.fileMinor)), c.outcome, c.told);
    }
}

// Who comes back after the exit command: only the same pad at its port,
// with the file's version, counts.
TEST_F(Bench, TheSamePadBackOrAFailureThatSaysWhoCame) {
    const struct {
        const char* name;
        std::function<void(Bench&)> event; // null: nothing comes back in time
        PadOutcome outcome;
        const char* told;
    } cases[] = {
        {"the pad is back", [](Bench& b) { b.back(); }, PadOutcome::Flashed, ""},
        {"no pad within the timeout", nullptr, PadOutcome::Failed,
         "wait for the pad failed: the pad did not come back at USB port 1-1 within 31.00 s; the flash was written "
         "and verified; the flash before this run is in "},
        // The session keeps to its pad's port: a pad elsewhere is never taken
        // for it, not even looked at.
        {"another pad came back elsewhere",
         [](Bench& b) {
             b.flash[VersionMinorOffset] = 0x03;
             b.plugIn(b.application("1-2"));
         },
         PadOutcome::Failed, "wait for the pad failed: the pad did not come back at USB port 1-1 within 31.00 s"},
        {"a pad of another version at the port",
         [](Bench& b) {
             b.flash[VersionMinorOffset] = 0x04;
             b.plugIn(b.application());
         },
         PadOutcome::Failed, "the pad that came back at USB port 1-1 runs firmware 1.04, not 1.06 of fw.bin"},
        {"back in ISP mode", [](Bench& b) { b.intoIsp(); }, PadOutcome::Failed,
         "the pad came back at USB port 1-1 in ISP mode: its loader found no valid firmware to start"},
        {"Ctrl-C while waiting", [](Bench& b) { ++b.waits.count; }, PadOutcome::Interrupted,
         "interrupted; the pad was told to leave ISP mode but was not seen back"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        Bench& bench = *this;
        if (c.event) waits.events.push_back([&bench, &c] { c.event(bench); });
        const Run flashed = run(firmware(1, 0x06));
        EXPECT_EQ(flashed.result.outcome, c.outcome) << flashed.err;
        EXPECT_TRUE(contains(flashed.err, c.told)) << flashed.err;
        if (c.outcome != PadOutcome::Flashed) {
            EXPECT_EQ(flashed.summary, "wait for the pad");
        }
    }
}

// One Ctrl-C during the write lets it finish and the pad go; a second one
// stops at the next page and prints the commands that finish or undo it.
TEST_F(Bench, CtrlCDuringTheWrite) {
    const LoadedFile file = firmware(1, 0x06);
    waits.interruptWhen = [this] { return waits.count == 0 && writes() == 100; };
    const Run once = run(file);
    EXPECT_EQ(once.result.outcome, PadOutcome::Interrupted);
    EXPECT_EQ(writes(), 256u) << "the write finished";
    EXPECT_EQ(exits(), 1u) << "and the pad was let go";
    EXPECT_TRUE(contains(once.err, "interrupted: the write is finished first")) << once.err;
    EXPECT_TRUE(contains(once.err, "flash failed: interrupted after a complete write: the pad was told to leave ISP "
                                   "mode; the write was not verified (padflash-cli verify fw.bin checks it)"))
        << once.err;

    reset();
    waits.interruptWhen = [this] {
        return (waits.count == 0 && writes() == 100) || (waits.count == 1 && writes() == 101);
    };
    const Run twice = run(file);
    EXPECT_EQ(twice.result.outcome, PadOutcome::Interrupted);
    EXPECT_EQ(writes(), 101u);
    EXPECT_EQ(exits(), 0u);
    const auto backup = onlyBackup();
    ASSERT_TRUE(backup);
    EXPECT_TRUE(contains(twice.err, "write failed at page 101: stopped on request; stopped by the second interrupt; "
                                    "the pad's flash is incomplete (pages 0 to 100 are written) and the pad stays in "
                                    "ISP mode; to finish it: padflash-cli flash --allow-reinstall fw.bin; the flash before this run is "
                                    "in " +
                                        *backup +
                                        "; to write it back: padflash-cli flash --raw --expect-isp --allow-older "
                                        "--allow-reinstall " +
                                        *backup))
        << twice.err;
}

// The printed commands carry what the situation needs: the port where
// several pads may be present, the vendor ID, the file's own options.
TEST_F(Bench, PrintedCommandsOfAFailedWrite) {
    const struct {
        const char* name;
        bool printPort;
        std::uint16_t appVid;
        bool force;
        const char* finish;
        const char* restore;
    } cases[] = {
        {"one pad", false, 0x11C0, false, "; to finish it: padflash-cli flash --allow-reinstall fw.bin;",
         "; to write it back: padflash-cli flash --raw --expect-isp --allow-older --allow-reinstall /"},
        {"among several", true, 0x11C0, false, "; to finish it: padflash-cli flash --port 1-1 --allow-reinstall fw.bin;",
         "; to write it back: padflash-cli flash --port 1-1 --raw --expect-isp --allow-older --allow-reinstall /"},
        {"another vendor, forced", true, 0x0F0D, true,
         "; to finish it: padflash-cli flash --port 1-1 --app-vid 0F0D --force --allow-reinstall fw.bin;",
         "; to write it back: padflash-cli flash --port 1-1 --app-vid 0F0D --raw --expect-isp --allow-older "
         "--allow-reinstall /"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        hid.devices[0].attributes.VendorID = c.appVid;
        sessionSettings.printPort = c.printPort;
        sessionSettings.appVid = c.appVid;
        settings.force = c.force;
        // Page 17 is refused: the backup's 256 read requests, the erase, pages 0 to 16, then page 17.
        hid.failCall(FakeHid::Op::SetFeature, 256 + 1 + 17 + 1);
        const Run failed = run(firmware(1, 0x06));
        EXPECT_EQ(failed.result.outcome, PadOutcome::Failed);
        EXPECT_TRUE(contains(failed.err, "write failed at page 17: ")) << failed.err;
        EXPECT_TRUE(contains(failed.err, "EPIPE")) << failed.err;
        EXPECT_TRUE(contains(failed.err, c.finish)) << failed.err;
        EXPECT_TRUE(contains(failed.err, c.restore)) << failed.err;
        EXPECT_EQ(failed.summary, "write at page 17");
    }
}

// What a cut write says was written: nothing when the first page failed,
// never "pages 0 to 0".
TEST_F(Bench, ACutWriteTellsThePagesWritten) {
    const struct {
        int page; // the first page refused
        const char* written;
    } cases[] = {{0, "(no page was written)"}, {1, "(only page 0 is written)"}, {2, "(pages 0 to 1 are written)"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.page);
        reset();
        // The backup's 256 read requests, the erase, then the pages before it.
        hid.failCall(FakeHid::Op::SetFeature, 256 + 1 + c.page + 1);
        const Run failed = run(firmware(1, 0x06));
        EXPECT_TRUE(contains(failed.err, "write failed at page " + std::to_string(c.page) + ": ")) << failed.err;
        EXPECT_TRUE(contains(failed.err, std::string("the pad's flash is incomplete ") + c.written)) << failed.err;
        EXPECT_FALSE(contains(failed.err, "pages 0 to 0")) << failed.err;
    }
}

// --record: each pad's end is written down, a success with its backup and a
// failure with its step, page and the system's reason.
TEST_F(Bench, EachPadsEndIsWrittenDown) {
    // Beside the bench's folder, which reset() clears.
    const std::string path = folder.string() + "-bench.jsonl";
    std::filesystem::remove(path);
    const LoadedFile file = firmware(1, 0x06);
    const auto record = BenchRecord::open(path, "fw.bin", file.bytes);
    ASSERT_TRUE(record) << record.reason();
    settings.record = record->get();
    waits.events = {[this] { back(); }};
    const Run flashed = run(file);
    ASSERT_EQ(flashed.result.outcome, PadOutcome::Flashed) << flashed.err;
    const auto backup = onlyBackup();
    ASSERT_TRUE(backup);

    reset();
    const auto again = BenchRecord::open(path, "fw.bin", file.bytes);
    ASSERT_TRUE(again) << again.reason();
    settings.record = again->get();
    hid.failCall(FakeHid::Op::SetFeature, 256 + 1 + 17 + 1); // page 17 of the write
    const Run failed = run(file);
    EXPECT_EQ(failed.result.outcome, PadOutcome::Failed);

    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 2u);
    const std::string sha = "\"sha256\":\"" + core::sha256Hex(file.bytes) + "\"";
    for (const std::string& part : {std::string("\"result\":\"flashed\""), "\"backup\":\"" + *backup + "\"",
                                    std::string("\"old_version\":\"1.05\",\"new_version\":\"1.06\""),
                                    std::string("\"port\":\"1-1\""), std::string("\"reason\":null"), sha})
        EXPECT_TRUE(contains(lines[0], part)) << part << "\n" << lines[0];
    for (const std::string& part : {std::string("\"result\":\"failed\""), std::string("\"new_version\":null"),
                                    std::string("\"reason\":\"write at page 17: "), std::string("EPIPE"), sha})
        EXPECT_TRUE(contains(lines[1], part)) << part << "\n" << lines[1];
    std::filesystem::remove(path);
}

// A backup that cannot be taken stops the flash before the erase; where the
// folder is unfit, before the pad is even brought into ISP mode.
TEST_F(Bench, BackupFailuresStopBeforeTheErase) {
    const LoadedFile file = firmware(1, 0x06);
    settings.backupFolder.reset();
    Run failed = run(file);
    EXPECT_EQ(failed.result.outcome, PadOutcome::Failed);
    EXPECT_TRUE(contains(failed.err, "backup failed: no folder for backups")) << failed.err;
    EXPECT_TRUE(hub.probes().empty());
    EXPECT_EQ(hid.calls(FakeHid::Op::SetFeature), 0);

    // Anyone may write in the folder above the state folder.
    reset();
    std::filesystem::create_directories(folder / "shared");
    std::filesystem::permissions(folder / "shared", std::filesystem::perms::all);
    settings.backupFolder = folder / "shared" / "padflash" / "backups";
    failed = run(file);
    EXPECT_EQ(failed.result.outcome, PadOutcome::Failed);
    EXPECT_TRUE(contains(failed.err, "anyone may write in " + (folder / "shared").string() + " (mode 0777)"))
        << failed.err;
    EXPECT_TRUE(hub.probes().empty());
    EXPECT_EQ(hid.calls(FakeHid::Op::SetFeature), 0);

    // The backup folder cannot be made (a plain file where its state folder
    // would be): refused before the probe.
    reset();
    std::filesystem::create_directories(folder / "state");
    std::ofstream(folder / "state" / "padflash") << "a file";
    failed = run(file);
    EXPECT_EQ(failed.result.outcome, PadOutcome::Failed);
    EXPECT_TRUE(contains(failed.err, "backup failed: the backup folder ")) << failed.err;
    EXPECT_TRUE(hub.probes().empty());
    EXPECT_EQ(hid.calls(FakeHid::Op::SetFeature), 0);

    // The copy cannot be saved (here: no file may grow past 4 KiB): the flash
    // was read, but nothing is erased, and the pad is let go.
    reset();
    waits.events = {[this] { back(); }};
    {
        struct rlimit limit {};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
        const struct rlimit small{4096, limit.rlim_max};
        const auto previous = std::signal(SIGXFSZ, SIG_IGN);
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        failed = run(file);
        ::setrlimit(RLIMIT_FSIZE, &limit);
        std::signal(SIGXFSZ, previous);
    }
    EXPECT_EQ(failed.result.outcome, PadOutcome::Failed);
    EXPECT_TRUE(contains(failed.err, "backup failed: ")) << failed.err;
    EXPECT_TRUE(contains(failed.err, "EFBIG")) << failed.err;
    EXPECT_TRUE(contains(failed.err, "; --no-backup flashes without one; the pad's flash is untouched and it was told "
                                     "to leave ISP mode"))
        << failed.err;
    EXPECT_EQ(erases(), 0u);
    EXPECT_EQ(writes(), 0u);
    EXPECT_EQ(exits(), 1u);

    // The read of page 7 fails: nothing erased, the pad let go.
    reset();
    hid.failCall(FakeHid::Op::GetFeature, 8);
    waits.events = {[this] { back(); }};
    failed = run(file);
    EXPECT_EQ(failed.result.outcome, PadOutcome::Failed);
    EXPECT_TRUE(contains(failed.err, "read failed at page 7: ")) << failed.err;
    EXPECT_TRUE(contains(failed.err, "the flash was not erased; the pad's flash is untouched and it was told to leave "
                                     "ISP mode"))
        << failed.err;
    EXPECT_EQ(erases(), 0u);
    EXPECT_EQ(writes(), 0u);
    EXPECT_EQ(exits(), 1u);
}

} // namespace

// Each phase from the erase on, cut by a system error: the step it names,
// where the pad is, and the way to finish the flash or to get the old flash back.
TEST_F(Bench, EachPhasesFailureAndItsAdvice) {
    const struct {
        const char* name;
        FakeHid::Op op;
        int call; // the call that fails
        const char* failure;
        const char* advice;
        bool restoreIntoIsp; // the write-back is for a pad in ISP mode
    } cases[] = {
        // After the backup's 256 read requests, the erase.
        {"erase", FakeHid::Op::SetFeature, 256 + 1, "erase failed: ",
         "the pad stays in ISP mode and its flash may be erased; to finish it: padflash-cli flash "
         "--allow-reinstall fw.bin; the flash before this run is in ",
         true},
        // After the backup's 256 reads, page 3 of the verify.
        {"verify", FakeHid::Op::GetFeature, 256 + 3 + 1, "verify failed at page 3: ",
         "the write finished and verifying failed; the pad stays in ISP mode; to finish it: padflash-cli flash "
         "--allow-reinstall fw.bin; the flash before this run is in ",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        hid.failCall(c.op, c.call);
        const Run failed = run(firmware(1, 0x06));
        EXPECT_EQ(failed.result.outcome, PadOutcome::Failed);
        const auto backup = onlyBackup();
        ASSERT_TRUE(backup);
        EXPECT_TRUE(contains(failed.err, c.failure)) << failed.err;
        EXPECT_TRUE(contains(failed.err, "EPIPE")) << failed.err;
        EXPECT_TRUE(contains(failed.err, std::string(c.advice) + *backup + "; to write it back: padflash-cli flash --raw " +
                                             (c.restoreIntoIsp ? "--expect-isp " : "") +
                                             "--allow-older --allow-reinstall " + *backup))
            << failed.err;
        EXPECT_EQ(exits(), 0u) << "a pad whose flash is not checked stays in ISP mode";
    }
}

// Ctrl-C during the verify: the write is whole, the pad stays in ISP mode
// with the command that lets it go, and the old flash's write-back.
TEST_F(Bench, CtrlCDuringTheVerify) {
    waits.interruptWhen = [this] { return waits.count == 0 && hid.calls(FakeHid::Op::GetFeature) == 256 + 10; };
    const Run stopped = run(firmware(1, 0x06));
    EXPECT_EQ(stopped.result.outcome, PadOutcome::Interrupted);
    EXPECT_EQ(writes(), 256u);
    EXPECT_EQ(exits(), 0u);
    const auto backup = onlyBackup();
    ASSERT_TRUE(backup);
    EXPECT_TRUE(contains(stopped.err, "the write finished; the pad stays in ISP mode (padflash-cli exit-isp lets it "
                                      "start the new firmware); the flash before this run is in " +
                                          *backup + "; to write it back: padflash-cli flash --raw --expect-isp "
                                                    "--allow-older --allow-reinstall " +
                                          *backup))
        << stopped.err;
}

// The phases' other ends: the pad that does not enter ISP mode, --expect-isp
// on a running pad, a pad in ISP mode whose flash is newer, Ctrl-C during
// the backup and after it, a page that reads back otherwise, an exit command
// refused after a checked write (of firmware, and of a raw image without a
// version that the loader may not start) or cut by an unplug, and an exit
// refused after a held Ctrl-C. Each says where the pad is and what finishes
// or undoes the flash.
TEST_F(Bench, TheOtherPhasesEndsAndTheirAdvice) {
    // The n-th write request leaves the page as it was.
    const auto dropWrite = [](Bench& b, int n) {
        b.hid.setFeatureHook = [n, writes = 0](std::span<const std::uint8_t> report,
                                               platform::SystemError&) mutable -> std::optional<bool> {
            if (loader::isWrite(loader::parseRequest(report)) && ++writes == n) return true;
            return std::nullopt;
        };
    };
    // The exit request: after the backup's 256 reads, the erase, the 256
    // pages and (unless a held Ctrl-C skips it) the verify's 256 reads.
    const int exitCall = 256 + 1 + 256 + 256 + 1;
    const int exitCallUnverified = 256 + 1 + 256 + 1;
    const struct {
        const char* name;
        std::function<void(Bench&)> setUp;
        bool raw; // a raw image without a firmware version
        PadOutcome outcome;
        const char* failure;
        const char* advice;  // followed by the backup's path and its write-back, where there is one
        const char* restore; // the write-back's options before the backup's path; null: none is printed
        std::size_t erases;
    } cases[] = {
        {"no ISP mode", [](Bench& b) { b.hub.onProbe = nullptr; }, false, PadOutcome::Failed,
         "enter ISP mode failed: the pad did not come up in ISP mode within ",
         "; it may still switch to ISP mode: then padflash-cli exit-isp brings it back to its firmware", nullptr, 0},
        {"--expect-isp on a running pad", [](Bench& b) { b.settings.expectIsp = true; }, false, PadOutcome::Refused,
         "flash refused: the pad runs ",
         ", not in ISP mode as a pad whose write was cut stays: it may be another pad; without --expect-isp fw.bin "
         "is written into it all the same",
         nullptr, 0},
        {"a pad in ISP mode holding newer firmware",
         [](Bench& b) {
             b.flash[VersionMinorOffset] = 0x07;
             b.intoIsp();
         },
         false, PadOutcome::Refused, "flash refused: the pad (in ISP mode) holds firmware 1.07, newer than fw.bin (1.06)",
         "; the pad stays in ISP mode: padflash-cli exit-isp lets it start its firmware 1.07", nullptr, 0},
        {"Ctrl-C during the backup's read",
         [](Bench& b) {
             b.waits.interruptWhen = [&b] { return b.waits.count == 0 && b.hid.calls(FakeHid::Op::GetFeature) == 100; };
         },
         false, PadOutcome::Interrupted, "read failed at page 100: stopped on request",
         "; stopped before the erase; the pad's flash is untouched and it was told to leave ISP mode", nullptr, 0},
        {"Ctrl-C after the backup",
         [](Bench& b) {
             b.waits.interruptWhen = [&b] { return b.waits.count == 0 && b.hid.calls(FakeHid::Op::GetFeature) == 256; };
         },
         false, PadOutcome::Interrupted, "flash failed: interrupted before the erase",
         "; the pad's flash is untouched and it was told to leave ISP mode", nullptr, 0},
        {"a page reads back otherwise", [&](Bench& b) { dropWrite(b, 6); }, false, PadOutcome::Failed,
         "the write finished and verifying failed: ",
         "the pad stays in ISP mode; to finish it: padflash-cli flash --allow-reinstall fw.bin; the flash before "
         "this run is in ",
         "--raw --expect-isp --allow-older --allow-reinstall ", 1},
        {"the exit refused", [&](Bench& b) { b.hid.failCall(FakeHid::Op::SetFeature, exitCall); }, false,
         PadOutcome::Failed, "EPIPE",
         "the flash was written and verified; the pad stays in ISP mode: padflash-cli exit-isp lets it start the "
         "new firmware, or flash it again: padflash-cli flash --allow-reinstall fw.bin; the flash before this run "
         "is in ",
         "--raw --expect-isp --allow-older --allow-reinstall ", 1},
        // Gone with the exit request: no longer in ISP mode for exit-isp to reach.
        {"the pad gone at the exit",
         [&](Bench& b) {
             b.hid.setFeatureHook = [&b, exitCall, calls = 0](std::span<const std::uint8_t>,
                                                            platform::SystemError& error) mutable -> std::optional<bool> {
                 if (++calls != exitCall) return std::nullopt;
                 error = platform::errnoError(ENODEV);
                 b.hid.devices.clear();
                 return false;
             };
         },
         false, PadOutcome::Failed, "ENODEV",
         "the flash was written and verified; the flash before this run is in ",
         "--raw --allow-older --allow-reinstall ", 1},
        {"the exit refused, a raw image", [&](Bench& b) { b.hid.failCall(FakeHid::Op::SetFeature, exitCall); }, true,
         PadOutcome::Failed, "EPIPE",
         "the flash was written and verified; the pad stays in ISP mode: padflash-cli exit-isp lets it start the "
         "new firmware, or flash it again: padflash-cli flash --raw --allow-reinstall fw.bin; the flash before this "
         "run is in ",
         "--raw --expect-isp --allow-older --allow-reinstall ", 1},
        {"the exit refused after a held Ctrl-C",
         [&](Bench& b) {
             b.waits.interruptWhen = [&b] { return b.waits.count == 0 && b.writes() == 100; };
             b.hid.failCall(FakeHid::Op::SetFeature, exitCallUnverified);
         },
         false, PadOutcome::Interrupted, "EPIPE",
         "interrupted after a complete write, which was not verified; the pad stays in ISP mode (padflash-cli "
         "exit-isp lets it start the new firmware); to finish it: padflash-cli flash --allow-reinstall fw.bin; the "
         "flash before this run is in ",
         "--raw --expect-isp --allow-older --allow-reinstall ", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        c.setUp(*this);
        LoadedFile file = firmware(1, 0x06);
        if (c.raw) {
            file.raw = true;
            file.image[VersionMajorOffset] = 0xFF;
            file.image[VersionMinorOffset] = 0xFF;
        }
        const Run ended = run(file);
        EXPECT_EQ(ended.result.outcome, c.outcome) << ended.err;
        EXPECT_TRUE(contains(ended.err, c.failure)) << ended.err;
        EXPECT_EQ(erases(), c.erases);
        const auto backup = onlyBackup();
        if (!c.restore) {
            EXPECT_TRUE(contains(ended.err, c.advice)) << ended.err;
            continue;
        }
        ASSERT_TRUE(backup);
        EXPECT_TRUE(contains(ended.err, c.advice + *backup + "; to write it back: padflash-cli flash " + c.restore +
                                            *backup))
            << ended.err;
    }
}

namespace {

// A whole command on the bench's pad, as padflash-cli runs it after loading
// its file: its exit code and what it wrote.
struct CommandRun {
    int code = -1;
    std::string out;
    std::string err;
};
CommandRun command(Bench& bench, const std::function<int(PadSession&)>& body) {
    CommandRun run;
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    {
        Output output(OutputMode{false, false, false}, out, err);
        PadSession session(bench.sessionSettings, output, bench.hid, bench.hub, bench.waits);
        run.code = body(session);
    }
    run.out = text(out);
    run.err = text(err);
    std::fclose(out);
    std::fclose(err);
    return run;
}

// A file of the user's own in the bench's folder, as --raw takes it.
std::string ownFile(Bench& bench, const std::string& name, const std::vector<std::uint8_t>& bytes) {
    std::filesystem::create_directories(bench.folder);
    std::filesystem::permissions(bench.folder, std::filesystem::perms::owner_all);
    const std::string path = (bench.folder / name).string();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    return path;
}

// A whole flash image: a backup of firmware `major.minor`, or (major 0xFF)
// of a flash that holds no firmware version (erased, cut).
std::vector<std::uint8_t> flashImage(std::uint8_t major, std::uint8_t minor) {
    std::vector<std::uint8_t> bytes(FirmwareSize);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 11 + 5);
    bytes[VersionMajorOffset] = major;
    bytes[VersionMinorOffset] = minor;
    return bytes;
}

} // namespace

// --raw: only a whole image goes in, byte for byte; what the command says
// after it, and which pad it accepts back, follow from what the image holds.
TEST_F(Bench, RawImagePath) {
    const struct {
        const char* name;
        std::size_t length; // of the file; a whole flash unless shorter
        std::uint8_t major, minor; // the image's version; 0xFF: none
        bool force, verify;
        std::function<void(Bench&)> comes; // after the exit command
        int code;
        const char* told; // on standard output (code 0) or standard error
    } cases[] = {
        {"a short file", 1000, 1, 0x06, false, true, nullptr, -1,
         " is 1000 bytes, not 65536: --raw takes a whole flash image (a backup, a dump)"},
        {"a short file, forced", 65535, 1, 0x06, true, true, nullptr, -1,
         " is 65535 bytes, not 65536: --raw takes a whole flash image (a backup, a dump)"},
        {"verified", FirmwareSize, 1, 0x06, false, true, [](Bench& b) { b.back(); }, 0,
         "written back byte for byte and verified: the pad now runs firmware 1.06 ("},
        {"not verified", FirmwareSize, 1, 0x06, false, false, [](Bench& b) { b.back(); }, 0,
         "written, not verified (--no-verify): the pad now runs firmware 1.06 ("},
        {"a version, another one back", FirmwareSize, 1, 0x06, false, true,
         [](Bench& b) {
             b.flash[VersionMinorOffset] = 0x04;
             b.plugIn(b.application());
         },
         1, "the pad that came back at USB port 1-1 runs firmware 1.04, not 1.06 of "},
        {"a version, back in ISP mode", FirmwareSize, 1, 0x06, false, true, [](Bench& b) { b.intoIsp(); }, 1,
         "the pad came back at USB port 1-1 in ISP mode: its loader found no valid firmware to start"},
        {"no version, back in ISP mode", FirmwareSize, 0xFF, 0xFF, false, true, [](Bench& b) { b.intoIsp(); }, 0,
         "written back byte for byte and verified: the pad stays in ISP mode: its loader starts no firmware from "
         "what "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        std::vector<std::uint8_t> bytes = flashImage(c.major, c.minor);
        bytes.resize(c.length);
        const std::string path = ownFile(*this, "image.bin", bytes);
        settings.file = path;
        settings.force = c.force;
        settings.verify = c.verify;
        settings.allowReinstall = true;
        Bench& bench = *this;
        std::vector<std::uint8_t> written; // what the loader held after the exit command
        if (c.comes)
            waits.events.push_back([&bench, &c, &written] {
                if (!bench.hid.devices.empty() && bench.hid.devices[0].loader)
                    written.assign(bench.hid.devices[0].flash.begin(), bench.hid.devices[0].flash.end());
                c.comes(bench);
            });
        std::optional<LoadedFile> file;
        const CommandRun ran = command(*this, [&](PadSession& session) {
            file = loadImageFile(path, true, c.force, true, session.out());
            if (!file) return -1;
            return runFlash(session, settings, *file, std::nullopt, false);
        });
        EXPECT_EQ(ran.code, c.code) << ran.out << ran.err;
        EXPECT_TRUE(contains(ran.code == 0 ? ran.out : ran.err, c.told)) << ran.out << ran.err;
        if (!file) {
            EXPECT_EQ(hid.calls(FakeHid::Op::SetFeature), 0) << "a refused file touches no pad";
            continue;
        }
        EXPECT_EQ(written, bytes) << "written byte for byte";
    }
}

// Versions are ordered by major, then minor, whatever the minor: a minor of
// 0x10 and above is still below the next major.
TEST_F(Bench, VersionGuardOrdersTheMajorFirst) {
    const struct {
        std::uint8_t padMajor, padMinor, fileMajor, fileMinor;
        PadOutcome outcome;
        const char* told;
    } cases[] = {
        {1, 0x10, 2, 0x00, PadOutcome::Flashed, ""},
        {1, 0xFF, 2, 0x00, PadOutcome::Flashed, ""},
        {1, 0x20, 2, 0x01, PadOutcome::Flashed, ""},
        {2, 0x00, 1, 0x10, PadOutcome::Refused,
         "flash refused: the pad runs firmware 2.00, newer than fw.bin (1.10); --allow-older writes the older one\n"},
        {2, 0x01, 1, 0x20, PadOutcome::Refused,
         "flash refused: the pad runs firmware 2.01, newer than fw.bin (1.20); --allow-older writes the older one\n"},
        {1, 0x10, 1, 0x0F, PadOutcome::Refused,
         "flash refused: the pad runs firmware 1.10, newer than fw.bin (1.0F); --allow-older writes the older one\n"},
        {2, 0x10, 2, 0x10, PadOutcome::Refused,
         "flash refused: the pad runs firmware 2.10 already; --allow-reinstall writes it again\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.padMajor) + "." + std::to_string(c.padMinor) + " <- " +
                     std::to_string(c.fileMajor) + "." + std::to_string(c.fileMinor));
        reset();
        flash[VersionMajorOffset] = c.padMajor;
        flash[VersionMinorOffset] = c.padMinor;
        plugIn(application());
        waits.events = {[this] { back(); }};
        const Run flashed = run(firmware(c.fileMajor, c.fileMinor));
        EXPECT_EQ(flashed.result.outcome, c.outcome) << flashed.err;
        EXPECT_EQ(writes(), c.outcome == PadOutcome::Flashed ? 256u : 0u);
        EXPECT_EQ(flashed.err, std::string(c.told).empty() ? "" : "padflash-cli: " + std::string(c.told));
    }
}

// --record of a pad that was not flashed: its old version, no new one, and
// why it was left alone.
TEST_F(Bench, RecordOfAPadLeftAlone) {
    const std::string path = folder.string() + "-left-alone.jsonl";
    const struct {
        const char* name;
        bool inIsp; // the pad starts in ISP mode (its flash holds 1.05)
        std::uint8_t fileMinor;
        const char* result;
        const char* oldVersion; // "" for null
        const char* reason;
    } cases[] = {
        {"older file", false, 0x04, "refused", "1.05",
         "version guard: the pad runs firmware 1.05, the file holds 1.04"},
        {"the same", false, 0x05, "refused", "1.05",
         "version guard: the pad runs firmware 1.05, the file holds 1.05"},
        {"in ISP mode, older file", true, 0x04, "refused", "",
         "version guard: the pad holds firmware 1.05, the file holds 1.04"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        std::filesystem::remove(path);
        if (c.inIsp) intoIsp();
        const LoadedFile file = firmware(1, c.fileMinor);
        const auto record = BenchRecord::open(path, "fw.bin", file.bytes);
        ASSERT_TRUE(record) << record.reason();
        settings.record = record->get();
        const Run refused = run(file);
        EXPECT_EQ(refused.result.outcome, PadOutcome::Refused) << refused.err;
        std::ifstream in(path);
        std::string line;
        ASSERT_TRUE(std::getline(in, line));
        const std::string old = std::string(c.oldVersion).empty() ? "\"old_version\":null"
                                                                  : "\"old_version\":\"" + std::string(c.oldVersion) + "\"";
        for (const std::string& part : {"\"result\":\"" + std::string(c.result) + "\"", old,
                                        std::string("\"new_version\":null"), std::string("\"backup\":null"),
                                        "\"reason\":\"" + std::string(c.reason) + "\""})
            EXPECT_TRUE(contains(line, part)) << part << "\n" << line;
    }
    std::filesystem::remove(path);
}

// verify and dump of a pad they brought into ISP mode succeed only when it
// is back in application mode: a pad that does not come back is a failure.
TEST_F(Bench, VerifyAndDumpNeedThePadBack) {
    const struct {
        const char* name;
        std::function<void(Bench&)> comes; // null: nothing in time
        int code;
        const char* told; // on standard error; "" for nothing
    } cases[] = {
        {"back", [](Bench& b) { b.back(); }, 0, ""},
        {"not back in time", nullptr, 1,
         "wait for the pad failed: the pad did not come back at USB port 1-1 within 31.00 s; the pad's flash is "
         "untouched"},
        {"Ctrl-C while waiting", [](Bench& b) { ++b.waits.count; }, 130,
         "wait for the pad failed: interrupted; the pad was told to leave ISP mode but was not seen back"},
        {"back in ISP mode", [](Bench& b) { b.intoIsp(); }, 1,
         "the pad came back at USB port 1-1 in ISP mode: its loader found no valid firmware to start"},
    };
    for (const std::string which : {"verify", "dump"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(which + ", " + c.name);
            reset();
            Bench& bench = *this;
            if (c.comes) waits.events.push_back([&bench, &c] { c.comes(bench); });
            LoadedFile own;
            own.raw = true;
            own.image = flash;
            const std::string dumped = (folder / "dump.bin").string();
            std::filesystem::create_directories(folder);
            const CommandRun ran = command(*this, [&](PadSession& session) {
                return which == "verify" ? runVerify(session, "own.bin", own, std::nullopt)
                                         : runDump(session, dumped, std::nullopt);
            });
            EXPECT_EQ(ran.code, c.code) << ran.err;
            if (std::string(c.told).empty()) EXPECT_EQ(ran.err, "");
            else EXPECT_TRUE(contains(ran.err, c.told)) << ran.err;
            EXPECT_EQ(exits(), 1u);
            EXPECT_EQ(erases(), 0u);
        }
    }
}

// The commands a failure prints run as printed from a program whose path
// has a space (and a quote) in it: the shell gives back its path as one word.
TEST_F(Bench, PrintedCommandsNameTheProgramAsOneWord) {
    for (const std::string program : {"/opt/pad tools/padflash-cli", "/home/o'neil/bin/padflash-cli"}) {
        SCOPED_TRACE(program);
        reset();
        sessionSettings.program = program;
        hid.failCall(FakeHid::Op::SetFeature, 256 + 1 + 17 + 1); // page 17 of the write
        const Run failed = run(firmware(1, 0x06));
        ASSERT_EQ(failed.result.outcome, PadOutcome::Failed);
        const auto backup = onlyBackup();
        ASSERT_TRUE(backup);
        for (const auto& [lead, end] : {std::pair<std::string, std::string>{"to finish it: ", ";"},
                                        std::pair<std::string, std::string>{"to write it back: ", "\n"}}) {
            const auto from = failed.err.find(lead);
            ASSERT_NE(from, std::string::npos) << failed.err;
            const auto to = failed.err.find(end, from + lead.size());
            const std::string printed = failed.err.substr(from + lead.size(), to - from - lead.size());
            // The shell's words of the printed command, one a line.
            FILE* pipe = ::popen(("printf '%s\\n' " + printed).c_str(), "r");
            ASSERT_TRUE(pipe);
            std::string words;
            char buffer[512];
            for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) words.append(buffer, n);
            ::pclose(pipe);
            EXPECT_TRUE(words.starts_with(program + "\nflash\n")) << printed << "\n" << words;
            EXPECT_TRUE(words.ends_with((lead == "to finish it: " ? std::string("fw.bin") : *backup) + "\n")) << words;
        }
    }
}

// A pad in ISP mode whose flash holds no firmware (a write cut before this
// run): its backup is taken, but the advice never offers to write it back as
// if that restored anything; finishing the flash is the way it offers. A pad
// in ISP mode whose flash holds firmware gets its write-back as before.
TEST_F(Bench, NoWriteBackOfAFlashThatHeldNoFirmware) {
    const int exitCall = 256 + 1 + 256 + 256 + 1;
    const auto goneAtTheExit = [exitCall](Bench& b) {
        b.hid.setFeatureHook = [&b, exitCall, calls = 0](std::span<const std::uint8_t>,
                                                       platform::SystemError& error) mutable -> std::optional<bool> {
            if (++calls != exitCall) return std::nullopt;
            error = platform::errnoError(ENODEV);
            b.hid.devices.clear();
            return false;
        };
    };
    // Page 17 refused: after the backup's 256 read requests, the erase and pages 0 to 16.
    const auto cutAtPage17 = [](Bench& b) { b.hid.failCall(FakeHid::Op::SetFeature, 256 + 1 + 17 + 1); };
    const struct {
        const char* name;
        bool heldFirmware; // the flash before the run holds firmware 1.04
        bool raw;          // the run writes a raw image (of firmware 1.06)
        std::function<void(Bench&)> setUp;
        const char* advice; // followed by the backup's path
        const char* after;  // what follows the path
    } cases[] = {
        {"a cut write", false, false, cutAtPage17,
         "the pad's flash is incomplete (pages 0 to 16 are written) and the pad stays in ISP mode; to finish it: "
         "padflash-cli flash --allow-reinstall fw.bin; the flash before this run held no valid firmware (its copy is ",
         "), so there is nothing to write back"},
        {"a cut write of a raw image", false, true, cutAtPage17,
         "to finish it: padflash-cli flash --raw --allow-reinstall fw.bin; the flash before this run held no valid "
         "firmware (its copy is ",
         "), so there is nothing to write back"},
        {"the pad gone at the exit", false, false, goneAtTheExit,
         "the flash was written and verified; the flash before this run held no valid firmware (its copy is ",
         "), so there is nothing to write back; to finish it: padflash-cli flash --allow-reinstall fw.bin"},
        {"a cut write over firmware", true, false, cutAtPage17,
         "; to finish it: padflash-cli flash --allow-reinstall fw.bin; the flash before this run is in ",
         "; to write it back: padflash-cli flash --raw --expect-isp --allow-older --allow-reinstall "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        if (c.heldFirmware) flash[VersionMinorOffset] = 0x04;
        else flash[VersionMajorOffset] = flash[VersionMinorOffset] = 0xFF;
        intoIsp();
        c.setUp(*this);
        LoadedFile file = firmware(1, 0x06);
        file.raw = c.raw;
        const Run failed = run(file);
        EXPECT_EQ(failed.result.outcome, PadOutcome::Failed);
        EXPECT_EQ(erases(), 1u);
        const auto backup = onlyBackup();
        ASSERT_TRUE(backup);
        EXPECT_TRUE(contains(failed.err, c.advice + *backup + c.after)) << failed.err;
        EXPECT_EQ(contains(failed.err, "to write it back"), c.heldFirmware) << failed.err;
    }
}

// An untrusted raw file is refused in the words of the command: a flash
// writes it, a verify only compares with it.
TEST(RawFile, RefusedInTheWordsOfTheCommand) {
    const auto path = std::filesystem::temp_directory_path() / ("padflash-open-image-" + std::to_string(::getpid()));
    std::ofstream(path, std::ios::binary) << std::string(FirmwareSize, '\xFF');
    std::filesystem::permissions(path, static_cast<std::filesystem::perms>(0666));
    for (const bool forFlash : {true, false}) {
        SCOPED_TRACE(forFlash ? "flash" : "verify");
        std::FILE* out = std::tmpfile();
        std::FILE* err = std::tmpfile();
        {
            Output output(OutputMode{false, false, false}, out, err);
            EXPECT_FALSE(loadImageFile(path.string(), forFlash, false, true, output));
        }
        const std::string said = text(err);
        EXPECT_TRUE(contains(said, "refused: " + path.string() + " can be written by other users (mode 0666)")) << said;
        EXPECT_TRUE(contains(said, forFlash ? "; --raw writes only a file of your own that nobody else may write"
                                            : "; verify --raw compares only with a file of your own that nobody else "
                                              "may write"))
            << said;
        EXPECT_EQ(contains(said, "writes"), forFlash) << said;
        std::fclose(out);
        std::fclose(err);
    }
    std::filesystem::remove(path);
}
