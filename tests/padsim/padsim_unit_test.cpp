// The pure parts of padsim: its command line, the loader on its flash file,
// the version text, and the descriptors the devices hand out (the ISP-mode
// report descriptor through the same parser the library's lookup uses), the
// device numbers on the bus, and the pacing of uevents to their listeners.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "isp_loader.h"
#include "options.h"
#include "ready_queue.h"
#include "uevent_pacer.h"
#include "usb_address.h"
#include "padflash/hid_access.h"
#include "padflash/hid_descriptor_parser.h"
#include "usb_descriptors.h"

namespace padsim {
namespace {

// Every test goes through this wrapper so that it can pass a braced list of string_views. The
// result holds either the parsed Options or a UsageError, and the tests check which one with
// holds_alternative.
std::variant<Options, UsageError> parse(std::vector<std::string_view> args) { return parseOptions(args); }

TEST(PadsimOptions, ParsesEveryOption) {
    // Both spellings are covered: "--opt value" and "--opt=value". The vendor IDs are hexadecimal
    // in either case, so "0f0d" gives 0x0F0D and "11CF" gives 0x11CF. Flags such as
    // --extra-devices take no value.
    const auto parsed = parse({"--flash",
                               "f.bin",
                               "--app-vid",
                               "0f0d",
                               "--isp-vid=11CF",
                               "--enter-delay-ms",
                               "50",
                               "--extra-devices",
                               "--fail-write-page",
                               "17",
                               "--fail-erase",
                               "--fail-exit",
                               "--ignore-probe",
                               "--unplug-at-page=100",
                               "--latency-ms",
                               "5",
                               "--isp-at-start",
                               "--log",
                               "l.txt",
                               "--short-reply-page",
                               "3",
                               "--wrong-report-id-page=4",
                               "--extra-hid",
                               "100",
                               "--isp-on-winch",
                               "--",
                               "prog",
                               "--flash",
                               "x"});
    // ASSERT rather than EXPECT: the test stops here, before std::get could throw on a UsageError.
    ASSERT_TRUE(std::holds_alternative<Options>(parsed));
    const auto& o = std::get<Options>(parsed);
    EXPECT_EQ(o.flashPath, "f.bin");
    EXPECT_EQ(o.appVid, 0x0F0D);
    EXPECT_EQ(o.ispVid, 0x11CF);
    EXPECT_EQ(o.enterDelayMs, 50u);
    // One check covers six flags, so a failure here does not say which flag was unset.
    EXPECT_TRUE(o.extraDevices && o.failErase && o.failExit && o.ignoreProbe && o.ispAtStart && o.ispOnWinch);
    EXPECT_EQ(o.failWritePage, 17u);
    EXPECT_EQ(o.unplugAtPage, 100u);
    EXPECT_EQ(o.latencyMs, 5u);
    EXPECT_EQ(o.logPath, "l.txt");
    EXPECT_EQ(o.shortReplyPage, 3u);
    EXPECT_EQ(o.wrongReportIdPage, 4u);
    EXPECT_EQ(o.extraHid, 100u);
    // The second "--flash" comes after "--", so it is kept for the command and is not parsed. That
    // is why flashPath above is still "f.bin".
    EXPECT_EQ(o.command, (std::vector<std::string>{"prog", "--flash", "x"})) << "options after -- belong to COMMAND";
}

// Only "--" and a command are given, so every value checked here is a default.
TEST(PadsimOptions, DefaultsMatchThePad) {
    const auto parsed = parse({"--", "prog"});
    ASSERT_TRUE(std::holds_alternative<Options>(parsed));
    const auto& o = std::get<Options>(parsed);
    EXPECT_EQ(o.appVid, 0x11C0);
    EXPECT_EQ(o.ispVid, 0x040B);
    EXPECT_EQ(o.enterDelayMs, 300u);
    // Each page fault tests as false when it is not given, so by default no page is faulted.
    EXPECT_FALSE(o.failWritePage || o.unplugAtPage || o.shortReplyPage || o.wrongReportIdPage);
    EXPECT_EQ(o.extraHid, 0u);
}

TEST(PadsimOptions, RejectsBadCommandLines) {
    // The refusals, in order: no arguments, a command without "--", "--" without a command,
    // options with no command, an unknown option, a vendor ID that is not hex, one above 0xFFFF
    // ("10000"), pages outside 0..255, a negative value, an empty value, a unit suffix, --flash
    // with no value, a value on a flag, --extra-hid above 100, --extra-hid below 0, and
    // --extra-hid with "--" where its value should be.
    const std::vector<std::vector<std::string_view>> bad = {
        {},
        {"prog"},
        {"--"},
        {"--log", "x"},
        {"--bogus", "--", "prog"},
        {"--app-vid", "xyz", "--", "prog"},
        {"--app-vid", "10000", "--", "prog"},
        {"--fail-write-page", "256", "--", "prog"},
        {"--unplug-at-page", "-1", "--", "prog"},
        {"--short-reply-page", "256", "--", "prog"},
        {"--wrong-report-id-page", "", "--", "prog"},
        {"--latency-ms", "5ms", "--", "prog"},
        {"--flash"},
        {"--extra-devices=1", "--", "prog"},
        {"--extra-hid", "101", "--", "prog"},
        {"--extra-hid", "-1", "--", "prog"},
        {"--extra-hid", "--", "prog"},
    };
    // The message shows the first argument of the case, or "(none)" for the empty case, where
    // args[0] would be out of range.
    for (const auto& args : bad)
        EXPECT_TRUE(std::holds_alternative<UsageError>(parse(args))) << (args.empty() ? "(none)" : args[0]);
}

TEST(PadsimOptions, FaultsForOnePadByItsPort) {
    // Three port forms are exercised: "value@port", "flag=port" and "flag=@port". The
    // --corrupt-byte address is hex, and --fail-erase and --control carry no port.
    const auto parsed =
        parse({"--pads", "4", "--fail-write-page", "17@1-1.3", "--fail-exit=1-1.2", "--isp-at-start=@1-1.4",
               "--corrupt-byte", "f7fc@1-1.2", "--fail-erase", "--control", "c.txt", "--", "prog"});
    // The second argument of faultsOf is true only for the pad that is handed the faults given
    // without a port.
    ASSERT_TRUE(std::holds_alternative<Options>(parsed));
    const auto& o = std::get<Options>(parsed);
    EXPECT_EQ(o.pads, 4u);
    EXPECT_EQ(o.controlPath, "c.txt");
    // Without a port, a fault is the first pad's.
    const PadFaults first = o.faultsOf("1-1.1", true);
    EXPECT_TRUE(first.failErase);
    // The first pad gets the portless erase fault, and none of the faults addressed to ports
    // 1-1.2, 1-1.3 or 1-1.4.
    EXPECT_FALSE(first.failWritePage || first.failExit || first.ispAtStart);
    const PadFaults second = o.faultsOf("1-1.2", false);
    EXPECT_TRUE(second.failExit && !second.failErase);
    // "f7fc@1-1.2" reaches only that port, and the address is read as hex: 0xF7FC.
    EXPECT_EQ(second.corruptAddress, 0xF7FCu);
    EXPECT_EQ(o.faultsOf("1-1.3", false).failWritePage, 17u);
    EXPECT_TRUE(o.faultsOf("1-1.4", false).ispAtStart);

    // Refused in order: 0 pads, 17 pads, an empty port after "@", a port containing "/", page 300
    // even with a port, a port "x" that has no port form, and a port on options that take none
    // (--extra-devices, --latency-ms).
    const std::vector<std::vector<std::string_view>> bad = {
        {"--pads", "0", "--", "prog"},
        {"--pads", "17", "--", "prog"},
        {"--fail-write-page", "17@", "--", "prog"},
        {"--fail-write-page", "17@1-1/x", "--", "prog"},
        {"--fail-write-page", "300@1-1.2", "--", "prog"},
        {"--fail-exit=x", "--", "prog"},
        {"--extra-devices=1-1.2", "--", "prog"},
        {"--latency-ms", "2@1-1.2", "--", "prog"},
    };
    // Every case here has at least two arguments, so args[1] is always in range.
    for (const auto& args : bad)
        EXPECT_TRUE(std::holds_alternative<UsageError>(parse(args))) << args[0] << " " << args[1];
}

// Each test gets its own directory, named from the process ID and the test name. This keeps
// concurrent runs and separate tests from sharing a flash file, and TearDown removes the
// directory.
class LoaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ =
            std::filesystem::temp_directory_path() / ("padsim-unit-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
        path_ = (dir_ / "flash.bin").string();
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // The file is read straight from disk, apart from the Flash object's memory, so the tests see
    // what actually reached the file.
    std::vector<std::uint8_t> fileBytes() const {
        std::ifstream in(path_, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    // A zeroed report of IspReportLength bytes: byte 0 is the report ID, byte 1 the command, byte
    // 2 the page. The tests put page data from byte 9 to the end.
    static std::vector<std::uint8_t> report(std::uint8_t id, std::uint8_t command, std::uint8_t page = 0) {
        std::vector<std::uint8_t> bytes(IspReportLength, 0);
        bytes[0] = id;
        bytes[1] = command;
        bytes[2] = page;
        return bytes;
    }

    std::filesystem::path dir_;
    std::string path_;
};

// When open finds no file, it must write a full FlashSize of 0xFF with only the two version bytes
// set.
TEST_F(LoaderTest, MissingFlashFileIsCreatedWithTheFactoryImage) {
    Flash flash;
    ASSERT_TRUE(flash.open(path_));
    std::vector<std::uint8_t> factory(FlashSize, 0xFF);
    factory[VersionMajorOffset] = 0x01;
    factory[VersionMinorOffset] = 0x05;
    EXPECT_EQ(fileBytes(), factory);
}

// Page 0xFF gets the bytes 255 down to 0 and must land at 0xFF00 (0xFF × PageSize). Byte 0xFEFF,
// the last byte of page 0xFE, must stay erased.
TEST_F(LoaderTest, EveryChangeReachesTheFileAndReadsBack) {
    Flash flash;
    ASSERT_TRUE(flash.open(path_));
    IspLoader loader(flash, {});
    auto write = report(DataReportId, CmdWrite, 0xFF);
    for (std::size_t i = 0; i < PageSize; ++i) write[9 + i] = static_cast<std::uint8_t>(255 - i);
    ASSERT_EQ(loader.setFeature(write), SetFeatureOutcome::Accepted);
    auto file = fileBytes();
    ASSERT_EQ(file.size(), FlashSize);
    EXPECT_TRUE(std::equal(write.begin() + 9, write.end(), file.begin() + 0xFF00));
    EXPECT_EQ(file[0xFEFF], 0xFF);

    // A read is two steps: a command report names the page, then getFeature on a data-report
    // buffer returns it. The page comes back in reply[1..256], and bytes 257 onward must stay
    // zero.
    ASSERT_EQ(loader.setFeature(report(CommandReportId, CmdRead, 0xFF)), SetFeatureOutcome::Accepted);
    auto reply = report(DataReportId, 0);
    ASSERT_EQ(loader.getFeature(reply), IspReportLength);
    EXPECT_TRUE(std::equal(write.begin() + 9, write.end(), reply.begin() + 1));
    EXPECT_TRUE(std::all_of(reply.begin() + 257, reply.end(), [](auto b) { return b == 0; }));

    // A second process sees the same flash.
    Flash reopened;
    // A separate Flash object opening the same path sees the page, so the write went to the file
    // and not only into memory.
    ASSERT_TRUE(reopened.open(path_));
    EXPECT_TRUE(std::equal(write.begin() + 9, write.end(), reopened.page(0xFF).begin()));

    // The erase clears every byte, version bytes included, so the file becomes all 0xFF.
    ASSERT_EQ(loader.setFeature(report(CommandReportId, CmdErase)), SetFeatureOutcome::Accepted);
    EXPECT_EQ(fileBytes(), std::vector<std::uint8_t>(FlashSize, 0xFF));
}

// Each page goes into the file in place: the same file all along, holding
// every page written so far the moment setFeature returns.
TEST_F(LoaderTest, PagesGoIntoTheFileInPlace) {
    Flash flash;
    ASSERT_TRUE(flash.open(path_));
    IspLoader loader(flash, {});
    // Erasing first makes the starting contents all 0xFF, which is what `expected` holds.
    ASSERT_EQ(loader.setFeature(report(CommandReportId, CmdErase)), SetFeatureOutcome::Accepted);
    struct stat before {};
    ASSERT_EQ(::stat(path_.c_str(), &before), 0);
    std::vector<std::uint8_t> expected(FlashSize, 0xFF);
    // Each page gets its own fill, page ^ 0x5A: 0 gives 0x5A, 1 gives 0x5B, 0x80 gives 0xDA and
    // 0xFF gives 0xA5. A byte landing on the wrong page therefore shows up.
    for (unsigned page : {0u, 1u, 0x80u, 0xFFu}) {
        auto write = report(DataReportId, CmdWrite, static_cast<std::uint8_t>(page));
        std::fill(write.begin() + 9, write.end(), static_cast<std::uint8_t>(page ^ 0x5A));
        ASSERT_EQ(loader.setFeature(write), SetFeatureOutcome::Accepted);
        std::fill_n(expected.begin() + page * PageSize, PageSize, static_cast<std::uint8_t>(page ^ 0x5A));
        ASSERT_EQ(fileBytes(), expected) << "after page " << page;
    }
    struct stat after {};
    ASSERT_EQ(::stat(path_.c_str(), &after), 0);
    // The inode is unchanged, so the writes did not replace the file with a new one.
    EXPECT_EQ(after.st_ino, before.st_ino);
}

// A file shorter than the flash is filled up with 0xFF on open, so that page
// writes at their offsets leave no hole of zeros.
TEST_F(LoaderTest, ShortFileIsFilledUpOnOpen) {
    {
        std::ofstream out(path_, std::ios::binary);
        // A two-byte file, far shorter than FlashSize.
        out.write("\x12\x34", 2);
    }
    Flash flash;
    ASSERT_TRUE(flash.open(path_));
    IspLoader loader(flash, {});
    // The default report carries zero data. Page 0x10 becomes 0x00 at 0x1000, while 0x0FFF just
    // below must be the 0xFF fill and not a zero from a hole.
    auto write = report(DataReportId, CmdWrite, 0x10);
    ASSERT_EQ(loader.setFeature(write), SetFeatureOutcome::Accepted);
    auto file = fileBytes();
    ASSERT_EQ(file.size(), FlashSize);
    EXPECT_EQ(file[0], 0x12);
    EXPECT_EQ(file[1], 0x34);
    EXPECT_EQ(file[2], 0xFF);
    EXPECT_EQ(file[0x0FFF], 0xFF);
    EXPECT_EQ(file[0x1000], 0x00);
}

TEST_F(LoaderTest, MalformedReportsAreRejected) {
    Flash flash;
    ASSERT_TRUE(flash.open(path_));
    IspLoader loader(flash, {});
    // A well-formed erase and a well-formed read reply, one byte short and one byte long.
    for (const std::size_t length : {IspReportLength - 1, IspReportLength + 1}) {
        auto erase = report(CommandReportId, CmdErase);
        erase.resize(length);
        EXPECT_EQ(loader.setFeature(erase), SetFeatureOutcome::Rejected) << length;
        auto fetch = report(DataReportId, 0);
        fetch.resize(length);
        EXPECT_FALSE(loader.getFeature(fetch)) << length;
    }
    // Refused in order: an empty report, report ID 0, command 0, and an exit sent under the data
    // report ID.
    EXPECT_EQ(loader.setFeature({}), SetFeatureOutcome::Rejected);
    EXPECT_EQ(loader.setFeature(report(0, CmdErase)), SetFeatureOutcome::Rejected);
    EXPECT_EQ(loader.setFeature(report(CommandReportId, 0x00)), SetFeatureOutcome::Rejected);
    EXPECT_EQ(loader.setFeature(report(DataReportId, CmdExit)), SetFeatureOutcome::Rejected);
    // A fetch buffer under the command report ID and a 64-byte fetch buffer must both get no
    // reply.
    auto fetch = report(CommandReportId, 0);
    EXPECT_FALSE(loader.getFeature(fetch));
    std::vector<std::uint8_t> shortFetch(64, 0);
    shortFetch[0] = DataReportId;
    EXPECT_FALSE(loader.getFeature(shortFetch));
    // After all the refusals, a valid exit still gets AcceptedExit, so a rejected report leaves
    // the loader answering.
    EXPECT_EQ(loader.setFeature(report(CommandReportId, CmdExit)), SetFeatureOutcome::AcceptedExit);
}

TEST_F(LoaderTest, FaultsHitOnlyTheirCommand) {
    Flash flash;
    ASSERT_TRUE(flash.open(path_));
    // As the asserts below show, these five positional values fault page 17's write, the erase,
    // the exit, an unplug at page 100, and the read reply of page 3.
    IspLoader loader(flash, LoaderFaults{17u, true, true, 100u, 3u});
    EXPECT_EQ(loader.setFeature(report(DataReportId, CmdWrite, 16)), SetFeatureOutcome::Accepted);
    EXPECT_EQ(loader.setFeature(report(DataReportId, CmdWrite, 17)), SetFeatureOutcome::Rejected);
    EXPECT_EQ(flash.page(17)[0], 0xFF) << "the failed page stays unwritten";
    // Page 100 reports Unplugged, yet the loader keeps answering the later commands without a
    // restart.
    EXPECT_EQ(loader.setFeature(report(DataReportId, CmdWrite, 100)), SetFeatureOutcome::Unplugged);
    EXPECT_EQ(loader.setFeature(report(CommandReportId, CmdErase)), SetFeatureOutcome::Rejected);
    // Page 16 still reads 0x00, which shows that the refused erase changed nothing.
    EXPECT_EQ(flash.page(16)[0], 0x00) << "a failed erase erases nothing";
    EXPECT_EQ(loader.setFeature(report(CommandReportId, CmdExit)), SetFeatureOutcome::Rejected);
    // Only page 3's read gets no reply; pages 2 and 4 answer normally.
    for (const std::uint8_t page : {std::uint8_t{2}, std::uint8_t{3}, std::uint8_t{4}}) {
        ASSERT_EQ(loader.setFeature(report(CommandReportId, CmdRead, page)), SetFeatureOutcome::Accepted);
        auto reply = report(DataReportId, 0);
        EXPECT_EQ(loader.getFeature(reply).has_value(), page != 3) << "page " << int(page);
    }
}

// --corrupt-byte: the written page keeps that one byte inverted, in the file too.
TEST_F(LoaderTest, CorruptByteSpoilsOnlyItsOwnCell) {
    Flash flash;
    ASSERT_TRUE(flash.open(path_));
    LoaderFaults faults;
    // Address 0x1234 is byte 0x34 of page 0x12.
    faults.corruptAddress = 0x1234;
    IspLoader loader(flash, faults);
    auto write = report(DataReportId, CmdWrite, 0x12);
    std::fill(write.begin() + 9, write.end(), 0x5A);
    ASSERT_EQ(loader.setFeature(write), SetFeatureOutcome::Accepted);
    // 0x5A with every bit inverted is 0xA5, so only byte 0x34 of the page may read 0xA5.
    for (std::size_t k = 0; k < PageSize; ++k) EXPECT_EQ(flash.page(0x12)[k], k == 0x34 ? 0xA5 : 0x5A) << k;
    EXPECT_EQ(fileBytes()[0x1234], 0xA5);
    // The same data is written to page 0x13, whose byte 0x34 must stay as written.
    write[2] = 0x13;
    ASSERT_EQ(loader.setFeature(write), SetFeatureOutcome::Accepted);
    EXPECT_EQ(flash.page(0x13)[0x34], 0x5A) << "other pages are kept as written";

    // factoryReset must restore the erased byte and the factory version bytes.
    flash.factoryReset();
    EXPECT_EQ(flash.page(0x12)[0x34], 0xFF);
    EXPECT_EQ(flash.bytes()[VersionMajorOffset], FactoryVersionMajor);
    EXPECT_EQ(flash.bytes()[VersionMinorOffset], FactoryVersionMinor);
}

// A faulty reply is the page's own reply, cut short or under another report
// ID; the bytes past a short reply stay as the caller left them.
TEST_F(LoaderTest, ReplyFaultsHitOnlyTheirPage) {
    Flash flash;
    ASSERT_TRUE(flash.open(path_));
    LoaderFaults faults;
    // Two neighbouring pages are faulted in different ways, with page 4 as the unfaulted control.
    faults.shortReplyPage = 5;
    faults.wrongReportIdPage = 6;
    IspLoader loader(flash, faults);
    for (const std::uint8_t page : {std::uint8_t{4}, std::uint8_t{5}, std::uint8_t{6}}) {
        auto write = report(DataReportId, CmdWrite, page);
        // Each page is filled with its own number, so reply[1] shows which page came back.
        std::fill(write.begin() + 9, write.end(), page);
        ASSERT_EQ(loader.setFeature(write), SetFeatureOutcome::Accepted);
    }

    // The buffer is prefilled with 0xEE, so bytes the loader leaves alone stay visible. A missing
    // reply is returned as length 0.
    const auto fetch = [&](std::uint8_t page) {
        EXPECT_EQ(loader.setFeature(report(CommandReportId, CmdRead, page)), SetFeatureOutcome::Accepted);
        std::vector<std::uint8_t> reply(IspReportLength, 0xEE);
        reply[0] = DataReportId;
        const auto length = loader.getFeature(reply);
        return std::make_pair(length.value_or(0), reply);
    };
    const auto [whole, normal] = fetch(4);
    EXPECT_EQ(whole, IspReportLength);
    EXPECT_EQ(normal[0], DataReportId);
    EXPECT_EQ(normal[1], 4);

    const auto [cut, shortened] = fetch(5);
    // The short reply is 1 + 256 / 2 = 129 bytes, so index 129 is the first byte left at 0xEE.
    EXPECT_EQ(cut, 1 + PageSize / 2);
    EXPECT_EQ(shortened[0], DataReportId);
    EXPECT_EQ(shortened[1], 5);
    EXPECT_EQ(shortened[cut], 0xEE);

    const auto [length, foreign] = fetch(6);
    EXPECT_EQ(length, IspReportLength);
    // The full length comes back and the page data is right; only byte 0 carries CommandReportId
    // instead of DataReportId.
    EXPECT_EQ(foreign[0], CommandReportId);
    EXPECT_EQ(foreign[1], 6);
}

// The loader's judgement of the firmware: only every page written since the
// erase and then the exit command make it valid; it survives a reopen of the
// flash file through the sidecar.
TEST_F(LoaderTest, OnlyACompleteWriteAndTheExitMakeTheFirmwareValid) {
    // Restart calls loader.restart(), standing for the pad being plugged in again between steps.
    enum Step { Erase, WriteAll, WriteAllButLast, WriteOne, Exit, Restart };
    struct Case {
        const char* what;
        std::vector<Step> steps;
        bool valid;
    };
    // Each case starts from a new factory file, and its final verdict is checked both in memory
    // and after a reopen.
    const Case cases[] = {
        {"untouched factory pad", {}, true},
        {"erase", {Erase}, false},
        {"erase, exit", {Erase, Exit}, false},
        {"complete write, no exit", {Erase, WriteAll}, false},
        {"complete write, exit", {Erase, WriteAll, Exit}, true},
        {"write cut before the last page, exit", {Erase, WriteAllButLast, Exit}, false},
        {"one page rewritten on valid firmware, exit", {WriteOne, Exit}, false},
        {"complete write, a re-plug, exit", {Erase, WriteAll, Restart, Exit}, false},
        {"complete write, exit, restart, erase", {Erase, WriteAll, Exit, Restart, Erase}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both the flash file and its ".state" file are removed, so no verdict carries over from
        // the previous case.
        std::filesystem::remove(path_);
        std::filesystem::remove(path_ + ".state");
        Flash flash;
        ASSERT_TRUE(flash.open(path_));
        IspLoader loader(flash, {});
        // Writes pages 0 to count-1 with zero data. An ASSERT failing inside the lambda returns
        // only from the lambda, so the case's later steps still run.
        const auto writePages = [&](unsigned count) {
            for (unsigned page = 0; page < count; ++page)
                ASSERT_EQ(loader.setFeature(report(DataReportId, CmdWrite, static_cast<std::uint8_t>(page))),
                          SetFeatureOutcome::Accepted);
        };
        for (const Step step : c.steps) {
            switch (step) {
            case Erase:
                ASSERT_EQ(loader.setFeature(report(CommandReportId, CmdErase)), SetFeatureOutcome::Accepted);
                break;
            // 256 pages cover the whole flash, and 255 stop one page short of it.
            case WriteAll: writePages(256); break;
            case WriteAllButLast: writePages(255); break;
            case WriteOne: writePages(1); break;
            case Exit:
                ASSERT_EQ(loader.setFeature(report(CommandReportId, CmdExit)), SetFeatureOutcome::AcceptedExit);
                break;
            case Restart: loader.restart(); break;
            }
        }
        EXPECT_EQ(flash.firmwareValid(), c.valid);
        Flash reopened;
        ASSERT_TRUE(reopened.open(path_));
        EXPECT_EQ(reopened.firmwareValid(), c.valid) << "kept in " << flash.statePath();
    }
}

// The exit command resets the pad at once: its loader answers nothing more,
// so what comes after the exit changes neither the flash nor the loader's
// judgement of it, until the loader starts again.
TEST_F(LoaderTest, AfterTheExitNothingAnswersUntilARestart) {
    Flash flash;
    ASSERT_TRUE(flash.open(path_));
    IspLoader loader(flash, {});
    ASSERT_EQ(loader.setFeature(report(CommandReportId, CmdErase)), SetFeatureOutcome::Accepted);
    // Each page is filled with its own number, so page 0x21 reads 0x21 later on.
    for (unsigned page = 0; page < FlashSize / PageSize; ++page) {
        auto write = report(DataReportId, CmdWrite, static_cast<std::uint8_t>(page));
        std::fill(write.begin() + 9, write.end(), static_cast<std::uint8_t>(page));
        ASSERT_EQ(loader.setFeature(write), SetFeatureOutcome::Accepted);
    }
    EXPECT_TRUE(loader.answers());
    ASSERT_EQ(loader.setFeature(report(CommandReportId, CmdExit)), SetFeatureOutcome::AcceptedExit);
    EXPECT_FALSE(loader.answers());
    ASSERT_TRUE(flash.firmwareValid());
    const auto atExit = fileBytes();

    auto write = report(DataReportId, CmdWrite, 0x21);
    std::fill(write.begin() + 9, write.end(), 0x5A);
    // Every command after the exit must return Gone, whatever it is.
    EXPECT_EQ(loader.setFeature(report(CommandReportId, CmdErase)), SetFeatureOutcome::Gone);
    EXPECT_EQ(loader.setFeature(write), SetFeatureOutcome::Gone);
    EXPECT_EQ(loader.setFeature(report(CommandReportId, CmdRead, 0x21)), SetFeatureOutcome::Gone);
    EXPECT_EQ(loader.setFeature(report(CommandReportId, CmdExit)), SetFeatureOutcome::Gone);
    auto reply = report(DataReportId, 0);
    EXPECT_FALSE(loader.getFeature(reply));
    // The file must match its contents at the exit byte for byte, so the refused erase and write
    // left no trace.
    EXPECT_EQ(fileBytes(), atExit);
    EXPECT_EQ(flash.page(0x21)[0], 0x21);
    EXPECT_TRUE(flash.firmwareValid());
    Flash reopened;
    ASSERT_TRUE(reopened.open(path_));
    EXPECT_TRUE(reopened.firmwareValid()) << "kept in " << flash.statePath();

    // The pad comes back with its loader: it answers again.
    loader.restart();
    EXPECT_TRUE(loader.answers());
    ASSERT_EQ(loader.setFeature(report(CommandReportId, CmdRead, 0x21)), SetFeatureOutcome::Accepted);
    ASSERT_EQ(loader.getFeature(reply), IspReportLength);
    EXPECT_EQ(reply[1], 0x21);
    EXPECT_EQ(loader.setFeature(write), SetFeatureOutcome::Accepted);
    EXPECT_EQ(flash.page(0x21)[0], 0x5A);
}

// --unplug-at-page is one unplug: the pad plugged in again takes that page.
TEST_F(LoaderTest, UnplugHappensOnce) {
    Flash flash;
    ASSERT_TRUE(flash.open(path_));
    LoaderFaults faults;
    faults.unplugAtPage = 100;
    IspLoader loader(flash, faults);
    // The first write of page 100 reports Unplugged. After restart, the same write is accepted.
    EXPECT_EQ(loader.setFeature(report(DataReportId, CmdWrite, 100)), SetFeatureOutcome::Unplugged);
    loader.restart();
    EXPECT_EQ(loader.setFeature(report(DataReportId, CmdWrite, 100)), SetFeatureOutcome::Accepted);
}

// Delayed answers run by their ready time, not by the order they were queued,
// and each exactly once.
TEST(PadsimReadyQueue, RunsActionsInReadyTimeOrder) {
    ReadyQueue queue;
    std::vector<int> order;
    const std::int64_t now = ReadyQueue::now();
    // The four actions are added out of order: two still to come, one already overdue at now -
    // 1000, and one that ties with the first (both at now + 2000).
    ASSERT_TRUE(queue.add(now + 2000, [&] { order.push_back(3); }));
    ASSERT_TRUE(queue.add(now + 1000, [&] { order.push_back(2); }));
    ASSERT_TRUE(queue.add(now - 1000, [&] { order.push_back(1); }));
    ASSERT_TRUE(queue.add(now + 2000, [&] { order.push_back(4); }));
    while (!queue.empty()) g_main_context_iteration(nullptr, TRUE);
    // Item 4 has the same time as item 3 but was added later, so equal times keep the order of
    // adding.
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_GE(ReadyQueue::now(), now + 2000) << "nothing ran before its time";
}

// A listener as umockdev makes one for a program's udev monitor: a datagram
// socket bound to "eventN" in the testbed's root, whose queue holds only
// net.unix.max_dgram_qlen datagrams.
class PadsimUeventPacer : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp makes a new directory for each test, so listener sockets from different tests
        // never share a path.
        char pattern[] = "/tmp/padsim-pacer-XXXXXX";
        ASSERT_TRUE(::mkdtemp(pattern));
        dir_ = pattern;
        // The listener is non-blocking, so readOne never hangs on an empty queue.
        listener_ = bound(dir_ + "/event7");
        ASSERT_GE(listener_, 0);
    }
    void TearDown() override {
        if (listener_ >= 0) ::close(listener_);
        std::filesystem::remove_all(dir_);
    }

    // Returns a bound datagram socket, or -1 when socket or bind fails, which SetUp asserts
    // against.
    static int bound(const std::string& path) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
        return -1;
    }
    // What umockdev does for a uevent: one datagram without waiting; false on EAGAIN.
    bool sendUevent() const {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = dir_ + "/event7";
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        // A new non-blocking socket is used for each datagram. A full queue then fails the send at
        // once instead of waiting, and a missing or refused listener fails the connect.
        const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const char uevent[] = "ACTION=add";
        const bool sent = fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                          ::send(fd, uevent, sizeof uevent, 0) == static_cast<ssize_t>(sizeof uevent);
        if (fd >= 0) ::close(fd);
        return sent;
    }
    void fillListener() const {
        // Sends until the first refusal, which leaves the listener's queue exactly full.
        while (sendUevent()) {}
    }
    // Takes one datagram off the queue, freeing room for one more. It returns false if the queue
    // was empty.
    bool readOne() const {
        char buffer[64];
        return ::recv(listener_, buffer, sizeof buffer, 0) > 0;
    }
    // Runs the main loop until nothing waits; false when it had nothing to do first.
    static bool runUntilDone(const UeventPacer& pacer) {
        while (pacer.waiting() > 0)
            if (!g_main_context_iteration(nullptr, TRUE)) return false;
        return true;
    }

    std::string dir_;
    int listener_ = -1;
};

// Each step goes out only while the listener has room for its uevent, in the
// order the steps came, and waits on the main loop (not by polling) until the
// listener reads.
TEST_F(PadsimUeventPacer, StepsWaitInOrderUntilTheListenerReads) {
    UeventPacer pacer(dir_);
    std::vector<int> sent;
    // Each step sends one uevent and records its number only when the send succeeds. Its return
    // value tells the pacer whether the step got through.
    const auto step = [&](int n) {
        return [this, &sent, n] {
            const bool ok = sendUevent();
            if (ok) sent.push_back(n);
            return ok;
        };
    };
    // With room in the queue, run carries out the step before it returns.
    EXPECT_TRUE(pacer.run(step(1)));
    EXPECT_EQ(sent, std::vector<int>{1}) << "room: at once";

    fillListener();
    EXPECT_TRUE(pacer.run(step(2)));
    EXPECT_TRUE(pacer.run(step(3)));
    ASSERT_EQ(pacer.waiting(), 2u);
    // A non-blocking iteration that finds nothing ready shows that the pacer has no timer or idle
    // source polling the socket.
    EXPECT_FALSE(g_main_context_iteration(nullptr, FALSE)) << "nothing to run while the listener is full";
    EXPECT_EQ(sent, std::vector<int>{1});

    // Room for one: step 2 fills the queue again, step 3 waits for the next read.
    ASSERT_TRUE(readOne());
    // One blocking iteration, woken by the read, sends step 2. That fills the queue again, so step
    // 3 stays waiting.
    ASSERT_TRUE(g_main_context_iteration(nullptr, TRUE));
    EXPECT_EQ(sent, (std::vector<int>{1, 2}));
    EXPECT_EQ(pacer.waiting(), 1u);
    ASSERT_TRUE(readOne());
    ASSERT_TRUE(runUntilDone(pacer));
    EXPECT_EQ(sent, (std::vector<int>{1, 2, 3}));
}

// A program that ends holds nothing up: its socket file may stay behind, and
// one that goes away while a step waits for it lets the step go.
TEST_F(PadsimUeventPacer, AListenerThatGoesAwayHoldsNothing) {
    UeventPacer pacer(dir_);
    int ran = 0;
    fillListener();
    // The step returns `++ran > 0`, which is always true. With the queue full, it must wait
    // instead of running.
    EXPECT_TRUE(pacer.run([&] { return ++ran > 0; }));
    EXPECT_EQ(ran, 0);
    ::close(listener_);
    listener_ = -1;
    // Closing the only reader releases the waiting step, even though the socket file stays in the
    // directory.
    ASSERT_TRUE(runUntilDone(pacer));
    EXPECT_EQ(ran, 1);
    // A later step finds only that leftover file and runs at once.
    EXPECT_TRUE(pacer.run([&] { return ++ran > 0; }));
    EXPECT_EQ(ran, 2) << "a socket file nobody listens on is passed over";
}

TEST(PadsimDescriptors, VersionStringHasTheVersionAtCharacters12To14) {
    struct Case {
        std::uint8_t major, minor;
        const char* shown;
    };
    // The major byte shows as one hex digit and the minor as two uppercase digits. So 0x01/0x05
    // gives "105", 0x0C/0xA0 gives "CA0" and 0/0 gives "000".
    for (const auto& c : {Case{0x01, 0x05, "105"}, Case{0x0C, 0xA0, "CA0"}, Case{0, 0, "000"}}) {
        const std::string text = versionString(c.major, c.minor);
        ASSERT_GE(text.size(), 14u);
        // substr(11, 3) is the 12th to 14th characters counted from one.
        EXPECT_EQ(text.substr(11, 3), c.shown);
    }
}

TEST(PadsimDescriptors, StringDescriptorsAreUtf16WithLanguageList) {
    const auto isp = ispModePad(0x040B);
    // Index 0 is the language list: length 4, type 3, then one language ID in little-endian order.
    EXPECT_EQ(stringDescriptor(isp, 0), (Bytes{4, 3, 0x09, 0x04}));
    // String descriptors are UTF-16LE. The 7 characters of "USB ISP" take 2 + 2 × 7 = 16 bytes.
    EXPECT_EQ(stringDescriptor(isp, 1), (Bytes{16, 3, 'U', 0, 'S', 0, 'B', 0, ' ', 0, 'I', 0, 'S', 0, 'P', 0}));
    // An index that the pad does not define yields no descriptor.
    EXPECT_FALSE(stringDescriptor(isp, 0xFE));
    const auto pad = applicationModePad(0x11C0, 1, 5);
    const auto version = stringDescriptor(pad, VersionStringIndex);
    ASSERT_TRUE(version);
    // The version string has 14 characters, so its descriptor is 2 + 2 × 14 = 30 bytes long.
    EXPECT_EQ((*version)[0], 2 + 2 * 14);
}

TEST(PadsimDescriptors, ConfigurationLengthsAddUp) {
    for (const auto& identity :
         {applicationModePad(0x11C0, 1, 5), ispModePad(0x040B), keyboard(), mouse(), rootHub(4), externalHub(4)}) {
        const auto config = configurationDescriptor(identity);
        ASSERT_GE(config.size(), 9u);
        // Bytes 2 and 3 hold the configuration's total length, in little-endian order, and it must
        // equal the size of the whole block.
        EXPECT_EQ(config[2] | config[3] << 8, static_cast<int>(config.size()));
        const auto device = deviceDescriptor(identity);
        ASSERT_EQ(device.size(), 18u);
        // A device descriptor is 18 bytes, with the vendor ID at bytes 8 and 9, little-endian.
        EXPECT_EQ(device[8] | device[9] << 8, identity.vendorId);
        if (identity.hid) {
            // The HID class descriptor names the report descriptor's length.
            EXPECT_EQ(config[25] | config[26] << 8, static_cast<int>(identity.hid->reportDescriptor.size()));
        }
    }
}

// Only the ISP-mode pad's report descriptor passes the library's capability test.
TEST(PadsimDescriptors, OnlyTheIspDescriptorHasTheLoadersCapabilities) {
    using padflash::platform::HidCaps;
    // A pad passes only if its descriptor parses and every HidCaps field matches these expected
    // values.
    const auto passes = [](const UsbIdentity& identity) {
        HidCaps caps;
        if (!identity.hid || !padflash::platform::parseReportDescriptor(identity.hid->reportDescriptor, caps))
            return false;
        return caps.Usage == 1 && caps.UsagePage == 0xFF00 && caps.FeatureReportByteLength == 265 &&
               caps.NumberLinkCollectionNodes == 1 && caps.NumberInputButtonCaps == 0 &&
               caps.NumberInputValueCaps == 0 && caps.NumberInputDataIndices == 0 && caps.NumberOutputButtonCaps == 0 &&
               caps.NumberOutputValueCaps == 0 && caps.NumberOutputDataIndices == 0 &&
               caps.NumberFeatureButtonCaps == 2 && caps.NumberFeatureValueCaps == 0 &&
               caps.NumberFeatureDataIndices == 2;
    };
    EXPECT_TRUE(passes(ispModePad(0x040B)));
    // The application-mode pad is built with the same vendor ID as the ISP pad and still fails.
    // The test therefore depends on the report descriptor, not on the vendor ID.
    EXPECT_FALSE(passes(applicationModePad(0x040B, 1, 5)));
    EXPECT_FALSE(passes(keyboard()));
    EXPECT_FALSE(passes(mouse()));

    const auto pad = applicationModePad(0x040B, 1, 5);
    HidCaps gamepad;
    // The gamepad descriptor must still parse, even though it fails the loader test.
    ASSERT_TRUE(padflash::platform::parseReportDescriptor(pad.hid->reportDescriptor, gamepad));
    EXPECT_EQ(gamepad.UsagePage, 0x01);
    EXPECT_EQ(gamepad.Usage, 0x05);
    EXPECT_EQ(gamepad.InputReportByteLength, 8) << "7 data bytes and the report ID byte";
}

// Takes numbers until `address` is the last one given.
void takeUpTo(UsbAddressPool& pool, unsigned address) {
    // An ASSERT failing here returns only from this helper, and the caller carries on.
    for (unsigned taken = 0; taken != address;) {
        const auto next = pool.take();
        ASSERT_TRUE(next);
        taken = *next;
    }
}

TEST(PadsimUsbAddress, NextFreeAfterTheLastGivenNotTheLowestFree) {
    UsbAddressPool pool;
    // A new pool gives numbers in sequence from 1.
    EXPECT_EQ(pool.take(), 1u);
    EXPECT_EQ(pool.take(), 2u);
    EXPECT_EQ(pool.take(), 3u);
    pool.release(2);
    EXPECT_FALSE(pool.inUse(2));
    // After 3 the search goes on from 4, so the freed 2 is passed over.
    EXPECT_EQ(pool.take(), 4u) << "a freed number waits until the numbers wrap";
    EXPECT_TRUE(pool.inUse(4));
}

TEST(PadsimUsbAddress, WrapsFrom127To1SkippingNumbersInUse) {
    struct Case {
        const char* what;
        std::vector<unsigned> stillInUse; // of the numbers 1..127 taken first
        std::optional<unsigned> expected;
    };
    // In every case all of 1..127 are taken first, so the last number given is 127 and the next
    // search wraps round to 1.
    const Case cases[] = {
        {"all free again", {}, 1u},
        {"root hub keeps 1", {1}, 2u},
        {"1 to 4 present", {1, 2, 3, 4}, 5u},
        {"only 127 present", {127}, 1u},
        {"gaps", {1, 2, 5}, 3u},
        {"only 126 free",
         [] {
             std::vector<unsigned> all;
             for (unsigned a = 1; a <= 127; ++a)
                 if (a != 126) all.push_back(a);
             return all;
         }(),
         126u},
    };
    for (const auto& c : cases) {
        UsbAddressPool pool;
        takeUpTo(pool, 127);
        // Each number not named in stillInUse is released.
        for (unsigned a = 1; a <= 127; ++a)
            if (std::find(c.stillInUse.begin(), c.stillInUse.end(), a) == c.stillInUse.end()) pool.release(a);
        EXPECT_EQ(pool.take(), c.expected) << c.what;
    }
}

TEST(PadsimUsbAddress, FullBusRefusesUntilANumberIsFreed) {
    UsbAddressPool pool;
    takeUpTo(pool, 127);
    // With all 127 numbers in use there is none to give, and a second refusal must change nothing.
    EXPECT_EQ(pool.take(), std::nullopt);
    EXPECT_EQ(pool.take(), std::nullopt) << "a refusal changes nothing";
    pool.release(60);
    // After releasing 60, it is the only free number, so the next take gives 60 and the one after
    // is refused again.
    EXPECT_EQ(pool.take(), 60u);
    EXPECT_EQ(pool.take(), std::nullopt);
}

// A long session of one pad changing modes next to a device that stays:
// every number stays within 1..127, none is given while in use.
TEST(PadsimUsbAddress, ManyReplugsStayWithinTheBus) {
    UsbAddressPool pool;
    // The first two takes give 1 for the root hub and 2 for the pad.
    const unsigned rootHub = *pool.take();
    unsigned pad = *pool.take();
    for (int change = 0; change < 1000; ++change) {
        // The pad's number is released before the next take, as if the pad left the bus and came
        // back.
        pool.release(pad);
        const auto next = pool.take();
        ASSERT_TRUE(next);
        ASSERT_GE(*next, 1u);
        ASSERT_LE(*next, 127u);
        ASSERT_NE(*next, rootHub);
        // The search starts after the last number given, so the pad steps from 2 up to 127.
        // Releasing 127 then wraps past 1, which the root hub holds, to 2.
        ASSERT_EQ(*next, pad == 127 ? 2u : pad + 1) << "change " << change;
        pad = *next;
    }
}

// Listeners that went away while umockdev's sender was at them: a socket
// that closed between the connect and the send, and a socket file that was
// gone before the connect. For an "eventN" listener the uevent counts as
// sent (padsim's connect and sendmsg in gone_listeners.cpp, which umockdev's
// sender reaches), as often as a pad's mode change sends them; any other
// socket still fails.
TEST_F(PadsimUeventPacer, AListenerThatWentAwayIsLeftOut) {
    // A second bound socket, whose name does not start with "event", to set against the event
    // listener.
    const int other = bound(dir_ + "/ioctl");
    ASSERT_GE(other, 0);
    struct Case {
        std::string name;
        bool closesAfterTheConnect;
        bool leftOut;
    };
    // The four cases: an event listener closed after the connect, another socket closed after the
    // connect, an event name with no socket file, and another name with no socket file.
    for (const Case& c : {Case{"event7", true, true}, Case{"ioctl", true, false}, Case{"event9", false, true},
                          Case{"ioctl9", false, false}}) {
        SCOPED_TRACE(c.name);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = dir_ + "/" + c.name;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        // errno is cleared first, so connectError reflects only this connect.
        errno = 0;
        const int connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        const int connectError = errno;
        if (!c.closesAfterTheConnect) {
            if (!c.leftOut) {
                EXPECT_EQ(connected, -1);
                // A name that does not start with "event" and has no socket file keeps the
                // kernel's ENOENT on connect.
                EXPECT_EQ(connectError, ENOENT) << std::strerror(connectError);
                ::close(fd);
                continue;
            }
            ASSERT_EQ(connected, 0) << std::strerror(connectError);
        } else {
            ASSERT_EQ(connected, 0) << std::strerror(connectError);
            ::close(c.leftOut ? listener_ : other);
            if (c.leftOut) listener_ = -1;
        }
        char uevent[] = "ACTION=remove";
        iovec part{uevent, sizeof uevent};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        // umockdev sends once per connect; into the sink, more often than a
        // listener's queue holds.
        for (int i = 0; i < (c.closesAfterTheConnect ? 1 : 25); ++i) {
            errno = 0;
            const ssize_t sent = ::sendmsg(fd, &message, 0);
            const int error = errno;
            if (c.leftOut) {
                ASSERT_EQ(sent, static_cast<ssize_t>(sizeof uevent)) << "send " << i << ": " << std::strerror(error);
            } else {
                EXPECT_EQ(sent, -1);
                EXPECT_EQ(error, ECONNREFUSED) << std::strerror(error);
                // One refused send is enough to show that the socket is not left out, so the loop
                // stops there.
                break;
            }
        }
        ::close(fd);
    }
}

} // namespace
} // namespace padsim
