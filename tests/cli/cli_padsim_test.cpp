// padflash-cli end to end: the real command, run as a child of this test,
// inside padsim (each test in a fresh padsim with the options its CTest entry
// gives, see CMakeLists.txt).

#include <QJsonDocument>
#include <QJsonObject>

#include <array>
#include <csignal>
#include <sys/file.h>
#include <sys/stat.h>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>

#include "cli_process.h"
#include "firmware_file.h"
#include "json_shape.h"
#include "padsim_test_support.h"
#include "run_lock.h"
#include "sha256.h"

namespace {

using namespace cli_test;
using namespace padsim_test;

std::string demoPath() { return testDir() + "/demo.bin"; }

// The demo firmware as scripts/run makes it: version 1.06, 3 blocks scrambled.
std::vector<std::uint8_t> makeDemoFirmware() {
    const std::string command =
        std::string(PADFLASH_DEMO_FIRMWARE_PATH) + " '" + demoPath() + "' --version 1.06 --scrambled-blocks 3";
    EXPECT_EQ(std::system(command.c_str()), 0);
    return readBytes(demoPath());
}

// What the flash must hold after the demo firmware: the file as "Load File" leaves it.
std::vector<std::uint8_t> descrambled(const std::vector<std::uint8_t>& file) {
    std::array<std::uint8_t, padflash::FirmwareSize> image{};
    padflash::loadFirmware(file, image);
    return {image.begin(), image.end()};
}

bool contains(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

QJsonObject parseJsonLine(const std::string& line) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(line), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << line;
    EXPECT_TRUE(document.isObject()) << line;
    return document.object();
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
}

// A --json run: its whole output has the documented shape; the objects of
// `event` in it.
std::vector<QJsonObject> jsonEvents(const CliResult& result, const char* event) {
    EXPECT_EQ(joined(jsonStreamProblems(result.lines())), "") << result.out;
    std::vector<QJsonObject> found;
    for (const auto& line : result.lines()) {
        const QJsonObject object = parseJsonLine(line);
        if (object["event"].toString() == QLatin1String(event)) found.push_back(object);
    }
    return found;
}

// ---- list --------------------------------------------------------------------

TEST(CliList, PadInApplicationModeWithItsVersion) {
    const CliResult result = runCli({"list"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    ASSERT_EQ(result.lines().size(), 1u) << result.out;
    const std::string line = result.lines()[0];
    EXPECT_TRUE(line.starts_with("application  11C0:4650  1.05   /dev/hidraw")) << line;

    const CliResult json = runCli({"list", "--json"});
    const auto pads = jsonEvents(json, "pad");
    ASSERT_EQ(pads.size(), 1u) << json.out;
    EXPECT_EQ(pads[0]["mode"].toString(), "application");
    EXPECT_EQ(pads[0]["version"].toString(), "1.05");
    const QJsonObject last = lastJsonObject(json.lines());
    EXPECT_TRUE(last["ok"].toBool());
    EXPECT_EQ(last["pads"].toInt(), 1);
}

TEST(CliList, PadInIspMode) {
    const CliResult result = runCli({"list"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    ASSERT_EQ(result.lines().size(), 1u) << result.out;
    EXPECT_TRUE(result.lines()[0].starts_with("isp          040B:5865  -      /dev/hidraw")) << result.out;
}

// With a hub, a keyboard and a mouse in front of it, only the pad is listed.
TEST(CliList, OnlyThePadAmongOtherDevices) {
    const CliResult result = runCli({"list", "--json"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const auto pads = jsonEvents(result, "pad");
    ASSERT_EQ(pads.size(), 1u) << result.out;
    EXPECT_EQ(pads[0]["vid"].toString(), "11C0");
}

// ---- info ---------------------------------------------------------------------

TEST(CliInfo, PlainScrambledAndOversizedFiles) {
    std::vector<std::uint8_t> plain(padflash::FirmwareSize, 0x11);
    plain[padflash::VersionMajorOffset] = 0x02;
    plain[padflash::VersionMinorOffset] = 0x1A;
    writeBytes(testDir() + "/plain.bin", plain);
    const auto demo = makeDemoFirmware();
    writeBytes(testDir() + "/big.bin", std::vector<std::uint8_t>(padflash::FirmwareSize + 1, 0));

    struct Case {
        const char* file;
        int exitCode;
        std::vector<std::string> out; // lines expected on standard output
        const char* err;
    };
    const Case cases[] = {
        {"plain.bin",
         0,
         {"size       65536 bytes", "checksum   " + padflash::checksumHex(padflash::imageChecksum(plain)),
          "version    2.1A", "scrambled  no"},
         ""},
        {"demo.bin",
         0,
         {"size       65536 bytes", "checksum   " + padflash::checksumHex(padflash::imageChecksum(demo)),
          "version    1.06", "scrambled  yes, 3 blocks"},
         ""},
        {"big.bin", 2, {}, "File too large: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = testDir() + "/" + c.file;
        const CliResult result = runCli({"info", path});
        EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
        for (const auto& line : c.out) EXPECT_TRUE(contains(result.out, line + "\n")) << result.out;
        EXPECT_TRUE(contains(result.err, c.err)) << result.err;
        if (c.exitCode == 0) {
            const auto info = jsonEvents(runCli({"info", path, "--json"}), "info");
            ASSERT_EQ(info.size(), 1u);
            EXPECT_EQ(info[0]["size"].toInt(), 65536);
            EXPECT_TRUE(info[0]["looks_like_firmware"].toBool());
        }
    }
}

// A file that is no firmware for this pad: info says why, flash refuses it
// without touching the pad, --force takes it; each with the same reason.
TEST(CliInfo, FilesThatAreNoFirmwareForThisPad) {
    std::vector<std::uint8_t> badVersion(padflash::FirmwareSize, 0x02);
    badVersion[padflash::VersionMajorOffset] = 0x12;
    badVersion[padflash::VersionMinorOffset] = 0x05;
    const std::string hex = ":100000000211C3E4F5A0F5A17590FF7591FF75B0FF56\n:00000001FF\n";
    const std::string text = "Release notes\n\tfirmware 1.06 fixes the triggers\n";
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        const char* why;
    };
    const Case cases[] = {
        {"version.bin", badVersion, "its version would be 12.05, which no firmware of this pad has"},
        {"image.hex", {hex.begin(), hex.end()}, "it is an Intel HEX file (text), not a binary image"},
        {"notes.bin", {text.begin(), text.end()}, "it is a text file, not a binary firmware image"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = testDir() + "/" + c.name;
        writeBytes(path, c.bytes);

        const CliResult info = runCli({"info", path});
        EXPECT_EQ(info.exitCode, 0) << info.err;
        EXPECT_TRUE(contains(info.out, std::string("note       does not look like firmware for this pad: ") + c.why))
            << info.out;
        const auto json = jsonEvents(runCli({"info", path, "--json"}), "info");
        ASSERT_EQ(json.size(), 1u);
        EXPECT_FALSE(json[0]["looks_like_firmware"].toBool());
        EXPECT_TRUE(json[0]["doubt"].toString().startsWith(QString::fromLatin1(c.why)));

        const auto before = countContaining(logLines(), ProbeLogText);
        const CliResult flash = runCli({"flash", path});
        EXPECT_EQ(flash.exitCode, 2) << flash.err;
        EXPECT_TRUE(contains(flash.err, path + " does not look like firmware for this pad: " + c.why)) << flash.err;
        EXPECT_TRUE(contains(flash.err, "(--force flashes it all the same)")) << flash.err;
        EXPECT_EQ(countContaining(logLines(), ProbeLogText), before) << "the pad was not touched";
    }
    // With --force the text file is written as it is (its "version" is older than the pad's).
    const CliResult forced = runCli({"flash", testDir() + "/notes.bin", "--force", "--allow-older"});
    EXPECT_EQ(forced.exitCode, 0) << forced.err;
}

// Errors before any pad is looked at: still one stream of the documented
// shape, ending in a failed result that says why.
// An empty file is no firmware: info says so, and flash and verify refuse
// it even with --force, before any pad is touched.
TEST(CliInfo, EmptyFileIsNoFirmware) {
    const std::string empty = testDir() + "/empty.bin";
    writeBytes(empty, {});
    const auto requestsBefore = logLines().size();
    const CliResult info = runCli({"info", empty, "--json"});
    EXPECT_EQ(info.exitCode, 0) << info.err;
    const auto objects = jsonEvents(info, "info");
    ASSERT_EQ(objects.size(), 1u) << info.out;
    EXPECT_FALSE(objects[0]["looks_like_firmware"].toBool());
    EXPECT_EQ(objects[0]["doubt"].toString(), "it is empty");
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"flash", empty}, {"flash", empty, "--force"}, {"verify", empty, "--force"}, {"flash", "--raw", empty}}) {
        const CliResult refused = runCli(args);
        EXPECT_EQ(refused.exitCode, 2) << joined(args) << "\n" << refused.err;
        EXPECT_TRUE(contains(refused.err, empty + " is ")) << refused.err;
        EXPECT_FALSE(contains(refused.out, "flashed")) << refused.out;
    }
    EXPECT_EQ(logLines().size(), requestsBefore) << "no pad touched";
}

TEST(CliInfo, FileAndUsageErrorsInJson) {
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        const char* operation;
        const char* reasonPart;
    };
    const Case cases[] = {
        {{"flash", "/nonexistent/pad.bin", "--json"},
         2,
         "file",
         "Cannot open file /nonexistent/pad.bin: No such file or directory"},
        {{"info", "/", "--json"}, 2, "file", "Cannot open file /: Is a directory"},
        {{"flash", "--json"}, 2, "usage", "flash needs a FILE"},
        {{"list", "--json", "--bogus"}, 2, "usage", "unknown option for list: --bogus"},
        {{"list", "--json=1"}, 2, "usage", "--json takes no value"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        const CliResult result = runCli(c.args);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
        EXPECT_EQ(joined(jsonStreamProblems(result.lines())), "") << result.out;
        const QJsonObject last = lastJsonObject(result.lines());
        EXPECT_FALSE(last["ok"].toBool());
        EXPECT_EQ(last["exit_code"].toInt(), c.exitCode);
        EXPECT_EQ(last["operation"].toString(), QLatin1String(c.operation));
        EXPECT_TRUE(last["reason"].toString().contains(QString::fromLatin1(c.reasonPart))) << result.out;
    }
}

// --help and --version answer in JSON too when asked: the text in the result.
TEST(CliInfo, HelpAndVersionInJson) {
    const std::vector<std::vector<std::string>> commands{
        {"--help", "--json"}, {"flash", "--help", "--json"}, {"help", "dump", "--json"}, {"--version", "--json"}};
    for (const auto& args : commands) {
        SCOPED_TRACE(joined(args));
        const CliResult result = runCli(args);
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(joined(jsonStreamProblems(result.lines())), "") << result.out;
        const QJsonObject last = lastJsonObject(result.lines());
        EXPECT_TRUE(last["ok"].toBool());
        if (args[0] == "--version") EXPECT_FALSE(last["version"].toString().isEmpty()) << result.out;
        else EXPECT_TRUE(last["help"].toString().startsWith("usage: padflash-cli")) << result.out;
    }
}

// ---- flash ----------------------------------------------------------------------

TEST(CliFlash, DemoFirmwareEndsInTheFlashAndVersionIsShown) {
    const auto demo = makeDemoFirmware();
    const CliResult result = runCli({"flash", demoPath()});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_TRUE(result.err.empty()) << result.err;
    EXPECT_TRUE(contains(result.lines().back(), "the pad now runs firmware 1.06")) << result.out;
    EXPECT_EQ(readBytes(flashPath()), descrambled(demo));
    EXPECT_EQ(countContaining(logLines(), ProbeLogText), 1u) << "one probe";
}

TEST(CliFlash, JsonLinesParse) {
    makeDemoFirmware();
    const CliResult result = runCli({"flash", demoPath(), "--json"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    std::vector<std::string> steps;
    std::size_t writePages = 0;
    for (const auto& line : result.lines()) {
        const QJsonObject object = parseJsonLine(line);
        const QString event = object["event"].toString();
        if (event == "step") steps.push_back(object["step"].toString().toStdString());
        if (event == "progress" && object["step"].toString() == "write") {
            EXPECT_EQ(object["page"].toInt(), static_cast<int>(++writePages));
            EXPECT_EQ(object["pages"].toInt(), 256);
        }
    }
    EXPECT_EQ(steps,
              (std::vector<std::string>{"enter_isp", "backup", "erase", "write", "verify", "exit_isp", "wait_return"}));
    EXPECT_EQ(writePages, 256u);
    EXPECT_EQ(joined(jsonStreamProblems(result.lines())), "") << result.out;
    const QJsonObject last = parseJsonLine(result.lines().back());
    EXPECT_EQ(last["event"].toString(), "result");
    EXPECT_TRUE(last["ok"].toBool());
    EXPECT_EQ(last["old_version"].toString(), "1.05");
    EXPECT_EQ(last["new_version"].toString(), "1.06");
    EXPECT_TRUE(last["node"].toString().startsWith("/dev/hidraw")) << result.out;
}

// With --extra-hid 25 the pad comes up in ISP mode as the 26th HID
// interface: the command looks at every one and flashes it.
TEST(CliFlash, PadBehindManyHidDevices) {
    const auto demo = makeDemoFirmware();
    const CliResult result = runCli({"flash", demoPath()});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_TRUE(contains(result.lines().back(), "the pad now runs firmware 1.06")) << result.out;
    EXPECT_EQ(readBytes(flashPath()), descrambled(demo));
    EXPECT_EQ(countContaining(logLines(), "/dev/hidraw25 040b:5865 SET_FEATURE 01a8"), 256u) << "every page";
}

// A file that is not a whole image is refused before the pad is touched,
// and taken with --force: the rest of the flash is then zeros.
TEST(CliFlash, ShortFileOnlyWithForce) {
    std::vector<std::uint8_t> file(1000);
    for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<std::uint8_t>(i * 7);
    const std::string path = testDir() + "/short.bin";
    writeBytes(path, file);

    const CliResult refused = runCli({"flash", path});
    EXPECT_EQ(refused.exitCode, 2) << refused.err;
    EXPECT_TRUE(contains(refused.err, path + " is 1000 bytes, not 65536")) << refused.err;
    EXPECT_EQ(countContaining(logLines(), ProbeLogText), 0u) << "the pad was not touched";

    // The short file's version (0.00) is older than the pad's.
    const CliResult forced = runCli({"flash", path, "--force", "--allow-older"});
    ASSERT_EQ(forced.exitCode, 0) << forced.err;
    file.resize(padflash::FirmwareSize, 0);
    EXPECT_EQ(readBytes(flashPath()), file);
}

// Each fault of the pad: exit 1, what failed and at which page on standard
// error, and never a word of success.
void expectFlashFails(const std::vector<std::string>& extra, const std::vector<std::string>& errorParts) {
    makeDemoFirmware();
    std::vector<std::string> args{"flash", demoPath()};
    args.insert(args.end(), extra.begin(), extra.end());
    const CliResult result = runCli(args);
    EXPECT_EQ(result.exitCode, 1) << result.err;
    for (const auto& part : errorParts) EXPECT_TRUE(contains(result.err, part)) << result.err;
    EXPECT_FALSE(contains(result.out, "flashed")) << result.out;

    // The same fault (or what it left: a pad in ISP mode, or none) in JSON:
    // the documented shape, ending in one failed result that says what failed.
    args.push_back("--json");
    const CliResult json = runCli(args);
    EXPECT_EQ(json.exitCode, 1) << json.err;
    EXPECT_EQ(joined(jsonStreamProblems(json.lines())), "") << json.out;
    const QJsonObject last = lastJsonObject(json.lines());
    EXPECT_FALSE(last["ok"].toBool());
    EXPECT_FALSE(last["operation"].toString().isEmpty()) << json.out;
    EXPECT_FALSE(last["reason"].toString().isEmpty()) << json.out;
    EXPECT_TRUE(last["new_version"].isNull() || last["new_version"].isUndefined()) << json.out;
}

TEST(CliFlashFaults, RefusedPage17) { expectFlashFails({}, {"write failed at page 17: ", "EPIPE"}); }

TEST(CliFlashFaults, UnplugAtPage100) {
    expectFlashFails({}, {"write failed at page 100: ", "ENODEV", "the pad went away (unplugged or reset)"});
}

TEST(CliFlashFaults, PadThatNeverEntersIspMode) {
    // The pad may switch late: the failure says how to bring it back.
    expectFlashFails({"--mode-timeout", "1"},
                     {"enter ISP mode failed: the pad did not come up in ISP mode",
                      "it may still switch to ISP mode: then " + std::string(PADFLASH_CLI_PATH) +
                          " exit-isp brings it back to its firmware"});
}

TEST(CliFlashFaults, CorruptByteFailsTheVerify) {
    expectFlashFails({}, {"verify failed at page 18: the flash differs at 0x1234"});
}

// --no-verify leaves out the read-back and nothing else; --force alone
// still verifies.
TEST(CliFlashFaults, CorruptByteIsMissedOnlyWithNoVerify) {
    const auto demo = makeDemoFirmware();
    // The pad in ISP mode holds 1.06 after the verify that failed: guarded as a running pad.
    const CliResult forced = runCli({"flash", demoPath(), "--force", "--allow-reinstall"});
    EXPECT_EQ(forced.exitCode, 1) << forced.err;
    EXPECT_TRUE(contains(forced.err, "verify failed at page 18: the flash differs at 0x1234")) << forced.err;

    const auto before = logLines().size();
    const CliResult unverified = runCli({"flash", demoPath(), "--no-verify", "--allow-reinstall"});
    ASSERT_EQ(unverified.exitCode, 0) << unverified.err;
    // No verify step, and the result does not claim one.
    EXPECT_FALSE(contains(unverified.out, "verify\n")) << unverified.out;
    EXPECT_TRUE(
        contains(unverified.lines().back(), "written, not verified (--no-verify): the pad now runs firmware 1.06"))
        << unverified.out;
    const auto lines = logLines();
    const std::vector<std::string> since(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end());
    EXPECT_EQ(countContaining(since, "SET_FEATURE 02a7"), 1u) << "one erase";
    EXPECT_EQ(countContaining(since, "SET_FEATURE 02aa"), 256u) << "the backup's reads, no read-back";
    auto expected = descrambled(demo);
    expected[0x1234] = static_cast<std::uint8_t>(~expected[0x1234]);
    EXPECT_EQ(readBytes(flashPath()), expected);
}

// The first Ctrl-C during the write is held: the write completes, the pad is
// let go, and the command ends with 130 without a word of success.
TEST(CliFlashFaults, CtrlCDuringTheWriteLetsItFinish) {
    const auto demo = makeDemoFirmware();
    CliProcess cli({"flash", demoPath(), "--json"});
    ASSERT_TRUE(cli.started());
    ASSERT_TRUE(cli.waitForLine("\"step\":\"write\",\"page\":100,"));
    cli.signal(SIGINT);
    const CliResult result = cli.finish();
    EXPECT_EQ(result.exitCode, 130) << result.err;
    EXPECT_TRUE(contains(result.err, "interrupted: the write is finished first")) << result.err;
    EXPECT_TRUE(contains(result.err, "interrupted after a complete write: the pad was told to leave ISP mode"))
        << result.err;
    EXPECT_FALSE(contains(result.err, "incomplete")) << result.err;
    EXPECT_EQ(joined(jsonStreamProblems(result.lines())), "") << result.out;
    const QJsonObject last = lastJsonObject(result.lines());
    EXPECT_FALSE(last["ok"].toBool()) << result.out;
    EXPECT_EQ(last["exit_code"].toInt(), 130) << result.out;
    EXPECT_EQ(loggedWritePages(logLines()).size(), 256u) << "every page was written";
    EXPECT_EQ(readBytes(flashPath()), descrambled(demo));
    EXPECT_EQ(countContaining(logLines(), "SET_FEATURE 02a9"), 1u) << "the pad was let go";
}

// Two Ctrl-C during the write of a running command: the first at page 100,
// held; the second once the first was told. The command's whole output.
CliResult stopTheWriteAtPage100(CliProcess& cli) {
    EXPECT_TRUE(cli.started());
    EXPECT_TRUE(cli.waitForLine("\"step\":\"write\",\"page\":100,"));
    cli.signal(SIGINT);
    EXPECT_TRUE(cli.waitForLine("\"event\":\"interrupt\""));
    cli.signal(SIGINT);
    return cli.finish();
}

// A second Ctrl-C stops at the next page: the pad stays in ISP mode, the
// message says how to finish, and the next flash recovers the pad.
TEST(CliFlashFaults, SecondCtrlCStopsAtAPageAndTheNextFlashRecovers) {
    const auto demo = makeDemoFirmware();
    CliProcess cli({"flash", demoPath(), "--json"});
    const CliResult result = stopTheWriteAtPage100(cli);
    EXPECT_EQ(result.exitCode, 130) << result.err;
    EXPECT_TRUE(contains(result.err, "stopped on request; stopped by the second interrupt; the pad's flash is "
                                     "incomplete"))
        << result.err;
    EXPECT_EQ(joined(jsonStreamProblems(result.lines())), "") << result.out;
    EXPECT_EQ(lastJsonObject(result.lines())["operation"].toString(), "write") << result.out;
    EXPECT_TRUE(contains(result.err, "the pad stays in ISP mode; to finish it: " + std::string(PADFLASH_CLI_PATH) +
                                         " flash --allow-reinstall " + demoPath()))
        << result.err;
    const auto pages = loggedWritePages(logLines());
    EXPECT_LT(pages.size(), 256u);
    EXPECT_EQ(countContaining(logLines(), "SET_FEATURE 02a9"), 0u) << "no exit after a cut write";
    EXPECT_TRUE(findHidraw(0x040B, 0x5865)) << "left in ISP mode";

    const CliResult again = runCli({"flash", demoPath()});
    ASSERT_EQ(again.exitCode, 0) << again.err;
    EXPECT_TRUE(contains(again.out, "the pad now runs firmware 1.06")) << again.out;
    EXPECT_EQ(readBytes(flashPath()), descrambled(demo));
}

// ---- backup, recovery ------------------------------------------------------------

std::string backupDir() { return testDir() + "/padflash/backups"; }

// The backup path a run printed.
std::string backupOf(const CliResult& result) {
    const std::string lead = "backup of the pad's flash: ";
    const auto at = result.out.find(lead);
    if (at == std::string::npos) return {};
    const auto end = result.out.find('\n', at);
    return result.out.substr(at + lead.size(), end - at - lead.size());
}

// A firmware file of this version (the demo's pattern, unscrambled).
std::string firmwareOf(const std::string& version) {
    const std::string path = testDir() + "/v" + version + ".bin";
    const std::string command =
        std::string(PADFLASH_DEMO_FIRMWARE_PATH) + " '" + path + "' --version " + version + " --scrambled-blocks 0";
    EXPECT_EQ(std::system(command.c_str()), 0);
    return path;
}

TEST(CliBackup, EqualsTheFlashBeforeTheRun) {
    // Something other than the factory image in the pad first.
    const CliResult first = runCli({"flash", firmwareOf("1.04"), "--allow-older"});
    ASSERT_EQ(first.exitCode, 0) << first.err;
    const auto before = readBytes(flashPath());

    makeDemoFirmware();
    const CliResult result = runCli({"flash", demoPath()});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const std::string backup = backupOf(result);
    ASSERT_FALSE(backup.empty()) << result.out;
    EXPECT_TRUE(backup.starts_with(backupDir() + "/padflash-")) << backup;
    EXPECT_TRUE(backup.ends_with("-v1.04-port1-1.bin")) << backup;
    EXPECT_EQ(readBytes(backup), before);
    EXPECT_EQ(countContaining(logLines(), "SET_FEATURE 02aa"), 4u * 256u) << "two backups and two verifies";
}

// A failing read during the backup stops the flash before the erase: the
// flash is as it was, and the pad runs its firmware again.
TEST(CliBackup, ReadFailureLeavesTheFlashUntouched) {
    makeDemoFirmware();
    const auto before = readBytes(flashPath());
    const CliResult result = runCli({"flash", demoPath()});
    EXPECT_EQ(result.exitCode, 1) << result.err;
    EXPECT_TRUE(contains(result.err, "read failed at page 7: ")) << result.err;
    EXPECT_TRUE(contains(result.err, "the flash was not erased; the pad's flash is untouched and it was told to "
                                     "leave ISP mode"))
        << result.err;
    EXPECT_EQ(readBytes(flashPath()), before);
    EXPECT_EQ(countContaining(logLines(), "SET_FEATURE 02a7"), 0u) << "no erase";
    EXPECT_EQ(countContaining(logLines(), "SET_FEATURE 01a8"), 0u) << "no write";
    EXPECT_FALSE(std::filesystem::exists(backupDir()) && !std::filesystem::is_empty(backupDir()));
}

// The command a failure after the erase prints, run as printed, writes the
// old flash back byte for byte.
TEST(CliBackup, FailureAfterTheEraseNamesTheBackupAndItsCommand) {
    makeDemoFirmware();
    const auto before = readBytes(flashPath());
    const CliResult result = runCli({"flash", demoPath()});
    ASSERT_EQ(result.exitCode, 1) << result.err;
    const std::string backup = backupOf(result);
    ASSERT_FALSE(backup.empty()) << result.out;
    const std::string lead = "to write it back: ";
    const auto at = result.err.find(lead);
    ASSERT_NE(at, std::string::npos) << result.err;
    const std::string command = result.err.substr(at + lead.size(), result.err.find('\n', at) - at - lead.size());
    EXPECT_EQ(command,
              std::string(PADFLASH_CLI_PATH) + " flash --raw --expect-isp --allow-older --allow-reinstall " + backup);

    // The pad was unplugged at page 100; plugged in again, it is in ISP mode.
    UdevMonitor monitor;
    ::kill(::getppid(), SIGUSR2);
    ASSERT_TRUE(monitor.waitFor("add", "hidraw"));
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    EXPECT_EQ(readBytes(flashPath()), before);
}

// A flash cut at page 100 by an unplug: plugged in again the pad is in ISP
// mode, `list` says why, and `flash` brings it back with the file's version.
TEST(CliRecovery, CutFlashComesBackInIspModeAndFlashRecoversIt) {
    const auto demo = makeDemoFirmware();
    const CliResult cut = runCli({"flash", demoPath()});
    ASSERT_EQ(cut.exitCode, 1) << cut.err;
    EXPECT_TRUE(contains(cut.err, "write failed at page 100: ")) << cut.err;
    EXPECT_TRUE(contains(cut.err, "the pad's flash is incomplete (pages 0 to 99 are written)")) << cut.err;

    UdevMonitor monitor;
    ::kill(::getppid(), SIGUSR2);
    ASSERT_TRUE(monitor.waitFor("add", "hidraw"));
    const CliResult listed = runCli({"list"});
    ASSERT_EQ(listed.exitCode, 0) << listed.err;
    EXPECT_TRUE(listed.out.starts_with("isp ")) << listed.out;
    EXPECT_TRUE(contains(listed.out, "in ISP mode (exit-isp starts its firmware if it has one; flash writes one)"))
        << listed.out;

    const CliResult recovered = runCli({"flash", demoPath()});
    ASSERT_EQ(recovered.exitCode, 0) << recovered.err;
    EXPECT_TRUE(contains(recovered.out, "the pad now runs firmware 1.06")) << recovered.out;
    EXPECT_EQ(readBytes(flashPath()), descrambled(demo));
    const CliResult after = runCli({"list"});
    EXPECT_TRUE(after.out.starts_with("application  11C0:4650  1.06")) << after.out;
}

// ---- the ways back, run as printed -------------------------------------------------

// The command a failure printed after `lead` ("to write it back: "), up to
// the end of its clause.
std::string printedAfter(const std::string& text, const std::string& lead) {
    const auto at = text.find(lead);
    if (at == std::string::npos) return {};
    const auto start = at + lead.size();
    const auto end = text.find_first_of(";\n", start);
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The pad that went away at the cut page is plugged in again (in ISP mode).
// The monitor ends with the call: one that nobody reads would fill up and
// hold back the device changes of the commands that follow.
void replugThePad() {
    UdevMonitor monitor;
    ::kill(::getppid(), SIGUSR2);
    ASSERT_TRUE(monitor.waitFor("add", "hidraw"));
}

// A flash that holds the scramble mark and no firmware version: --raw puts
// it into the pad exactly, and a backup of it goes back byte for byte by the
// command printed for it (never descrambled, never refused for its version).
TEST(CliRestore, BackupGoesBackByteForByteWhateverItHolds) {
    auto image = readBytes(firmwareOf("1.04"));
    image[padflash::VersionMajorOffset] = 0xFF;
    image[padflash::VersionMinorOffset] = 0xFF;
    image[padflash::ScrambleMarkOffset] = 'E';
    image[padflash::ScrambleMarkOffset + 1] = 'n';
    image[padflash::ScrambledBlocksOffset] = 3;
    const std::string path = testDir() + "/odd-flash.bin";
    writeBytes(path, image);
    const CliResult raw = runCli({"flash", "--raw", path});
    ASSERT_EQ(raw.exitCode, 0) << raw.err;
    EXPECT_TRUE(contains(raw.out, "written back byte for byte and verified: the pad now runs firmware ?.FF"))
        << raw.out;
    EXPECT_EQ(readBytes(flashPath()), image);
    const CliResult same = runCli({"verify", "--raw", path});
    EXPECT_EQ(same.exitCode, 0) << same.err;

    makeDemoFirmware();
    CliProcess cli({"flash", demoPath(), "--json"});
    const CliResult stopped = stopTheWriteAtPage100(cli);
    ASSERT_EQ(stopped.exitCode, 130) << stopped.err;
    const std::string restore = printedAfter(stopped.err, "to write it back: ");
    ASSERT_FALSE(restore.empty()) << stopped.err;
    EXPECT_EQ(std::system(restore.c_str()), 0) << restore;
    EXPECT_EQ(readBytes(flashPath()), image);
}

// A pad cut by an unplug, then its write-back stopped by two Ctrl-C: every
// command the two failures printed runs as printed, and the pad ends as
// each says. The second run's backup is of the incomplete flash, which holds
// no firmware: it is named, not offered to write back; its finish writes the
// first backup again.
TEST(CliRestore, StoppedWriteBackOfACutPadAndItsPrintedCommands) {
    const auto factory = readBytes(flashPath());
    makeDemoFirmware();
    const CliResult cut = runCli({"flash", demoPath()});
    ASSERT_EQ(cut.exitCode, 1) << cut.out << "\n" << cut.err;
    // Unplugged: the pad is nowhere, so nothing may say it stays in ISP mode.
    EXPECT_TRUE(contains(cut.err, "the pad went away (unplugged or reset); plugged in again it starts in ISP mode"))
        << cut.err;
    EXPECT_FALSE(contains(cut.err, "stays in ISP mode")) << cut.err;
    const std::string restore = printedAfter(cut.err, "to write it back: ");
    ASSERT_FALSE(restore.empty()) << cut.err;
    replugThePad();
    const auto incomplete = readBytes(flashPath());
    ASSERT_NE(incomplete, factory);

    CliProcess writeBack({"-c", "exec " + restore + " --json"}, "/bin/sh");
    const CliResult stopped = stopTheWriteAtPage100(writeBack);
    ASSERT_EQ(stopped.exitCode, 130) << stopped.err;
    const std::string again = printedAfter(stopped.err, "to finish it: ");
    ASSERT_FALSE(again.empty()) << stopped.err;
    EXPECT_EQ(printedAfter(stopped.err, "to write it back: "), "") << stopped.err;
    const std::string copy = printedAfter(stopped.err, "the flash before this run held no valid firmware (its copy is ");
    ASSERT_FALSE(copy.empty()) << stopped.err;
    EXPECT_EQ(readBytes(copy.substr(0, copy.find(')'))), incomplete);

    EXPECT_EQ(std::system(again.c_str()), 0) << again;
    EXPECT_EQ(readBytes(flashPath()), factory);
}

// A plain file holding bytes where the scramble mark would be: loaded as the
// window loads it (those three bytes cleared), so `verify FILE` passes on a
// pad flashed from FILE by either program.
TEST(CliFlash, PlainFileLoadsAsTheWindowLoadsIt) {
    auto file = readBytes(firmwareOf("1.07"));
    file[padflash::ScrambleMarkOffset] = 0x12;
    file[padflash::ScrambleMarkOffset + 1] = 0x34;
    file[padflash::ScrambledBlocksOffset] = 0x56;
    const std::string path = testDir() + "/plain.bin";
    writeBytes(path, file);
    const CliResult flashed = runCli({"flash", path});
    ASSERT_EQ(flashed.exitCode, 0) << flashed.err;
    const auto flash = readBytes(flashPath());
    EXPECT_EQ(flash, descrambled(file));
    EXPECT_EQ(flash[padflash::ScrambleMarkOffset], 0);
    EXPECT_EQ(flash[padflash::ScrambledBlocksOffset], 0);
    const CliResult verified = runCli({"verify", path});
    EXPECT_EQ(verified.exitCode, 0) << verified.err;
}

// The pad cannot leave ISP mode: the flash is whole, and the failure offers
// exit-isp and a new flash besides the backup.
TEST(CliFlashFaults, ExitRefusedOffersExitIspAndAnotherFlash) {
    makeDemoFirmware();
    const CliResult result = runCli({"flash", demoPath()});
    EXPECT_EQ(result.exitCode, 1) << result.err;
    const std::string cli = PADFLASH_CLI_PATH;
    EXPECT_TRUE(contains(result.err, "exit failed: ")) << result.err;
    EXPECT_TRUE(contains(result.err, "the flash was written and verified; the pad stays in ISP mode: " + cli +
                                         " exit-isp lets it start the new firmware, or flash it again: " + cli +
                                         " flash --allow-reinstall " + demoPath() + "; the flash before this run is in "))
        << result.err;
}

// A backup folder that someone else may write: refused before the pad is
// even brought into ISP mode; --no-backup stays the user's choice.
TEST(CliBackup, FolderOthersMayWriteIsRefusedBeforeThePadIsTouched) {
    makeDemoFirmware();
    const std::string shared = testDir() + "/shared";
    std::filesystem::create_directories(shared);
    std::filesystem::permissions(shared, std::filesystem::perms::all);
    setenv("XDG_STATE_HOME", shared.c_str(), 1);
    const CliResult refused = runCli({"flash", demoPath()});
    setenv("XDG_STATE_HOME", testDir().c_str(), 1);
    EXPECT_EQ(refused.exitCode, 1) << refused.err;
    EXPECT_TRUE(contains(refused.err, "backup failed: the backup folder " + shared +
                                          "/padflash/backups is not safe: anyone may write in " + shared +
                                          " (mode 0777)"))
        << refused.err;
    EXPECT_TRUE(contains(refused.err, "--no-backup flashes without one; the pad was not touched")) << refused.err;
    EXPECT_EQ(countContaining(logLines(), ProbeLogText), 0u) << "not even brought into ISP mode";
    EXPECT_EQ(countContaining(logLines(), "SET_FEATURE"), 0u);
    EXPECT_FALSE(std::filesystem::exists(shared + "/padflash/backups") &&
                 !std::filesystem::is_empty(shared + "/padflash/backups"));

    setenv("XDG_STATE_HOME", shared.c_str(), 1);
    const CliResult unsaved = runCli({"flash", demoPath(), "--no-backup"});
    setenv("XDG_STATE_HOME", testDir().c_str(), 1);
    EXPECT_EQ(unsaved.exitCode, 0) << unsaved.err;
}

// `dump` replaces a regular file only: a FIFO or a folder at its path is
// refused (exit 2) before the pad is touched, and stays what it was.
TEST(CliDump, OnlyIntoARegularFile) {
    const std::string fifo = testDir() + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string folder = testDir() + "/folder";
    std::filesystem::create_directories(folder);
    for (const auto& target : {fifo, folder}) {
        const CliResult refused = runCli({"dump", target});
        EXPECT_EQ(refused.exitCode, 2) << target << "\n" << refused.err;
        EXPECT_TRUE(contains(refused.err, "cannot write " + target + ": it is ")) << refused.err;
    }
    EXPECT_TRUE(std::filesystem::is_fifo(fifo));
    EXPECT_TRUE(std::filesystem::is_empty(folder));
    EXPECT_EQ(countContaining(logLines(), ProbeLogText), 0u);
    EXPECT_EQ(countContaining(logLines(), "FEATURE"), 0u);

    const std::string old = testDir() + "/old.bin";
    writeBytes(old, {1, 2, 3});
    const CliResult dumped = runCli({"dump", old});
    ASSERT_EQ(dumped.exitCode, 0) << dumped.err;
    EXPECT_EQ(readBytes(old), readBytes(flashPath()));
}

// padsim's loader judgement survives a restart of padsim: see CMakeLists.txt
// (cli_list_no_valid_firmware) for the state file written before padsim starts.
TEST(CliList, PadWithoutValidFirmwareStartsInIspMode) {
    const CliResult listed = runCli({"list", "--json"});
    ASSERT_EQ(listed.exitCode, 0) << listed.err;
    const QJsonObject pad = parseJsonLine(listed.lines().at(1)); // after the start object
    EXPECT_EQ(pad["mode"].toString(), "isp");
    // list reads no flash: it does not claim to know.
    EXPECT_FALSE(pad.contains("valid_firmware"));
    EXPECT_EQ(pad["port"].toString(), "1-1");
}

// ---- the version guard -------------------------------------------------------------

TEST(CliVersionGuard, OlderSameNewerAndIspMode) {
    struct Case {
        const char* padVersion; // "isp": brought into ISP mode first
        const char* fileVersion;
        std::vector<std::string> flags;
        bool written;
        const char* errorPart;
    };
    const Case cases[] = {
        {"1.05", "1.04", {}, false, "the pad runs firmware 1.05, newer than "},
        {"1.05", "1.04", {"--allow-reinstall"}, false, "newer than "},
        {"1.05", "1.04", {"--allow-older"}, true, ""},
        {"1.05", "1.05", {}, false, "the pad runs firmware 1.05 already; --allow-reinstall writes it again"},
        {"1.05", "1.05", {"--allow-older"}, false, "already"},
        {"1.05", "1.05", {"--allow-reinstall"}, true, ""},
        {"1.05", "1.06", {}, true, ""},
        {"1.05", "1.06", {"--allow-older", "--allow-reinstall"}, true, ""},
        // In ISP mode the version its flash holds is guarded as a running pad's.
        {"isp", "1.04", {}, false, "the pad (in ISP mode) holds firmware 1.05, newer than "},
        {"isp", "1.05", {}, false, "the pad (in ISP mode) holds firmware 1.05 already; --allow-reinstall"},
        {"isp", "1.04", {"--allow-older"}, true, ""},
        {"isp", "1.06", {}, true, ""},
    };
    const std::string start = firmwareOf("1.05");
    std::string padRuns = "1.05"; // padsim's factory pad
    for (const Case& c : cases) {
        std::string flags;
        for (const auto& flag : c.flags) flags += " " + flag;
        SCOPED_TRACE(std::string(c.padVersion) + " <- " + c.fileVersion + flags);
        // Back to 1.05 only after a case that wrote: fewer mode changes.
        if (padRuns != "1.05") {
            const CliResult reset = runCli({"flash", start, "--allow-older", "--no-backup", "--no-verify"});
            ASSERT_EQ(reset.exitCode, 0) << reset.err;
        }
        padRuns = "1.05";
        if (std::string(c.padVersion) == "isp") {
            const CliResult entered = runCli({"enter-isp"});
            ASSERT_EQ(entered.exitCode, 0) << entered.err;
        }
        const auto before = logLines().size();

        std::vector<std::string> args{"flash", firmwareOf(c.fileVersion), "--no-backup"};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        const CliResult result = runCli(args);
        EXPECT_EQ(result.exitCode, c.written ? 0 : 1) << result.err;
        EXPECT_TRUE(contains(result.err, c.errorPart)) << result.err;
        const auto lines = logLines();
        std::size_t touched = 0;
        // A pad in ISP mode tells its version only by a read of its flash.
        const bool isp = std::string(c.padVersion) == "isp";
        for (std::size_t i = before; i < lines.size(); ++i)
            touched += contains(lines[i], "CONTROL 80 06 03fe") ||
                       (isp ? contains(lines[i], "SET_FEATURE 02a7") || contains(lines[i], "SET_FEATURE 01a8")
                            : contains(lines[i], "FEATURE"));
        if (c.written) {
            padRuns = c.fileVersion;
            EXPECT_TRUE(contains(result.out, std::string("the pad now runs firmware ") + c.fileVersion)) << result.out;
        } else {
            EXPECT_EQ(touched, 0u) << "a refused file leaves the pad alone";
        }
    }
}

// ---- verify, dump --------------------------------------------------------------

TEST(CliVerify, MismatchNamesTheFirstDifferingAddress) {
    const auto demo = makeDemoFirmware();
    const CliResult result = runCli({"verify", demoPath()});
    EXPECT_EQ(result.exitCode, 1) << result.err;
    char expected[96];
    std::snprintf(expected, sizeof expected, "verify failed at page 0: the flash differs at 0x0000 (file %02X, pad FF)",
                  descrambled(demo)[0]);
    EXPECT_TRUE(contains(result.err, expected)) << result.err;

    // Further in, where the page and the offset in it differ.
    std::vector<std::uint8_t> file(readBytes(flashPath()));
    file[0x2345] = 0x00;
    const std::string path = testDir() + "/one-byte-off.bin";
    writeBytes(path, file);
    const CliResult later = runCli({"verify", path});
    EXPECT_EQ(later.exitCode, 1) << later.err;
    EXPECT_TRUE(contains(later.err, "verify failed at page 35: the flash differs at 0x2345 (file 00, pad FF)"))
        << later.err;
}

TEST(CliDump, EqualsThePadsFlash) {
    const std::string dump = testDir() + "/dump.bin";
    const CliResult result = runCli({"dump", dump});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(readBytes(dump), readBytes(flashPath()));
    EXPECT_EQ(readBytes(dump).size(), 65536u);
    for (const auto& entry : std::filesystem::directory_iterator(testDir()))
        EXPECT_FALSE(contains(entry.path().filename().string(), ".partial-")) << entry.path();
}

// dump and verify take a pad in application mode into ISP mode, read, and
// let it go back with its firmware untouched (no erase, no write).
TEST(CliDump, FromApplicationModeLeavesThePadAsItWas) {
    const auto before = readBytes(flashPath());
    const std::string dump = testDir() + "/app-dump.bin";
    const CliResult dumped = runCli({"dump", dump});
    ASSERT_EQ(dumped.exitCode, 0) << dumped.err;
    EXPECT_EQ(readBytes(dump), before);
    EXPECT_TRUE(contains(dumped.out, "the pad is back in application mode with firmware 1.05")) << dumped.out;

    // A dump holds the flash byte for byte: compared as such.
    const CliResult same = runCli({"verify", "--raw", dump, "--json"});
    EXPECT_EQ(same.exitCode, 0) << same.err;
    const auto demo = makeDemoFirmware();
    const CliResult differs = runCli({"verify", demoPath()});
    EXPECT_EQ(differs.exitCode, 1) << differs.err;
    EXPECT_TRUE(contains(differs.err, "verify failed at page 0")) << differs.err;

    const auto lines = logLines();
    EXPECT_EQ(countContaining(lines, "SET_FEATURE 02a7"), 0u) << "no erase";
    EXPECT_EQ(countContaining(lines, "SET_FEATURE 01a8"), 0u) << "no write";
    EXPECT_EQ(countContaining(lines, "SET_FEATURE 02a9"), 3u) << "one exit per command";
    EXPECT_EQ(readBytes(flashPath()), before);
    const CliResult listed = runCli({"list"});
    EXPECT_TRUE(listed.out.starts_with("application  11C0:4650  1.05")) << listed.out;
}

// The bench's single steps, and `list` telling a pad put into ISP mode on
// request from one that came up there by itself.
TEST(CliBench, EnterIspAndExitIsp) {
    const CliResult entered = runCli({"enter-isp"});
    ASSERT_EQ(entered.exitCode, 0) << entered.err;
    EXPECT_TRUE(contains(entered.out, "the pad is in ISP mode (/dev/hidraw")) << entered.out;
    const CliResult listed = runCli({"list"});
    EXPECT_TRUE(listed.out.starts_with("isp          040B:5865")) << listed.out;
    EXPECT_FALSE(contains(listed.out, "no valid firmware")) << listed.out;
    const CliResult again = runCli({"enter-isp"});
    EXPECT_EQ(again.exitCode, 0) << "already there\n" << again.err;

    const CliResult left = runCli({"exit-isp"});
    ASSERT_EQ(left.exitCode, 0) << left.err;
    EXPECT_TRUE(contains(left.out, "the pad runs firmware 1.05")) << left.out;
    EXPECT_EQ(countContaining(logLines(), "SET_FEATURE 02a7"), 0u);
    const CliResult exited = runCli({"exit-isp"});
    EXPECT_EQ(exited.exitCode, 0) << "already running its firmware\n" << exited.err;
}

// A pad whose ISP device another program holds is named as such.
TEST(CliLock, IspDeviceHeldByAnotherProgram) {
    makeDemoFirmware();
    const auto node = findHidraw(0x040B, 0x5865);
    ASSERT_TRUE(node);
    const int fd = ::open(node->c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    const CliResult result = runCli({"flash", demoPath()});
    ::close(fd);
    EXPECT_EQ(result.exitCode, 1) << result.err;
    EXPECT_TRUE(contains(result.err, "another program holds the pad's ISP device")) << result.err;
    EXPECT_FALSE(contains(result.err, "did not come up")) << result.err;
}

// ---- no success that is not one -------------------------------------------------------

// Another pad swapped in while the flashed one changes mode (padsim's mode
// change is slow here, so the swap comes first): what came back is named,
// and the run fails.
TEST(CliSwap, PadSwappedInDuringTheModeChangeFailsTheFlash) {
    makeDemoFirmware();
    CliProcess cli({"flash", demoPath(), "--json"});
    ASSERT_TRUE(cli.started());
    ASSERT_TRUE(cli.waitForLine("\"step\":\"wait_return\""));
    ::kill(::getppid(), SIGUSR1);
    const CliResult result = cli.finish();
    EXPECT_EQ(result.exitCode, 1) << result.err;
    EXPECT_TRUE(contains(result.err, "the pad that came back at USB port 1-1 runs firmware 1.05, not 1.06"))
        << result.err;
    EXPECT_TRUE(contains(result.err, "to write it back: ")) << result.err;
    EXPECT_EQ(joined(jsonStreamProblems(result.lines())), "") << result.out;
    const QJsonObject last = lastJsonObject(result.lines());
    EXPECT_FALSE(last["ok"].toBool()) << result.out;
    EXPECT_EQ(last["operation"].toString(), "wait_return") << result.out;
}

TEST(CliSwap, LoopDoesNotCountASwappedInPad) {
    makeDemoFirmware();
    CliProcess cli({"flash", "--loop", demoPath(), "--json"});
    ASSERT_TRUE(cli.started());
    ASSERT_TRUE(cli.waitForLine("\"step\":\"wait_return\""));
    ::kill(::getppid(), SIGUSR1);
    ASSERT_TRUE(cli.waitForLine("\"event\":\"pad_result\""));
    ASSERT_TRUE(cli.waitForLine("\"step\":\"wait_next_pad\""));
    cli.signal(SIGINT);
    const CliResult result = cli.finish();
    EXPECT_EQ(result.exitCode, 1) << result.err;
    const QJsonObject pad = parseJsonLine(result.lines().at(result.lines().size() - 3));
    EXPECT_EQ(pad["event"].toString(), "pad_result");
    EXPECT_FALSE(pad["ok"].toBool());
    EXPECT_EQ(joined(jsonStreamProblems(result.lines())), "") << result.out;
    const QJsonObject summary = parseJsonLine(result.lines().back());
    EXPECT_EQ(summary["event"].toString(), "result");
    EXPECT_EQ(summary["flashed"].toInt(), 0);
    EXPECT_EQ(summary["failed"].toInt(), 1);
}

// ---- waiting for a pad ---------------------------------------------------------------

// Without --wait a missing pad fails at once; with it the command waits for
// the pad that padsim plugs in after its mode-change delay.
TEST(CliWait, FailsAtOnceOrWaitsForThePad) {
    UdevMonitor monitor;
    ::kill(::getppid(), SIGUSR1);
    ASSERT_TRUE(monitor.waitFor("remove", "hidraw"));

    // No pad is an answer, not a failure.
    const CliResult none = runCli({"list"});
    EXPECT_EQ(none.exitCode, 0) << none.err;
    EXPECT_EQ(none.out, "no pad found\n");
    EXPECT_EQ(none.err, "");

    const CliResult waited = runCli({"list", "--wait", "30"});
    EXPECT_EQ(waited.exitCode, 0) << waited.err;
    EXPECT_TRUE(contains(waited.out, "application  11C0:4650  1.05")) << waited.out;
}

// ---- several pads, one lock -------------------------------------------------------

TEST(CliLoop, TwoPadsOneAfterTheOther) {
    const auto demo = makeDemoFirmware();
    CliProcess cli({"flash", "--loop", demoPath()});
    ASSERT_TRUE(cli.started());
    ASSERT_TRUE(cli.waitForLine("pad 1: ok, firmware 1.06"));
    EXPECT_EQ(readBytes(flashPath()), descrambled(demo));
    // padsim swaps the pad for a new one fresh from the factory, once the
    // command waits for it.
    ASSERT_TRUE(cli.waitForLine("wait for the next pad"));
    ::kill(::getppid(), SIGUSR1);
    const bool second = cli.waitForLine("pad 2: ok, firmware 1.06");
    cli.signal(SIGINT); // between pads: a clean end
    const CliResult result = cli.finish();
    ASSERT_TRUE(second) << result.out << result.err;
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_TRUE(contains(result.lines().back(), "2 pads: 2 flashed, 0 failed")) << result.out;
    EXPECT_EQ(readBytes(flashPath()), descrambled(demo));
    EXPECT_EQ(countContaining(logLines(), "SET_FEATURE 02a7"), 2u) << "two erases";
}

// A pad stopped by two Ctrl-C during its write ends the loop with 130 and
// is counted as failed, not flashed.
TEST(CliLoop, PadStoppedDuringItsWrite) {
    makeDemoFirmware();
    CliProcess cli({"flash", "--loop", demoPath(), "--json"});
    const CliResult result = stopTheWriteAtPage100(cli);
    EXPECT_EQ(result.exitCode, 130) << result.err;
    EXPECT_EQ(joined(jsonStreamProblems(result.lines())), "") << result.out;
    const auto pads = jsonEvents(result, "pad_result");
    ASSERT_EQ(pads.size(), 1u) << result.out;
    EXPECT_FALSE(pads[0]["ok"].toBool());
    EXPECT_TRUE(pads[0]["new_version"].isNull());
    const QJsonObject last = lastJsonObject(result.lines());
    EXPECT_EQ(last["exit_code"].toInt(), 130);
    EXPECT_FALSE(last["ok"].toBool());
    EXPECT_EQ(last["flashed"].toInt(), 0);
    EXPECT_EQ(last["failed"].toInt(), 1);
}

// A pad already on the file's version is counted as done and left alone.
TEST(CliLoop, PadOnTheFilesVersionIsAlreadyDone) {
    const std::string file = firmwareOf("1.05");
    CliProcess cli({"flash", "--loop", file});
    ASSERT_TRUE(cli.started());
    ASSERT_TRUE(cli.waitForLine("pad 1: already 1.05"));
    ASSERT_TRUE(cli.waitForLine("wait for the next pad"));
    cli.signal(SIGINT);
    const CliResult result = cli.finish();
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_TRUE(contains(result.lines().back(), "1 pad: 0 flashed, 1 already on 1.05, 0 failed")) << result.out;
    EXPECT_EQ(countContaining(logLines(), "CONTROL 80 06 03fe"), 0u) << "not even the probe";
}

// Only the first pad fails (padsim's swap clears its fault): the exit status
// and the summary still count it.
TEST(CliLoopFaults, FirstPadFailsSecondIsFlashed) {
    const auto demo = makeDemoFirmware();
    CliProcess cli({"flash", "--loop", demoPath()});
    ASSERT_TRUE(cli.started());
    ASSERT_TRUE(cli.waitForLine("pad 1: FAILED"));
    ASSERT_TRUE(cli.waitForLine("wait for the next pad"));
    ::kill(::getppid(), SIGUSR1);
    const bool second = cli.waitForLine("pad 2: ok, firmware 1.06");
    cli.signal(SIGINT); // between pads: a clean end
    const CliResult result = cli.finish();
    ASSERT_TRUE(second) << result.out << result.err;
    EXPECT_EQ(result.exitCode, 1) << result.err;
    EXPECT_TRUE(contains(result.lines().back(), "2 pads: 1 flashed, 1 failed")) << result.out;
    EXPECT_EQ(readBytes(flashPath()), descrambled(demo));
}

TEST(CliLock, ASecondFlashIsRefusedWithoutTouchingThePad) {
    makeDemoFirmware();
    std::string why;
    auto lock = padflash::core::RunLock::tryAcquire("the window", why);
    ASSERT_TRUE(lock) << why;
    const auto before = logLines().size();
    const CliResult result = runCli({"flash", demoPath()});
    EXPECT_EQ(result.exitCode, 1) << result.err;
    EXPECT_TRUE(contains(result.err, "another flash is in progress: the window, process ")) << result.err;
    const auto lines = logLines();
    for (std::size_t i = before; i < lines.size(); ++i) {
        EXPECT_FALSE(contains(lines[i], "CONTROL 80 06 03fe")) << lines[i];
        EXPECT_FALSE(contains(lines[i], "FEATURE")) << lines[i];
    }
}

// ---- several pads: ports, --port, --all, locks -----------------------------------

// A pad fresh from padsim's factory: erased but for its version, 1.05.
std::vector<std::uint8_t> factoryFlash() {
    std::vector<std::uint8_t> flash(padflash::FirmwareSize, 0xFF);
    flash[padflash::VersionMajorOffset] = 0x01;
    flash[padflash::VersionMinorOffset] = 0x05;
    return flash;
}

// The request log lines of the pad at `port` (padsim starts each with it).
std::vector<std::string> padLogLines(const std::string& port, std::size_t from = 0) {
    std::vector<std::string> lines;
    const auto all = logLines();
    for (std::size_t i = from; i < all.size(); ++i)
        if (all[i].starts_with(port + " ")) lines.push_back(all[i]);
    return lines;
}

// Requests only: what a command sends, not padsim's own plugging.
std::vector<std::string> padRequests(const std::string& port, std::size_t from = 0) {
    std::vector<std::string> requests;
    for (const auto& line : padLogLines(port, from))
        if (!contains(line, " PLUG ") && !contains(line, " UNPLUG ")) requests.push_back(line);
    return requests;
}

std::map<std::string, QJsonObject> listedByPort() {
    std::map<std::string, QJsonObject> pads;
    const CliResult result = runCli({"list", "--json"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    for (const auto& line : result.lines()) {
        const QJsonObject pad = parseJsonLine(line);
        if (pad["event"].toString() == "pad") pads[pad["port"].toString().toStdString()] = pad;
    }
    return pads;
}

TEST(CliPorts, ListShowsEveryPadsPort) {
    const CliResult result = runCli({"list"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    ASSERT_EQ(result.lines().size(), 3u) << result.out;
    for (std::size_t i = 0; i < 3; ++i) {
        const std::string port = "1-1." + std::to_string(i + 1);
        EXPECT_TRUE(result.lines()[i].ends_with("  " + port)) << result.lines()[i];
    }
    const auto pads = listedByPort();
    ASSERT_EQ(pads.size(), 3u);
    for (const char* port : {"1-1.1", "1-1.2", "1-1.3"}) {
        ASSERT_TRUE(pads.contains(port)) << port;
        EXPECT_EQ(pads.at(port)["mode"].toString(), "application");
    }
}

TEST(CliPorts, FlashOfOnePortLeavesTheOthersUntouched) {
    const auto demo = makeDemoFirmware();
    const CliResult result = runCli({"flash", demoPath(), "--port", "1-1.2", "--json"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(joined(jsonStreamProblems(result.lines())), "");
    for (const auto& line : result.lines()) {
        const QJsonObject object = parseJsonLine(line);
        if (object["event"].toString() != "start") {
            EXPECT_EQ(object["port"].toString(), "1-1.2") << line;
        }
    }
    EXPECT_EQ(readBytes(padFlashPath("1-1.2")), descrambled(demo));
    EXPECT_EQ(countContaining(padRequests("1-1.2"), ProbeLogText), 1u) << "the probe went to this pad";
    for (const char* other : {"1-1.1", "1-1.3"}) {
        SCOPED_TRACE(other);
        EXPECT_EQ(padRequests(other), std::vector<std::string>{}) << "not even the probe";
        EXPECT_EQ(readBytes(padFlashPath(other)), factoryFlash());
    }
    EXPECT_EQ(countContaining(logLines(), ProbeLogText), 1u) << "no probe through the whole tree";

    const auto pads = listedByPort();
    EXPECT_EQ(pads.at("1-1.1")["mode"].toString(), "application");
    EXPECT_EQ(pads.at("1-1.3")["mode"].toString(), "application");
    EXPECT_EQ(pads.at("1-1.2")["version"].toString(), "1.06");
}

TEST(CliPorts, WithoutPortSeveralPadsAreRefusedAndListed) {
    makeDemoFirmware();
    const std::vector<std::vector<std::string>> commands = {
        {"flash", demoPath()}, {"verify", demoPath()}, {"dump", testDir() + "/dump.bin"}, {"enter-isp"}, {"exit-isp"},
    };
    for (const auto& command : commands) {
        SCOPED_TRACE(command[0]);
        const CliResult result = runCli(command);
        EXPECT_EQ(result.exitCode, 2) << result.err;
        EXPECT_TRUE(contains(result.err, "3 pads are present; name one with --port PATH")) << result.err;
        for (const char* port : {"1-1.1", "1-1.2", "1-1.3"}) EXPECT_TRUE(contains(result.err, port)) << result.err;
    }
    EXPECT_EQ(countContaining(logLines(), ProbeLogText), 0u);
    EXPECT_EQ(countContaining(logLines(), "FEATURE"), 0u);
    for (const char* port : {"1-1.1", "1-1.2", "1-1.3"}) EXPECT_EQ(readBytes(padFlashPath(port)), factoryFlash());

    // A port where no pad is, and one that is no port at all.
    const CliResult nobody = runCli({"flash", demoPath(), "--port", "1-1.9"});
    EXPECT_EQ(nobody.exitCode, 1) << nobody.err;
    EXPECT_TRUE(contains(nobody.err, "no pad found at port 1-1.9")) << nobody.err;
    const CliResult badPort = runCli({"flash", demoPath(), "--port", "../x"});
    EXPECT_EQ(badPort.exitCode, 2) << badPort.err;
}

// The bench's single steps and the reads from application mode, each on one
// port: the pad there changes mode and comes back untouched; the others never
// see a request.
TEST(CliPorts, BenchStepsAndReadsOnOnePort) {
    const CliResult entered = runCli({"enter-isp", "--port", "1-1.2"});
    ASSERT_EQ(entered.exitCode, 0) << entered.err;
    const CliResult listed = runCli({"list"});
    EXPECT_EQ(countContaining(listed.lines(), "isp "), 1u) << listed.out;
    EXPECT_TRUE(contains(listed.out, "1-1.2")) << listed.out;
    for (const auto& line : listed.lines()) {
        if (contains(line, "1-1.2")) {
            EXPECT_TRUE(line.starts_with("isp ")) << line;
        }
    }
    const CliResult left = runCli({"exit-isp", "--port", "1-1.2"});
    ASSERT_EQ(left.exitCode, 0) << left.err;
    EXPECT_TRUE(contains(left.out, "the pad runs firmware 1.05")) << left.out;

    const std::string dump = testDir() + "/port-dump.bin";
    const CliResult dumped = runCli({"dump", dump, "--port", "1-1.2"});
    ASSERT_EQ(dumped.exitCode, 0) << dumped.err;
    EXPECT_EQ(readBytes(dump), factoryFlash());
    const CliResult verified = runCli({"verify", "--raw", dump, "--port", "1-1.2"});
    EXPECT_EQ(verified.exitCode, 0) << verified.err;
    EXPECT_TRUE(contains(runCli({"list"}).out, "application  11C0")) << "back in application mode";

    EXPECT_EQ(readBytes(padFlashPath("1-1.2")), factoryFlash());
    EXPECT_EQ(countContaining(padRequests("1-1.2"), "SET_FEATURE 02a7"), 0u) << "no erase";
    for (const char* other : {"1-1.1", "1-1.3"}) {
        SCOPED_TRACE(other);
        // Only the two lists of this test read the others' identities.
        EXPECT_EQ(countContaining(padRequests(other), ProbeLogText), 0u);
        EXPECT_EQ(countContaining(padRequests(other), "FEATURE"), 0u);
        EXPECT_EQ(readBytes(padFlashPath(other)), factoryFlash());
    }
}

// Every pad behind the hub, all changing mode at once: 4 pads, and 8 (whose
// burst of uevents once overran the listeners' sockets in padsim).
TEST(CliGang, AllPadsAtOnce) {
    const char* given = std::getenv("PADSIM_PADS");
    ASSERT_TRUE(given) << "the CTest sets PADSIM_PADS to padsim's --pads";
    std::set<std::string> ports;
    for (int i = 1; i <= std::stoi(given); ++i) ports.insert("1-1." + std::to_string(i));
    const auto demo = makeDemoFirmware();
    const CliResult result = runCli({"flash", demoPath(), "--all", "--json"});
    ASSERT_EQ(result.exitCode, 0) << result.err << result.out;
    EXPECT_EQ(joined(jsonStreamProblems(result.lines())), "");
    std::set<std::string> okPorts;
    for (const auto& line : result.lines()) {
        const QJsonObject object = parseJsonLine(line);
        const QString event = object["event"].toString();
        if (event == "start" || event == "result") continue;
        EXPECT_FALSE(object["port"].toString().isEmpty()) << line;
        if (event == "pad_result" && object["ok"].toBool()) {
            EXPECT_EQ(object["old_version"].toString(), "1.05") << line;
            EXPECT_EQ(object["new_version"].toString(), "1.06") << line;
            okPorts.insert(object["port"].toString().toStdString());
        }
    }
    EXPECT_EQ(okPorts, ports);
    const QJsonObject last = parseJsonLine(result.lines().back());
    EXPECT_EQ(last["event"].toString(), "result");
    EXPECT_EQ(last["pads"].toInt(), static_cast<int>(ports.size()));
    EXPECT_EQ(last["flashed"].toInt(), static_cast<int>(ports.size()));
    EXPECT_EQ(last["failed"].toInt(), 0);
    for (const auto& port : okPorts) {
        SCOPED_TRACE(port);
        EXPECT_EQ(readBytes(padFlashPath(port)), descrambled(demo));
        EXPECT_EQ(countContaining(padRequests(port), ProbeLogText), 1u) << "each pad probed once, alone";
    }
    const auto listed = listedByPort();
    EXPECT_EQ(listed.size(), ports.size());
    for (const auto& [port, pad] : listed) {
        EXPECT_EQ(pad["mode"].toString(), "application") << port;
        EXPECT_EQ(pad["version"].toString(), "1.06") << port;
    }
}

TEST(CliGang, OnePadFailingAtPage17) {
    const auto demo = makeDemoFirmware();
    const CliResult result = runCli({"flash", demoPath(), "--all"});
    EXPECT_EQ(result.exitCode, 1) << result.err;
    EXPECT_TRUE(contains(result.err, "1-1.3: write failed at page 17: ")) << result.err;
    EXPECT_TRUE(contains(result.out, "4 pads: 3 flashed, 1 failed")) << result.out;
    std::size_t rows = 0;
    for (const auto& line : result.lines()) {
        if (line.starts_with("1-1.3 ") && contains(line, "1.05 -> -")) {
            EXPECT_TRUE(contains(line, "FAILED write at page 17")) << line;
            ++rows;
        }
        if (line.starts_with("1-1.") && contains(line, "1.05 -> 1.06")) {
            EXPECT_TRUE(contains(line, " ok ")) << line;
            ++rows;
        }
    }
    EXPECT_EQ(rows, 4u) << result.out;
    for (const char* port : {"1-1.1", "1-1.2", "1-1.4"}) EXPECT_EQ(readBytes(padFlashPath(port)), descrambled(demo));
    EXPECT_NE(readBytes(padFlashPath("1-1.3")), descrambled(demo));
}

// One pad of four cut by an unplug during --all: the commands printed for it
// name its port, so they run as printed while the other pads are present.
TEST(CliGang, CutPadRecoversByThePrintedCommands) {
    const auto demo = makeDemoFirmware();
    const CliResult result = runCli({"flash", demoPath(), "--all"});
    EXPECT_EQ(result.exitCode, 1) << result.err;
    const std::string again = printedAfter(result.err, "to finish it: ");
    const std::string restore = printedAfter(result.err, "to write it back: ");
    EXPECT_EQ(again, std::string(PADFLASH_CLI_PATH) + " flash --port 1-1.3 --allow-reinstall " + demoPath());
    ASSERT_TRUE(contains(restore, " flash --port 1-1.3 --raw --expect-isp --allow-older --allow-reinstall "))
        << result.err;

    writeBytes(controlPath(), {'1', '-', '1', '.', '3', '\n'});
    replugThePad();
    EXPECT_EQ(std::system(restore.c_str()), 0) << restore;
    EXPECT_EQ(readBytes(padFlashPath("1-1.3")), factoryFlash());
    EXPECT_EQ(std::system(again.c_str()), 0) << again;
    EXPECT_EQ(readBytes(padFlashPath("1-1.3")), descrambled(demo));
    for (const char* port : {"1-1.1", "1-1.2", "1-1.4"}) EXPECT_EQ(readBytes(padFlashPath(port)), descrambled(demo));
}

// Run in two padsim runs on the same pads (see CMakeLists.txt): the first
// with page 17 of the pad at 1-1.2 refused, the second without the fault.
// Where the commands of the first run are kept for the second.
std::string keptFinishPath() { return testDir() + "/finish.txt"; }

// One pad cut by --all, then its printed write-back cut at the same page:
// the backup that write-back took holds no firmware (the pad was cut
// already), so it is not offered as a way back; the finish command is,
// and it writes the pad's first backup again.
TEST(CliGangWriteBack, WhileThePageStillFails) {
    makeDemoFirmware();
    const CliResult gang = runCli({"flash", demoPath(), "--all"});
    ASSERT_EQ(gang.exitCode, 1) << gang.err;
    const std::string restore = printedAfter(gang.err, "to write it back: ");
    const std::string writeBack =
        std::string(PADFLASH_CLI_PATH) + " flash --port 1-1.2 --raw --expect-isp --allow-older --allow-reinstall ";
    ASSERT_TRUE(restore.starts_with(writeBack)) << gang.err;
    const std::string original = restore.substr(writeBack.size());
    EXPECT_EQ(readBytes(original), factoryFlash());

    CliProcess process({"-c", "exec " + restore}, "/bin/sh");
    const CliResult cut = process.finish();
    ASSERT_EQ(cut.exitCode, 1) << cut.err;
    EXPECT_TRUE(contains(cut.err, "write failed at page 17: ")) << cut.err;
    const std::string backup = backupOf(cut);
    ASSERT_FALSE(backup.empty()) << cut.out;
    EXPECT_TRUE(contains(backup, "-visp-port1-1.2")) << backup;
    EXPECT_TRUE(contains(cut.err, "the flash before this run held no valid firmware (its copy is " + backup +
                                      "), so there is nothing to write back"))
        << cut.err;
    EXPECT_FALSE(contains(cut.err, "to write it back")) << cut.err;
    const std::string finish = printedAfter(cut.err, "to finish it: ");
    EXPECT_EQ(finish, std::string(PADFLASH_CLI_PATH) + " flash --port 1-1.2 --raw --allow-older --allow-reinstall " +
                          original);
    std::ofstream(keptFinishPath()) << finish;
}

// The finish command printed above, run as printed once the page is
// written: the pad holds its flash from before the first run again.
TEST(CliGangWriteBack, ThePrintedFinishRestoresTheFirstFlash) {
    std::ifstream kept(keptFinishPath());
    std::string finish;
    ASSERT_TRUE(std::getline(kept, finish)) << keptFinishPath();
    CliProcess process({"-c", "exec " + finish}, "/bin/sh");
    const CliResult done = process.finish();
    ASSERT_EQ(done.exitCode, 0) << done.err;
    EXPECT_TRUE(contains(done.out, "the pad now runs firmware 1.05")) << done.out;
    EXPECT_EQ(readBytes(padFlashPath("1-1.2")), factoryFlash());
}

// Every pad refused by the version guard: none is counted as flashed, and
// the run fails.
TEST(CliGang, EveryPadRefused) {
    const std::string file = firmwareOf("1.05"); // the pads' own version
    const CliResult result = runCli({"flash", file, "--all", "--json"});
    EXPECT_EQ(result.exitCode, 1) << result.err;
    EXPECT_EQ(joined(jsonStreamProblems(result.lines())), "") << result.out;
    const auto pads = jsonEvents(result, "pad_result");
    ASSERT_EQ(pads.size(), 2u) << result.out;
    for (const auto& pad : pads) {
        EXPECT_FALSE(pad["ok"].toBool()) << pad["port"].toString().toStdString();
        EXPECT_EQ(pad["failure"].toString(), "version guard");
    }
    const QJsonObject last = lastJsonObject(result.lines());
    EXPECT_FALSE(last["ok"].toBool());
    EXPECT_EQ(last["flashed"].toInt(), 0);
    EXPECT_EQ(last["failed"].toInt(), 2);
    EXPECT_EQ(countContaining(logLines(), "SET_FEATURE"), 0u) << "no pad touched";
    const CliResult human = runCli({"flash", file, "--all"});
    EXPECT_TRUE(contains(human.out, "2 pads: 0 flashed, 2 failed")) << human.out;
}

// padflash-cli started with descriptors 3 to 49 taken. umockdev's preload
// names a program's udev monitor socket after its descriptor number, so two
// commands started at one instant would take each other's socket ("cannot
// watch the system's device changes"); this one's numbers are not the other's.
// A file name need not be UTF-8: every JSON line of info, flash and dump
// still parses, the name's stray bytes as U+FFFD, and the files are the ones
// named.
TEST(CliJson, FileNamesThatAreNotUtf8) {
    const auto demo = makeDemoFirmware();
    const std::string odd = testDir() + "/pad-\xff\xfe-\xc3.bin";
    writeBytes(odd, demo);
    const std::string dump = testDir() + "/dump-\x80.bin";
    const std::vector<std::vector<std::string>> commands{
        {"info", odd, "--json"}, {"flash", odd, "--json"}, {"dump", dump, "--json"}};
    for (const auto& args : commands) {
        SCOPED_TRACE(args[0]);
        const CliResult result = runCli(args);
        EXPECT_EQ(result.exitCode, 0) << result.err;
        for (const auto& line : result.lines()) parseJsonLine(line);
        EXPECT_EQ(joined(jsonStreamProblems(result.lines())), "") << result.out;
    }
    const CliResult info = runCli({"info", odd, "--json"});
    const auto objects = jsonEvents(info, "info");
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_TRUE(objects[0]["file"].toString().endsWith(QString::fromUtf8("/pad-\xef\xbf\xbd\xef\xbf\xbd-\xef\xbf\xbd.bin")))
        << info.out;
    EXPECT_EQ(readBytes(flashPath()), descrambled(demo));
    EXPECT_EQ(readBytes(dump), readBytes(flashPath()));
}

// -v: the pad's node and port as it is found, in ISP mode and back, and the
// time of each step; plain lines, nothing drawn in place.
TEST(CliFlash, VerboseTellsNodesPortsAndTimes) {
    makeDemoFirmware();
    const CliResult result = runCli({"flash", demoPath(), "-v"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_TRUE(contains(result.out, "pad: /dev/hidraw")) << result.out;
    EXPECT_TRUE(contains(result.out, ", application mode, firmware 1.05")) << result.out;
    EXPECT_TRUE(contains(result.out, "loader: /dev/hidraw")) << result.out;
    EXPECT_TRUE(contains(result.out, ", ISP mode")) << result.out;
    EXPECT_TRUE(contains(result.out, ", application mode, firmware 1.06")) << result.out;
    EXPECT_TRUE(contains(result.out, " at USB port ")) << result.out;
    for (const char* step : {"erase took ", "write took ", "verify took ", "backup took "})
        EXPECT_TRUE(contains(result.out, step)) << step << "\n" << result.out;
    EXPECT_EQ(result.out.find('\033'), std::string::npos);
}

CliProcess startWithOtherDescriptors(const std::vector<std::string>& args) {
    std::vector<std::string> shell{"-c",
                                   "for ((fd = 3; fd < 50; ++fd)); do eval \"exec $fd</dev/null\"; done; exec \"$@\"",
                                   "padflash-cli", PADFLASH_CLI_PATH};
    shell.insert(shell.end(), args.begin(), args.end());
    return CliProcess(shell, "/bin/bash");
}

// Two commands on two ports run at once, and both write down their pad in one
// bench record.
TEST(CliLocks, TwoPortsSideBySide) {
    const auto demo = makeDemoFirmware();
    const std::string record = testDir() + "/bench.jsonl";
    CliProcess first({"flash", demoPath(), "--port", "1-1.1", "--record", record});
    CliProcess second = startWithOtherDescriptors({"flash", demoPath(), "--port", "1-1.2", "--record", record});
    ASSERT_TRUE(first.started() && second.started());
    // Both are writing at the same time before either is done.
    ASSERT_TRUE(first.waitForLine("write ")) << "first: " << first.finish().err;
    ASSERT_TRUE(second.waitForLine("write ")) << "second: " << second.finish().err;
    const CliResult a = first.finish();
    const CliResult b = second.finish();
    EXPECT_EQ(a.exitCode, 0) << a.err;
    EXPECT_EQ(b.exitCode, 0) << b.err;
    EXPECT_EQ(readBytes(padFlashPath("1-1.1")), descrambled(demo));
    EXPECT_EQ(readBytes(padFlashPath("1-1.2")), descrambled(demo));

    std::ifstream in(record);
    std::set<QString> ports;
    for (std::string line; std::getline(in, line);) {
        const QJsonObject pad = parseJsonLine(line);
        ports.insert(pad["port"].toString());
        EXPECT_EQ(pad["result"].toString(), "flashed") << line;
        EXPECT_EQ(pad["old_version"].toString(), "1.05") << line;
        EXPECT_EQ(pad["new_version"].toString(), "1.06") << line;
        EXPECT_EQ(pad["sha256"].toString().toStdString(), padflash::core::sha256Hex(demo)) << line;
        EXPECT_EQ(pad["file"].toString().toStdString(), demoPath()) << line;
        EXPECT_TRUE(pad["backup"].toString().contains("/padflash/backups/padflash-")) << line;
        EXPECT_TRUE(pad["reason"].isNull()) << line;
    }
    EXPECT_EQ(ports, (std::set<QString>{"1-1.1", "1-1.2"}));
}

TEST(CliLocks, TheSamePortTwiceIsRefusedBeforeAnyRequest) {
    const auto demo = makeDemoFirmware();
    CliProcess first({"flash", demoPath(), "--port", "1-1.1"});
    ASSERT_TRUE(first.started());
    ASSERT_TRUE(first.waitForLine("write "));
    const auto before = logLines().size();
    const CliResult second = runCli({"flash", demoPath(), "--port", "1-1.1"});
    const auto during = padRequests("1-1.1", before);
    EXPECT_EQ(second.exitCode, 1) << second.err;
    EXPECT_TRUE(contains(second.err, "the pad at port 1-1.1 is in use: padflash-cli flash --port 1-1.1, process "))
        << second.err;
    // Only the first command's feature reports reach the pad meanwhile: no
    // lookup, no string read, no probe.
    for (const auto& line : during) EXPECT_TRUE(contains(line, "_FEATURE ")) << line;
    const CliResult firstDone = first.finish();
    EXPECT_EQ(firstDone.exitCode, 0) << firstDone.err;
    EXPECT_EQ(readBytes(padFlashPath("1-1.1")), descrambled(demo));
}

TEST(CliLocks, TheWindowAndACommandNeverRunTogether) {
    makeDemoFirmware();
    std::string why;
    {
        // The window holds the run lock alone: a command on a port refuses.
        auto window = padflash::core::RunLock::tryAcquire("padflash window", why);
        ASSERT_TRUE(window) << why;
        const CliResult refused = runCli({"flash", demoPath(), "--port", "1-1.1"});
        EXPECT_EQ(refused.exitCode, 1) << refused.err;
        EXPECT_TRUE(contains(refused.err, "another flash is in progress: padflash window, process ")) << refused.err;
        EXPECT_EQ(padRequests("1-1.1"), std::vector<std::string>{});
    }
    // A command on a port runs: the window cannot start.
    CliProcess command({"flash", demoPath(), "--port", "1-1.2"});
    ASSERT_TRUE(command.started());
    ASSERT_TRUE(command.waitForLine("write "));
    EXPECT_FALSE(padflash::core::RunLock::tryAcquire("padflash window", why));
    EXPECT_TRUE(why.starts_with("another flash is in progress: ")) << why;
    const CliResult commandDone = command.finish();
    EXPECT_EQ(commandDone.exitCode, 0) << commandDone.err;
    EXPECT_TRUE(padflash::core::RunLock::tryAcquire("padflash window", why)) << why;
}

TEST(CliGang, LoopStartsEachPadAsItComes) {
    const auto demo = makeDemoFirmware();
    CliProcess cli({"flash", demoPath(), "--loop", "--all", "--json"});
    ASSERT_TRUE(cli.started());
    ASSERT_TRUE(cli.waitForLine("\"event\":\"pad_result\",\"ok\":true"));
    ASSERT_TRUE(cli.waitForLine("\"event\":\"pad_result\",\"ok\":true"));
    // A new pad at port 1-1.2 only: it is flashed, the other is left alone.
    writeBytes(controlPath(), {'1', '-', '1', '.', '2', '\n'});
    const auto before = logLines().size();
    ::kill(::getppid(), SIGUSR1);
    const bool third = cli.waitForLine("\"event\":\"pad_result\",\"ok\":true");
    cli.signal(SIGINT);
    const CliResult result = cli.finish();
    ASSERT_TRUE(third) << result.out << result.err;
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(joined(jsonStreamProblems(result.lines())), "");
    const QJsonObject last = parseJsonLine(result.lines().back());
    EXPECT_EQ(last["pads"].toInt(), 3) << result.out;
    EXPECT_EQ(last["flashed"].toInt(), 3) << result.out;
    EXPECT_EQ(padRequests("1-1.1", before), std::vector<std::string>{});
    EXPECT_EQ(countContaining(padRequests("1-1.2", before), "SET_FEATURE 02a7"), 1u) << "one erase of the new pad";
    EXPECT_EQ(readBytes(padFlashPath("1-1.2")), descrambled(demo));
}

// ---- two commands racing for one pad ---------------------------------------------------

// A padflash-cli flash with its own HOME, runtime folder (so its own run
// lock) and state folder, all under the test's folder. umockdev's preload
// names a program's udev monitor socket after its descriptor number, so two
// programs whose monitors get one number take each other's socket (a bind
// fails, or notices go astray); `spreadDescriptors` starts the command with
// descriptors 3 to 49 taken, so that its numbers are not the other's.
CliProcess flashOnItsOwn(const std::string& name, bool spreadDescriptors) {
    const std::string home = testDir() + "/" + name;
    std::filesystem::create_directories(home + "/runtime");
    std::filesystem::permissions(home + "/runtime", std::filesystem::perms::owner_all);
    const std::string taken =
        spreadDescriptors ? "for ((fd = 3; fd < 50; ++fd)); do eval \"exec $fd</dev/null\"; done; " : "";
    return CliProcess({"-c", taken + "exec env \"$@\"", "flash-" + name, "HOME=" + home,
                       "XDG_RUNTIME_DIR=" + home + "/runtime", "Temp=" + home + "/runtime",
                       "XDG_STATE_HOME=" + home + "/state", PADFLASH_CLI_PATH, "flash", demoPath(), "--allow-reinstall",
                       "--wait", "30"},
                      "/bin/bash");
}

// Two commands whose run locks do not meet start together on one pad, five
// times: the lock on the pad's ISP device lets one of them in each time, and
// the other is told the device is held, before it erases anything.
TEST(CliRace, TwoCommandsOnePadOneFlashEachRound) {
    const auto demo = makeDemoFirmware();
    for (int round = 1; round <= 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const auto before = logLines().size();
        CliProcess a = flashOnItsOwn("race-a", false);
        CliProcess b = flashOnItsOwn("race-b", true);
        ASSERT_TRUE(a.started() && b.started());
        const CliResult first = a.finish();
        const CliResult second = b.finish();
        // The log only grows: of a few reads the longest is the log (a read
        // under heavy load has come back short).
        auto lines = logLines();
        for (int retry = 0; retry < 50 && (retry < 3 || lines.size() < before); ++retry)
            if (auto again = logLines(); again.size() > lines.size()) lines = std::move(again);
        ASSERT_GE(lines.size(), before) << "the request log could not be read";
        const std::vector<std::string> during(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end());
        EXPECT_EQ(countContaining(during, "SET_FEATURE 02a7"), 1u) << "one erase";
        const bool firstWon = first.exitCode == 0;
        const CliResult& winner = firstWon ? first : second;
        const CliResult& loser = firstWon ? second : first;
        EXPECT_EQ(winner.exitCode, 0) << winner.err;
        EXPECT_EQ(loser.exitCode, 1) << loser.err;
        EXPECT_TRUE(contains(loser.err, "another program holds the pad's ISP device")) << loser.err;
        EXPECT_EQ(readBytes(flashPath()), descrambled(demo));
        if (HasFailure()) break;
    }
}

// ---- what a write-back trusts --------------------------------------------------------

// A user of this machine made for one test and removed with it (the test
// runs as root), with a group of its own that holds it.
class ThrowawayUser {
public:
    ThrowawayUser() : name_("pf39t" + std::to_string(::getpid() % 100000)) {
        const std::string command = "useradd --no-create-home --user-group --shell /bin/sh " + name_;
        made_ = std::system(command.c_str()) == 0;
    }
    ~ThrowawayUser() {
        if (!made_) return;
        // Its own group goes with it.
        const std::string command = "userdel " + name_;
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
    }
    ThrowawayUser(const ThrowawayUser&) = delete;
    ThrowawayUser& operator=(const ThrowawayUser&) = delete;
    bool made() const { return made_; }
    const std::string& name() const { return name_; }
    // Runs a shell command as this user; its exit status.
    int run(const std::string& command) const {
        const std::string line = "runuser -u " + name_ + " -- sh -c '" + command + "'";
        const int status = std::system(line.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    std::string name_;
    bool made_ = false;
};

std::size_t padRequestsIn(const std::vector<std::string>& lines, std::size_t from) {
    std::size_t touched = 0;
    for (std::size_t i = from; i < lines.size(); ++i)
        touched += contains(lines[i], ProbeLogText) || contains(lines[i], "FEATURE");
    return touched;
}

// The user's backups folder left open to others; another user swaps a
// backup in it. The printed write-back refuses the swapped file (exit 2,
// the pad untouched), also with --no-backup and for verify; the next flash
// says that it closed the folder.
TEST(CliTrust, WriteBackTakesOnlyTheUsersOwnFile) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a second user";
    const ThrowawayUser other;
    ASSERT_TRUE(other.made());
    const CliResult first = runCli({"flash", firmwareOf("1.06")});
    ASSERT_EQ(first.exitCode, 0) << first.err;
    const std::string backup = backupOf(first);
    ASSERT_FALSE(backup.empty()) << first.out;
    const auto flashed = readBytes(flashPath());

    // Careless: the state folders opened to everyone; the other user swaps the backup.
    // (The test's folder, a runtime folder and so its owner's alone, lets others pass.)
    std::filesystem::permissions(testDir(), std::filesystem::perms::others_exec, std::filesystem::perm_options::add);
    std::filesystem::permissions(testDir() + "/padflash", std::filesystem::perms::all);
    std::filesystem::permissions(backupDir(), std::filesystem::perms::all);
    ASSERT_EQ(other.run("rm -f " + backup + " && head -c 65536 /dev/zero | tr \"\\\\000\" U > " + backup), 0);
    ASSERT_EQ(readBytes(backup), std::vector<std::uint8_t>(65536, 0x55));

    const auto before = logLines().size();
    struct stat info {};
    ASSERT_EQ(::stat(backup.c_str(), &info), 0);
    const std::string theirs = backup + " belongs to another user (" + std::to_string(info.st_uid) + ")";
    const std::string writes = "; --raw writes only a file of your own that nobody else may write";
    const std::string compares = "; verify --raw compares only with a file of your own that nobody else may write";
    for (const auto& [args, told] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"flash", "--raw", "--allow-older", "--allow-reinstall", backup}, writes},
             {{"flash", "--raw", "--allow-older", "--allow-reinstall", "--no-backup", backup}, writes},
             {{"verify", "--raw", backup}, compares}}) {
        const CliResult refused = runCli(args);
        EXPECT_EQ(refused.exitCode, 2) << args.front() << refused.out;
        EXPECT_TRUE(contains(refused.err, "refused: " + theirs + told)) << refused.err;
    }
    // The user's own file, but one that others may write: refused the same way.
    ASSERT_EQ(::chown(backup.c_str(), 0, 0), 0);
    std::filesystem::permissions(backup, static_cast<std::filesystem::perms>(0666));
    const CliResult writable = runCli({"flash", "--raw", "--allow-older", "--allow-reinstall", backup});
    EXPECT_EQ(writable.exitCode, 2) << writable.err;
    EXPECT_TRUE(contains(writable.err, backup + " can be written by other users (mode 0666)")) << writable.err;
    EXPECT_EQ(padRequestsIn(logLines(), before), 0u) << "the pad was not touched";
    EXPECT_EQ(readBytes(flashPath()), flashed);

    // The next flash closes the open folders and says so.
    const CliResult next = runCli({"flash", firmwareOf("1.06"), "--allow-reinstall", "--json"});
    ASSERT_EQ(next.exitCode, 0) << next.out;
    const auto closed = jsonEvents(next, "folder_closed");
    ASSERT_EQ(closed.size(), 2u) << next.out;
    EXPECT_EQ(closed[0]["folder"].toString().toStdString(), testDir() + "/padflash");
    EXPECT_EQ(closed[1]["folder"].toString().toStdString(), backupDir());
    const CliResult plain = runCli({"flash", firmwareOf("1.06"), "--allow-reinstall"});
    EXPECT_FALSE(contains(plain.err, "is now closed")) << "said once, when it closed them";
    for (const auto& folder : {testDir() + "/padflash", backupDir()}) {
        ASSERT_EQ(::stat(folder.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u) << folder;
    }
}

// A folder above the state folder that a group with another member may write
// is refused like one that anyone may write; for a write-back no option
// around that is offered.
TEST(CliTrust, FolderThatAGroupMayWriteIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a second user";
    const ThrowawayUser other;
    ASSERT_TRUE(other.made());
    const std::string shared = testDir() + "/shared";
    std::filesystem::create_directories(shared);
    ASSERT_EQ(std::system(("chgrp " + other.name() + " " + shared + " && chmod 0770 " + shared).c_str()), 0);
    const std::string own = testDir() + "/own-flash.bin";
    writeBytes(own, readBytes(flashPath()));
    std::filesystem::permissions(own, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    const auto before = logLines().size();
    setenv("XDG_STATE_HOME", shared.c_str(), 1);
    const CliResult refused = runCli({"flash", firmwareOf("1.06"), "--allow-older", "--allow-reinstall"});
    const CliResult writeBack = runCli({"flash", "--raw", "--allow-older", "--allow-reinstall", own});
    setenv("XDG_STATE_HOME", testDir().c_str(), 1);
    const std::string why = "other members of its group may write in " + shared + " (mode 0770)";
    EXPECT_EQ(refused.exitCode, 1) << refused.err;
    EXPECT_TRUE(contains(refused.err, why)) << refused.err;
    EXPECT_EQ(writeBack.exitCode, 1) << writeBack.err;
    EXPECT_TRUE(contains(writeBack.err, why)) << writeBack.err;
    EXPECT_FALSE(contains(writeBack.err, "--no-backup")) << writeBack.err;
    EXPECT_EQ(padRequestsIn(logLines(), before), 0u);
}

// ---- a write-back lands only where it belongs ---------------------------------------

// Pad A's write is cut; a healthy pad B is plugged in at the same port. The
// printed write-back of A refuses B (exit 1, untouched) and names the option
// that writes it all the same.
TEST(CliWriteBack, RefusesAHealthyPadSwappedIn) {
    makeDemoFirmware();
    const CliResult cut = runCli({"flash", demoPath()});
    ASSERT_EQ(cut.exitCode, 1) << cut.err;
    const std::string backup = backupOf(cut);
    const std::string restore = printedAfter(cut.err, "to write it back: ");
    EXPECT_EQ(restore, std::string(PADFLASH_CLI_PATH) + " flash --raw --expect-isp --allow-older --allow-reinstall " +
                           backup);
    {
        UdevMonitor monitor;
        ::kill(::getppid(), SIGUSR1); // another pad, fresh from the factory, at the same port
        ASSERT_TRUE(monitor.waitFor("add", "hidraw"));
    }
    const auto healthy = readBytes(flashPath());
    const auto before = logLines().size();
    CliProcess printed({"-c", "exec " + restore}, "/bin/sh");
    const CliResult refused = printed.finish();
    EXPECT_EQ(refused.exitCode, 1) << refused.err;
    EXPECT_TRUE(contains(refused.err, "flash refused: the pad runs firmware 1.05, not in ISP mode as a pad whose "
                                      "write was cut stays: it may be another pad; without --expect-isp"))
        << refused.err;
    EXPECT_EQ(padRequestsIn(logLines(), before), 0u);
    EXPECT_EQ(readBytes(flashPath()), healthy);

    // The user's word: without the option it is written.
    std::string anyway = restore;
    anyway.erase(anyway.find(" --expect-isp"), std::string(" --expect-isp").size());
    EXPECT_EQ(std::system(anyway.c_str()), 0) << anyway;
    EXPECT_EQ(readBytes(flashPath()), readBytes(backup));
}

// ---- Ctrl-C while the pad changes mode -------------------------------------------------

// The first Ctrl-C while the pad enters ISP mode: the command waits for the
// loader, sends it back to its firmware and says so (130); nothing stays in
// ISP mode and nothing is written.
TEST(CliInterrupt, CtrlCWhileEnteringSendsThePadBack) {
    UdevMonitor monitor;
    CliProcess cli({"flash", firmwareOf("1.06"), "--json"});
    ASSERT_TRUE(cli.waitForLine("\"step\":\"enter_isp\""));
    cli.signal(SIGINT);
    const CliResult result = cli.finish();
    EXPECT_EQ(result.exitCode, 130) << result.out;
    EXPECT_TRUE(contains(result.out, "interrupted while the pad enters ISP mode")) << result.out;
    EXPECT_TRUE(contains(result.out, "the pad came up in ISP mode and was sent back to its firmware; its flash is "
                                     "untouched"))
        << result.out;
    ASSERT_TRUE(monitor.waitFor("add", "hidraw")); // in ISP mode
    ASSERT_TRUE(monitor.waitFor("add", "hidraw")); // back in application mode
    const CliResult listed = runCli({"list"});
    EXPECT_TRUE(listed.out.starts_with("application  11C0:4650  1.05")) << listed.out;
    EXPECT_EQ(countContaining(logLines(), "SET_FEATURE 02a7"), 0u) << "no erase";
}

// A second Ctrl-C stops at once and prints exit-isp. The pad that then
// arrives in ISP mode is listed as such (not as one without firmware), and
// its firmware is guarded as a running pad's: an older file is refused, also
// with --all and --loop; exit-isp brings 1.05 back.
TEST(CliInterrupt, SecondCtrlCStopsAndTheIspPadStaysGuarded) {
    UdevMonitor monitor;
    CliProcess cli({"enter-isp", "--json"});
    ASSERT_TRUE(cli.waitForLine("\"step\":\"enter_isp\""));
    cli.signal(SIGINT);
    ASSERT_TRUE(cli.waitForLine("\"event\":\"interrupt\""));
    cli.signal(SIGINT);
    const CliResult stopped = cli.finish();
    EXPECT_EQ(stopped.exitCode, 130) << stopped.out;
    EXPECT_TRUE(contains(stopped.out, "stopped by the second interrupt; the pad's flash is untouched; it may still "
                                      "come up in ISP mode: then " +
                                          std::string(PADFLASH_CLI_PATH) + " exit-isp brings it back"))
        << stopped.out;
    ASSERT_TRUE(monitor.waitFor("add", "hidraw"));

    const CliResult listed = runCli({"list"});
    EXPECT_TRUE(listed.out.starts_with("isp ")) << listed.out;
    EXPECT_TRUE(contains(listed.out, "in ISP mode")) << listed.out;
    EXPECT_FALSE(contains(listed.out, "no valid firmware")) << listed.out;

    const auto before = logLines().size();
    const std::string older = firmwareOf("1.04");
    for (const auto& extra : std::vector<std::string>{"--no-backup", "--all"}) {
        const CliResult refused = runCli({"flash", older, extra});
        EXPECT_EQ(refused.exitCode, 1) << extra << refused.out;
        EXPECT_TRUE(contains(refused.err + refused.out, "the pad (in ISP mode) holds firmware 1.05, newer than "))
            << extra << refused.err << refused.out;
    }
    CliProcess loop({"flash", older, "--loop"});
    EXPECT_TRUE(loop.waitForLine("pad 1: REFUSED, firmware 1.05"));
    loop.signal(SIGINT);
    const CliResult looped = loop.finish();
    EXPECT_TRUE(contains(looped.err, "the pad (in ISP mode) holds firmware 1.05, newer than ")) << looped.err;
    const auto lines = logLines();
    std::vector<std::string> during(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end());
    EXPECT_EQ(countContaining(during, "SET_FEATURE 02a7"), 0u) << "no erase";
    EXPECT_EQ(countContaining(during, "SET_FEATURE 01a8"), 0u) << "no write";

    const CliResult back = runCli({"exit-isp"});
    EXPECT_EQ(back.exitCode, 0) << back.err;
    EXPECT_TRUE(contains(back.out, "the pad runs firmware 1.05")) << back.out;
}

// ---- pruning keeps what was printed ------------------------------------------------

// 50 backups whose names sort after now (written by a clock that ran fast)
// are there; two cut flashes follow. The backup the first one printed is
// still there after the second, and so is the second's.
TEST(CliBackup, FutureNamesNeverEvictAPrintedBackup) {
    std::filesystem::create_directories(backupDir());
    for (int i = 0; i < 50; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "padflash-20991231-2359%02d-v1.05-port1-1.bin", i);
        writeBytes(backupDir() + "/" + name, readBytes(flashPath()));
        std::filesystem::permissions(backupDir() + "/" + name,
                                     std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
    makeDemoFirmware();
    const CliResult first = runCli({"flash", demoPath()});
    ASSERT_EQ(first.exitCode, 1) << first.err;
    const std::string b1 = backupOf(first);
    ASSERT_FALSE(b1.empty()) << first.out;
    EXPECT_TRUE(std::filesystem::exists(b1)) << b1;
    const CliResult second = runCli({"flash", demoPath()});
    ASSERT_EQ(second.exitCode, 1) << second.err;
    EXPECT_TRUE(std::filesystem::exists(b1)) << b1;
    EXPECT_TRUE(std::filesystem::exists(backupOf(second))) << second.out;
}

// ---- small texts ---------------------------------------------------------------------

// verify and dump of a pad in application mode whose exit command fails:
// the failure says that the pad stays in ISP mode and how it gets out.
TEST(CliExitFails, VerifyAndDumpSayThePadStaysInIspMode) {
    const std::string dump = testDir() + "/dump.bin";
    for (const auto& args : std::vector<std::vector<std::string>>{{"verify", "--raw", flashPath()}, {"dump", dump}}) {
        const CliResult result = runCli(args);
        EXPECT_EQ(result.exitCode, 1) << args.front() << result.err;
        EXPECT_TRUE(contains(result.err, "exit failed: ")) << result.err;
        EXPECT_TRUE(contains(result.err, "the pad stays in ISP mode: " + std::string(PADFLASH_CLI_PATH) +
                                             " exit-isp lets it start its firmware"))
            << result.err;
        // The pad left the mode change: a fresh one for the next command.
        const CliResult out = runCli({"list"});
        EXPECT_TRUE(out.out.starts_with("isp ")) << out.out;
        replugThePad();
    }
}

} // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // The run lock and the temporary image file of this test stay in its folder.
    setenv("XDG_RUNTIME_DIR", padsim_test::testDir().c_str(), 1);
    setenv("Temp", padsim_test::testDir().c_str(), 1);
    // And so do its backups.
    setenv("XDG_STATE_HOME", padsim_test::testDir().c_str(), 1);
    return RUN_ALL_TESTS();
}
