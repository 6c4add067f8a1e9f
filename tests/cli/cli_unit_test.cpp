// padflash-cli's parts on their own: the command line, the output forms and
// the advice.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "advice.h"
#include "backup.h"
#include "bench_record.h"
#include "cli_options.h"
#include "fake_hid.h"
#include "json_shape.h"
#include "firmware_file.h"
#include "output.h"
#include "steps.h"

namespace {

using namespace padflash;
using namespace padflash::cli;

// Lets each case hand a brace list of words to parseCommandLine. The result holds either the
// parsed options or a UsageError, never both, and the tests tell the two apart with
// holds_alternative and get_if.
std::variant<CliOptions, UsageError> parse(std::vector<std::string_view> args) { return parseCommandLine(args); }

// Each row is a word list plus whether it must parse and, if not, a fragment its message must
// contain. The rows cover which options each command accepts, the pairs that exclude each other
// (--all and --port, --raw and --force, -v and -q), the "--opt value" and "--opt=value" forms, and
// the shape --port demands of a USB port path.
TEST(CliOptionsTest, CommandsAndTheirOptions) {
    struct Case {
        std::vector<std::string_view> args;
        bool ok;
        // Matched with find, so the message only has to contain this fragment. On passing rows it
        // is empty and never read, because get_if finds no UsageError.
        const char* errorPart;
    };
    // Options with values appear in both spellings, such as "--mode-timeout=5" beside
    // "--mode-timeout 5" and "--port=2-4.1.2" beside "--port 1-1.3". Refusals include "--port"
    // with "..", with a slash, or with a trailing dash.
    const Case cases[] = {
        {{"list"}, true, ""},
        {{"list", "--app-vid", "0f0d", "--wait", "2.5", "--json"}, true, ""},
        {{"info", "a.bin", "--json"}, true, ""},
        {{"flash", "a.bin", "--force", "--no-verify", "--loop", "--quiet", "--mode-timeout=5"}, true, ""},
        {{"verify", "a.bin", "--force"}, true, ""},
        {{"dump", "out.bin", "--wait", "3", "--mode-timeout", "4"}, true, ""},
        {{"flash", "a.bin", "--no-backup", "--allow-older", "--allow-reinstall"}, true, ""},
        {{"enter-isp", "--mode-timeout", "5"}, true, ""},
        {{"exit-isp", "--wait", "1"}, true, ""},
        {{"verify", "a.bin", "--allow-older"}, false, "unknown option for verify: --allow-older"},
        {{"dump", "a.bin", "--no-backup"}, false, "unknown option for dump: --no-backup"},
        {{"enter-isp", "a.bin"}, false, "unexpected argument: a.bin"},
        {{"list", "--mode-timeout", "3"}, false, "unknown option for list: --mode-timeout"},
        {{"flash", "a.bin", "--allow-older=yes"}, false, "--allow-older takes no value"},
        {{"--help"}, true, ""},
        {{"flash", "--help"}, true, ""},
        {{"--version"}, true, ""},
        {{"-V"}, true, ""},
        {{"dump", "-V"}, true, ""},
        {{"--version=1"}, false, "--version takes no value"},
        {{}, false, "no command given"},
        {{"erase"}, false, "unknown command: erase"},
        {{"flash"}, false, "flash needs a FILE"},
        {{"flash", "a.bin", "b.bin"}, false, "unexpected argument: b.bin"},
        {{"info", "a.bin", "--wait", "1"}, false, "unknown option for info: --wait"},
        {{"dump", "a.bin", "--force"}, false, "unknown option for dump: --force"},
        {{"list", "--loop"}, false, "unknown option for list: --loop"},
        {{"list", "--app-vid", "12345"}, false, "--app-vid needs a 16-bit hexadecimal"},
        {{"list", "--wait", "soon"}, false, "--wait needs seconds"},
        {{"list", "--wait"}, false, "--wait needs seconds"},
        {{"list", "--json=yes"}, false, "--json takes no value"},
        {{"flash", "a.bin", "--port", "1-1.3"}, true, ""},
        {{"verify", "a.bin", "--port=2-4.1.2"}, true, ""},
        {{"dump", "a.bin", "--port", "1-1"}, true, ""},
        {{"flash", "a.bin", "--all", "--loop"}, true, ""},
        {{"flash", "a.bin", "--port", "1-1.3", "--all"}, false, "--all and --port exclude each other"},
        {{"flash", "a.bin", "--port", "../../etc"}, false, "--port needs a USB port path"},
        {{"flash", "a.bin", "--port", "1-1.3/x"}, false, "--port needs a USB port path"},
        {{"flash", "a.bin", "--port", "1-"}, false, "--port needs a USB port path"},
        {{"flash", "a.bin", "--port"}, false, "--port needs a USB port path"},
        {{"list", "--port", "1-1"}, false, "unknown option for list: --port"},
        {{"verify", "a.bin", "--all"}, false, "unknown option for verify: --all"},
        {{"flash", "--raw", "backup.bin", "--allow-older", "--allow-reinstall"}, true, ""},
        {{"verify", "dump.bin", "--raw"}, true, ""},
        {{"flash", "--raw", "--expect-isp", "backup.bin", "--allow-older", "--allow-reinstall"}, true, ""},
        {{"verify", "dump.bin", "--expect-isp"}, false, "unknown option for verify: --expect-isp"},
        {{"flash", "a.bin", "--raw", "--force"}, false, "--raw and --force exclude each other"},
        {{"dump", "a.bin", "--raw"}, false, "unknown option for dump: --raw"},
        {{"info", "a.bin", "--raw"}, false, "unknown option for info: --raw"},
        {{"flash", "a.bin", "-v"}, true, ""},
        {{"list", "--verbose"}, true, ""},
        {{"info", "a.bin", "--verbose"}, false, "unknown option for info: --verbose"},
        {{"flash", "a.bin", "-v", "-q"}, false, "--verbose and --quiet exclude each other"},
        {{"flash", "a.bin", "--record", "bench.jsonl", "--all"}, true, ""},
        {{"flash", "a.bin", "--record"}, false, "--record needs a FILE"},
        {{"flash", "a.bin", "--record="}, false, "--record needs a FILE"},
        {{"verify", "a.bin", "--record", "x"}, false, "unknown option for verify: --record"},
        {{"help"}, true, ""},
        {{"help", "flash"}, true, ""},
        {{"help", "erase"}, false, "unknown command: erase"},
        {{"help", "list", "flash"}, false, "unexpected argument: flash"},
    };
    // Every row runs even when an earlier one fails, because EXPECT does not stop the loop.
    for (const Case& c : cases) {
        std::string joined;
        // The words joined with spaces become the trace, so a failing expectation names the
        // argument list that caused it.
        for (auto a : c.args) joined += std::string(a) + " ";
        SCOPED_TRACE(joined);
        const auto result = parse(c.args);
        // The row's ok flag must match which alternative came back. A parse that should fail but
        // succeeds is caught here, since only a UsageError reaches the message check.
        EXPECT_EQ(std::holds_alternative<CliOptions>(result), c.ok);
        if (const auto* error = std::get_if<UsageError>(&result)) {
            // find on an empty fragment returns 0, so a row without a fragment would only check
            // that parsing failed.
            EXPECT_NE(error->message.find(c.errorPart), std::string::npos) << error->message;
        }
    }
    // "help COMMAND" is "COMMAND --help".
    const auto help = std::get<CliOptions>(parse({"help", "dump"}));
    // "help dump" must set the same fields that "dump --help" would: the help flag and the
    // command.
    EXPECT_TRUE(help.help);
    EXPECT_EQ(help.command, Command::Dump);
    // The "=" form of --record carries the path itself, while the table shows that an empty
    // "--record=" is refused.
    EXPECT_EQ(std::get<CliOptions>(parse({"flash", "a.bin", "--record=b.jsonl"})).record, "b.jsonl");
    // "--" ends option parsing, so "--odd.bin" becomes the FILE. "0x0F0D" shows that --app-vid
    // accepts a 0x prefix and upper-case digits, while "12345" in the table has five hex digits,
    // which is more than 16 bits.
    const auto options = std::get<CliOptions>(parse({"flash", "--app-vid=0x0F0D", "--wait", "2.5", "--", "--odd.bin"}));
    EXPECT_EQ(options.appVid, 0x0F0D);
    // 2.5 is exact in binary, so comparing the parsed double with EXPECT_EQ is safe here.
    EXPECT_EQ(options.waitSeconds, 2.5);
    EXPECT_EQ(options.file, "--odd.bin");
}

// asksForJson judges the raw words without parseCommandLine. "--json=1" counts even though the
// parser refuses a value for --json, a word after "--" is a file name, and a word that only begins
// with "--json" does not count.
TEST(CliOptionsTest, JsonIsAskedForAlsoWithAValue) {
    struct Case {
        std::vector<std::string_view> args;
        bool json;
    };
    const Case cases[] = {
        {{"list", "--json"}, true},
        {{"list", "--json=1"}, true},
        {{"--help", "--json"}, true},
        {{"flash", "--", "--json"}, false}, // a file named --json
        {{"list", "--jsonish"}, false},
        {{"list"}, false},
    };
    for (const Case& c : cases) {
        // The last word is the one that differs between rows, so it alone is enough to tell the
        // rows apart in a failure.
        SCOPED_TRACE(std::string(c.args.back()));
        EXPECT_EQ(asksForJson(c.args), c.json);
    }
}

// Every option row of every help text has its text in one column, and a row
// that runs on continues in it; the short names are shown beside the long.
TEST(CliOptionsTest, HelpColumnsAreAligned) {
    // nullopt stands for the general help, shown under the name padflash-cli, followed by the
    // seven commands, so eight texts are checked.
    std::vector<std::optional<Command>> commands{std::nullopt};
    for (Command c : {Command::List, Command::Info, Command::Flash, Command::Verify, Command::Dump,
                      Command::EnterIsp, Command::ExitIsp})
        commands.push_back(c);
    for (const auto& command : commands) {
        const std::string text = helpText(command);
        SCOPED_TRACE(command ? commandName(*command) : "padflash-cli");
        std::istringstream lines(text);
        std::set<std::size_t> columns;
        bool inOptions = false;
        for (std::string line; std::getline(lines, line);) {
            // An option row starts with two spaces and a dash. Its text column is the first
            // non-space after the first double space past the indent. In "  -q, --quiet   text"
            // the gap is found after "--quiet" and the column is where "text" starts.
            if (line.starts_with("  -")) {
                inOptions = true;
                // The search starts at 2 so the row's own two-space indent is not taken as the
                // gap. A row with no gap at all fails at once.
                const std::size_t gap = line.find("  ", 2);
                ASSERT_NE(gap, std::string::npos) << line;
                columns.insert(line.find_first_not_of(' ', gap));
            } else if (inOptions && line.starts_with("   ")) {
                columns.insert(line.find_first_not_of(' '));
            } else {
                // Any other line ends the option block, so indented prose elsewhere is never
                // measured as a column.
                inOptions = false;
            }
            // Applies to every line of the text, option rows or not.
            EXPECT_LE(line.size(), 100u) << line;
        }
        // Exactly one distinct column across all rows means they are aligned. A text with no
        // option rows fails too, because an empty set has size 0.
        EXPECT_EQ(columns.size(), 1u) << text;
        EXPECT_NE(text.find("-h, --help"), std::string::npos);
        EXPECT_NE(text.find("-V, --version"), std::string::npos);
        EXPECT_NE(text.find("-q, --quiet"), std::string::npos);
    }
    // Only flash is checked for --verbose and --record FILE. The table above shows that info
    // refuses --verbose.
    EXPECT_NE(helpText(Command::Flash).find("-v, --verbose"), std::string::npos);
    EXPECT_NE(helpText(Command::Flash).find("--record FILE"), std::string::npos);
}

// ---- backups -----------------------------------------------------------------

// ---- the bench record ---------------------------------------------------------

QJsonObject parsedObject(const std::string& line) {
    // EXPECT, not ASSERT, because this helper returns a value. On a parse error document.object()
    // is empty, so the caller's field checks fail as well.
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(line), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << line;
    return document.object();
}

// Every field of a successful record is set, and each must come back under its snake_case key with
// the same text.
TEST(BenchRecordTest, ALineHoldsWhatTheBooksKeep) {
    PadRecord flashed;
    flashed.time = 1781701509; // 2026-06-17 13:05:09 UTC
    flashed.port = "1-1.3";
    // A double quote in the serial checks that escaping survives a full round trip through Qt's
    // parser.
    flashed.serial = "SN\"7";
    flashed.oldVersion = "1.05";
    flashed.newVersion = "1.06";
    flashed.backup = "/state/padflash/backups/b.bin";
    flashed.seconds = 12.5;
    flashed.result = "flashed";
    // The file name holds a byte that is no UTF-8. The record must still be valid JSON, with that
    // byte replaced by U+FFFD, as the JSON string test below requires of every string.
    const QJsonObject line = parsedObject(recordLine(flashed, "fw\xff.bin", "ab12"));
    EXPECT_EQ(line["event"].toString(), "record");
    // The epoch seconds are written as an ISO 8601 text ending in Z.
    EXPECT_EQ(line["time"].toString(), "2026-06-17T13:05:09Z");
    EXPECT_EQ(line["port"].toString(), "1-1.3");
    EXPECT_EQ(line["serial"].toString(), "SN\"7");
    EXPECT_EQ(line["old_version"].toString(), "1.05");
    EXPECT_EQ(line["new_version"].toString(), "1.06");
    EXPECT_EQ(line["file"].toString(), QString::fromUtf8("fw\xef\xbf\xbd.bin"));
    // The third argument of recordLine is carried through as the sha256 field unchanged.
    EXPECT_EQ(line["sha256"].toString(), "ab12");
    EXPECT_EQ(line["backup"].toString(), "/state/padflash/backups/b.bin");
    EXPECT_DOUBLE_EQ(line["seconds"].toDouble(), 12.5);
    EXPECT_EQ(line["result"].toString(), "flashed");
    // A reason left unset is written as JSON null, not as an empty string.
    EXPECT_TRUE(line["reason"].isNull());

    // What is not known is null, not an empty text.
    PadRecord failed;
    failed.port = "1-1";
    failed.result = "failed";
    failed.reason = "write at page 17: EPIPE (Broken pipe)";
    const QJsonObject other = parsedObject(recordLine(failed, "fw.bin", "ab12"));
    // Only port, result and reason are set on this record. Every other optional text must come out
    // as null.
    for (const char* key : {"serial", "old_version", "new_version", "backup"}) EXPECT_TRUE(other[key].isNull()) << key;
    EXPECT_EQ(other["reason"].toString(), "write at page 17: EPIPE (Broken pipe)");
}

// The time of a record, and of a backup's name, is UTC whatever zone the
// bench is set to.
TEST(BenchRecordTest, TimesAreUtcInAnyZone) {
    // The TZ value is saved, along with whether it was set at all, so the end of the test can
    // restore or unset it for the tests that follow.
    const char* before = std::getenv("TZ");
    const std::string saved = before ? before : "";
    // The zones are POSIX TZ strings: plain UTC, two with daylight-saving rules, and one 13 h 45
    // min ahead of UTC whose odd offset name is quoted in angle brackets.
    for (const char* zone : {"UTC0", "CET-1CEST,M3.5.0,M10.5.0/3", "EST5EDT,M3.2.0,M11.1.0", "<+1345>-13:45"}) {
        SCOPED_TRACE(zone);
        ::setenv("TZ", zone, 1);
        ::tzset();
        PadRecord pad;
        pad.time = 1781701509; // 2026-06-17 13:05:09 UTC
        pad.result = "flashed";
        EXPECT_EQ(parsedObject(recordLine(pad, "fw.bin", "ab12"))["time"].toString(), "2026-06-17T13:05:09Z");

        // A name carrying the process id keeps parallel test runs out of each other's folders. It
        // is cleared first in case an earlier run left it behind.
        const auto folder = std::filesystem::temp_directory_path() / ("padflash-zone-test-" + std::to_string(::getpid()));
        std::filesystem::remove_all(folder);
        // The backup's stamp can come from any second between these two readings, so every second
        // in the range is a valid answer.
        const std::time_t from = std::time(nullptr);
        // FirmwareSize bytes of one value are enough here, since only the name is checked.
        const auto made = saveBackup(folder, std::vector<std::uint8_t>(FirmwareSize, 0x5A), "1.05", "1-1");
        const std::time_t to = std::time(nullptr);
        ASSERT_TRUE(made) << made.reason();
        std::set<std::string> stamps;
        // Each candidate second is formatted with gmtime_r, which ignores TZ, in the name's own
        // prefix layout.
        for (std::time_t moment = from; moment <= to; ++moment) {
            std::tm utc{};
            ::gmtime_r(&moment, &utc);
            char stamp[32];
            std::strftime(stamp, sizeof stamp, "padflash-%Y%m%d-%H%M%SZ-", &utc);
            stamps.insert(stamp);
        }
        // 26 is the prefix length: "padflash-" is 9 characters and "YYYYMMDD-HHMMSSZ-" is 17. A
        // name stamped in local time would match no candidate in any zone that is not UTC.
        EXPECT_TRUE(stamps.contains(made->filename().string().substr(0, 26))) << *made;
        std::filesystem::remove_all(folder);
    }
    // TZ is restored, or removed if it was never set, and tzset makes the C library read it again.
    if (before) ::setenv("TZ", saved.c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
}

// Two commands (two opened records) and their workers append at once: every
// line arrives whole.
TEST(BenchRecordTest, LinesFromSeveralWritersStayWhole) {
    // The per-process name keeps parallel runs apart. The whole folder is removed at the end.
    const auto dir = std::filesystem::temp_directory_path() / ("padflash-record-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "bench.jsonl").string();
    // Each record hashes this content, and every line's sha256 must be 64 characters, a SHA-256
    // digest in hex.
    const std::vector<std::uint8_t> firmware(65536, 0x5A);
    // Two records opened on the same path, each for its own file name, act as two commands
    // appending to one file.
    auto first = BenchRecord::open(path, "a.bin", firmware);
    auto second = BenchRecord::open(path, "b.bin", firmware);
    ASSERT_TRUE(first && second) << first.reason() << second.reason();
    constexpr int PerWriter = 300;
    std::vector<std::thread> writers;
    // Four threads, two per record, so each record object is shared by two threads and two
    // separate openings append to the file at the same time.
    for (BenchRecord* record : {first->get(), second->get(), first->get(), second->get()}) {
        writers.emplace_back([record] {
            PadRecord pad;
            pad.port = "1-1";
            pad.reason = std::string(5000, 'r'); // longer than a pipe's atomic write
            for (int i = 0; i < PerWriter; ++i) {
                pad.result = "line " + std::to_string(i);
                const auto added = record->add(pad);
                // Each add is checked on its own thread. A failure is reported there, and the line
                // count below would also come up short.
                EXPECT_TRUE(added) << added.reason();
            }
        });
    }
    for (auto& writer : writers) writer.join();
    std::ifstream in(path);
    int lines = 0;
    std::map<QString, int> perFile;
    // Every line must parse as JSON on its own, so interleaved or split writes would show up as
    // parse errors or wrong counts.
    for (std::string line; std::getline(in, line); ++lines) {
        const QJsonObject object = parsedObject(line);
        ++perFile[object["file"].toString()];
        EXPECT_EQ(object["sha256"].toString().size(), 64);
    }
    // 4 writers times 300 lines gives 1200 lines, and each file name accounts for two writers, so
    // 600 each.
    EXPECT_EQ(lines, 4 * PerWriter);
    EXPECT_EQ(perFile["a.bin"], 2 * PerWriter);
    EXPECT_EQ(perFile["b.bin"], 2 * PerWriter);

    // Only a regular file takes the books: not a folder, not a FIFO.
    const std::string fifo = (dir / "fifo").string();
    // The FIFO is made in the test folder and is removed with it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A folder, a FIFO and a path under a folder that does not exist are all refused, and each
    // reason must name the path it was given.
    for (const std::string& target : {dir.string(), fifo, (dir / "missing" / "x.jsonl").string()}) {
        const auto opened = BenchRecord::open(target, "a.bin", firmware);
        EXPECT_FALSE(opened) << target;
        EXPECT_NE(opened.reason().find(target), std::string::npos) << opened.reason();
    }
    std::filesystem::remove_all(dir);
}


// backupFolder(state, home) uses the state value only when it is an absolute path. Otherwise it
// falls back to home/.local/state, and it gives nothing when home is unset or relative.
TEST(BackupTest, FolderFromTheEnvironment) {
    struct Case {
        const char* state;
        const char* home;
        std::optional<std::string> folder;
    };
    const Case cases[] = {
        {"/s", "/h", "/s/padflash/backups"},
        {nullptr, "/h", "/h/.local/state/padflash/backups"},
        {"", "/h", "/h/.local/state/padflash/backups"},
        {"relative", "/h", "/h/.local/state/padflash/backups"},
        {nullptr, nullptr, std::nullopt},
        {nullptr, "h", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto folder = backupFolder(c.state, c.home);
        // Both sides are compared as optional strings, so "no folder" is checked as nullopt rather
        // than as some text.
        EXPECT_EQ(folder ? std::optional(folder->string()) : std::nullopt, c.folder)
            << (c.state ? c.state : "(unset)") << " " << (c.home ? c.home : "(unset)");
    }
}

TEST(BackupTest, NameIsMarkedUtcAndKeepsOnlySafeCharacters) {
    // std::tm counts years from 1900 and months from zero, so tm_mon 11 appears as month 12 in the
    // stamp below.
    std::tm t{};
    t.tm_year = 126;
    t.tm_mon = 11;
    t.tm_mday = 5;
    t.tm_hour = 9;
    t.tm_min = 3;
    t.tm_sec = 7;
    EXPECT_EQ(backupFileName(t, "1.05", "1-1.2"), "padflash-20261205-090307Z-v1.05-port1-1.2.bin");
    // An empty version or port is written as "unknown", so the name never has an empty field.
    EXPECT_EQ(backupFileName(t, "", ""), "padflash-20261205-090307Z-vunknown-portunknown.bin");
    // Slashes and spaces become underscores, and dots stay. "../x" turns into ".._x", which can no
    // longer climb out of the folder because the slash is gone.
    EXPECT_EQ(backupFileName(t, "../x", "a/b c"), "padflash-20261205-090307Z-v.._x-porta_b_c.bin");
    std::tm later = t;
    later.tm_mon = 10; // November sorts before December
    // The names compare as plain strings with the stamp first. The earlier month sorts first even
    // though its version "9.99" and port "9" would sort after "1.00" and "1".
    EXPECT_LT(backupFileName(later, "9.99", "9"), backupFileName(t, "1.00", "1"));
}

// The stamp is on a 24-hour clock, so that the names of one day sort by
// their time: each later moment's name sorts after the one before.
TEST(BackupTest, NamesSortByTheirTimeAcrossTheDay) {
    // The hours run from 0 to 23, with noon and just after it included, so both halves of the day
    // are covered.
    const struct {
        int hour, minute, second;
        const char* stamp;
    } moments[] = {
        {0, 0, 0, "20261205-000000Z"},   {0, 59, 59, "20261205-005959Z"}, {9, 3, 7, "20261205-090307Z"},
        {11, 59, 59, "20261205-115959Z"}, {12, 0, 0, "20261205-120000Z"}, {13, 0, 1, "20261205-130001Z"},
        {21, 30, 0, "20261205-213000Z"},  {23, 59, 59, "20261205-235959Z"},
    };
    // An empty string sorts before any name, so the first comparison always holds. Each later name
    // must sort after the one just before it.
    std::string previous;
    for (const auto& m : moments) {
        SCOPED_TRACE(m.stamp);
        std::tm t{};
        t.tm_year = 126;
        t.tm_mon = 11;
        t.tm_mday = 5;
        t.tm_hour = m.hour;
        t.tm_min = m.minute;
        t.tm_sec = m.second;
        const std::string name = backupFileName(t, "1.05", "1-1");
        EXPECT_EQ(name, "padflash-" + std::string(m.stamp) + "-v1.05-port1-1.bin");
        EXPECT_LT(previous, name);
        previous = name;
    }
}

// The newest 50 stay, other files in the folder are never touched, and a
// second backup in the same second does not overwrite the first.
TEST(BackupTest, SavesWholeImagesAndKeepsTheNewest) {
    const auto folder = std::filesystem::temp_directory_path() / ("padflash-backup-test-" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    // 60 old-style names with four counter digits in the date field, 0000 to 0059, and no Z mark.
    // Each holds three bytes, so it is clearly not an image.
    for (int i = 0; i < 60; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "padflash-2020%04d-000000-v1.00-port1-1.bin", i);
        std::ofstream(folder / name) << "old";
    }
    std::ofstream(folder / "notes.txt") << "mine";
    // The user's own files under names like ours, and a link: not ours to remove.
    std::ofstream(folder / "padflash-00-important.bin") << "mine";
    std::ofstream(folder / "padflash-2019-keep.bin") << "mine";
    // The link is named like an old backup and points at notes.txt. It must survive as a link, and
    // so must its target.
    std::filesystem::create_symlink(folder / "notes.txt", folder / "padflash-20000101-000000-v1.00-port1.bin");

    std::vector<std::uint8_t> flash(FirmwareSize);
    // i*31 cut to a byte gives varying content, so a shifted or dropped byte changes the
    // comparison below.
    for (std::size_t i = 0; i < flash.size(); ++i) flash[i] = static_cast<std::uint8_t>(i * 31);
    const auto first = saveBackup(folder, flash, "1.05", "1-1");
    ASSERT_TRUE(first) << first.reason();
    // Two saves made within the same second must get distinct paths, checked just below.
    const auto second = saveBackup(folder, flash, "1.05", "1-1");
    ASSERT_TRUE(second) << second.reason();
    EXPECT_NE(*first, *second);

    std::ifstream in(*first, std::ios::binary);
    // The saved file is read back whole in binary and must equal the input byte for byte.
    const std::vector<std::uint8_t> back{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_EQ(back, flash);
    std::size_t backups = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        backups += entry.path().filename().string().starts_with("padflash-");
    // The files starting with "padflash-" must be BackupsKept real backups plus the user's two
    // look-alike files and the link, which is 3.
    EXPECT_EQ(backups, BackupsKept + 3);
    EXPECT_TRUE(std::filesystem::exists(*first));
    EXPECT_TRUE(std::filesystem::exists(*second));
    // The lowest counter name is the oldest, so it is the one pruning must remove, while the
    // highest stays.
    EXPECT_FALSE(std::filesystem::exists(folder / "padflash-20200000-000000-v1.00-port1-1.bin")) << "the oldest went";
    EXPECT_TRUE(std::filesystem::exists(folder / "padflash-20200059-000000-v1.00-port1-1.bin"));
    EXPECT_TRUE(std::filesystem::exists(folder / "notes.txt"));
    EXPECT_TRUE(std::filesystem::exists(folder / "padflash-00-important.bin"));
    EXPECT_TRUE(std::filesystem::exists(folder / "padflash-2019-keep.bin"));
    EXPECT_TRUE(std::filesystem::is_symlink(folder / "padflash-20000101-000000-v1.00-port1.bin"));
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    // create_directories made the folder with the default mode, so saveBackup itself must have
    // narrowed it to owner-only access.
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // A folder that cannot be made: the reason, and no file.
    const auto blocked = saveBackup(folder / "notes.txt" / "sub", flash, "1.05", "1-1");
    // notes.txt is a regular file, so no folder can be created beneath it. The failure must say so
    // instead of writing the image somewhere else.
    EXPECT_FALSE(blocked);
    EXPECT_NE(blocked.reason().find("cannot create the backup folder"), std::string::npos) << blocked.reason();
    std::filesystem::remove_all(folder);
}

// A folder of backups for the pruning tests, removed at the end.
struct BackupFolder {
    // The backups live two levels below a root named for this process and the current test.
    // Removing parent_path().parent_path() deletes that whole root, and tests in one run never
    // share it.
    std::filesystem::path path =
        std::filesystem::temp_directory_path() /
        ("padflash-prune-test-" + std::to_string(::getpid()) + "-" +
         ::testing::UnitTest::GetInstance()->current_test_info()->name()) /
        "padflash" / "backups";
    BackupFolder() {
        // The root is cleared before the folders are created, so files left by an earlier run
        // cannot be counted.
        std::filesystem::remove_all(path.parent_path().parent_path());
        std::filesystem::create_directories(path);
    }
    ~BackupFolder() { std::filesystem::remove_all(path.parent_path().parent_path()); }
    // A backup-named file of this user that nobody else may write, written `age` ago.
    std::filesystem::path plant(const std::string& name, std::chrono::hours age,
                                std::filesystem::perms mode = std::filesystem::perms::owner_read |
                                                              std::filesystem::perms::owner_write) const {
        // The mode defaults to owner read and write only, which pruning accepts as the user's own.
        // Tests pass wider modes to plant foreign-looking files.
        const auto file = path / name;
        std::ofstream(file) << "old";
        std::filesystem::permissions(file, mode);
        // Setting the write time back by age lets a test fix the pruning order by write time
        // regardless of what the name's stamp says.
        std::filesystem::last_write_time(file, std::filesystem::file_time_type::clock::now() - age);
        return file;
    }
    std::size_t count() const {
        std::size_t n = 0;
        for (const auto& entry : std::filesystem::directory_iterator(path))
            n += entry.path().filename().string().starts_with("padflash-");
        return n;
    }
};

std::vector<std::uint8_t> someFlash() {
    std::vector<std::uint8_t> flash(FirmwareSize);
    // i*13 gives a pattern that differs from the one in the previous test. Only the saving matters
    // here, not the exact bytes.
    for (std::size_t i = 0; i < flash.size(); ++i) flash[i] = static_cast<std::uint8_t>(i * 13);
    return flash;
}

// Names that sort after now (a clock that ran fast, another time zone, the
// repeated hour of daylight saving) never push out the backup just made:
// the oldest by when it was written goes.
TEST(BackupTest, PlantedFutureNamesNeverEvictTheNewBackup) {
    const BackupFolder folder;
    // i is 0 to 49, and the ages run from 100 h down to 51 h. The i=0 name, without a Z, was
    // written first, and the Z-marked i=1 was written second.
    for (int i = 0; i < 50; ++i) {
        char name[64];
        // Half marked UTC, half in local time as earlier versions named them.
        std::snprintf(name, sizeof name, i % 2 ? "padflash-20991231-2359%02dZ-v1.00-port1.bin"
                                               : "padflash-20991231-2359%02d-v1.00-port1.bin", i);
        // Every planted name sorts after anything stamped now, so sorting by name alone would rank
        // the new backup oldest.
        folder.plant(name, std::chrono::hours(100 - i));
    }
    const auto made = saveBackup(folder.path, someFlash(), "1.05", "1-1");
    ASSERT_TRUE(made) << made.reason();
    EXPECT_TRUE(std::filesystem::exists(*made)) << "the backup just made stays";
    // The new name is marked with Z and carries the version and port it was given.
    EXPECT_TRUE(made->filename().string().find("Z-v1.05-port1-1.bin") != std::string::npos) << *made;
    // 50 planted plus one new, pruned back to BackupsKept. The one removed is the i=0 file, the
    // earliest by write time.
    EXPECT_EQ(folder.count(), BackupsKept);
    EXPECT_FALSE(std::filesystem::exists(folder.path / "padflash-20991231-235900-v1.00-port1.bin"))
        << "the one written first went";
    EXPECT_TRUE(std::filesystem::exists(folder.path / "padflash-20991231-235901Z-v1.00-port1.bin"));
}

// A backup that a failure printed for its write-back stays, and so does
// every younger one, however many runs follow; after 30 days it is pruned
// like any other.
TEST(BackupTest, APrintedBackupAndEveryYoungerOneStay) {
    const BackupFolder folder;
    // 50 Z-marked backups aged 200 h down to 151 h, all older than the printed one at 100 h.
    for (int i = 0; i < 50; ++i) folder.plant("padflash-20200101-0000" + std::to_string(10 + i) + "Z-v1.00-port1.bin",
                                              std::chrono::hours(200 - i));
    const auto printed = folder.plant("padflash-20200102-000000Z-v1.04-port1.bin", std::chrono::hours(100));
    // The printed backup is marked in this process, and that mark exempts it and everything
    // written after it from pruning.
    rememberPrintedBackup(printed);
    const auto younger = folder.plant("padflash-20200102-000001Z-v0.01-port1.bin", std::chrono::hours(99));
    // 60 new saves push the folder far past BackupsKept. Only the 50 older planted files may go,
    // leaving printed, younger and the 60 new.
    for (int run = 0; run < 60; ++run) {
        const auto made = saveBackup(folder.path, someFlash(), "1.05", "1-1");
        ASSERT_TRUE(made) << made.reason();
    }
    EXPECT_TRUE(std::filesystem::exists(printed));
    EXPECT_TRUE(std::filesystem::exists(younger));
    // 62 is the printed and younger backups plus the 60 new ones, which is more than BackupsKept
    // because the printed backup's protection covers every younger file.
    EXPECT_EQ(folder.count(), 62u) << "the 50 older than the printed one went, nothing younger";

    // Both protected files are set back 31 days, past the 30-day limit, so the next save may prune
    // them like any others.
    std::filesystem::last_write_time(printed, std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 31));
    std::filesystem::last_write_time(younger, std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 31));
    const auto made = saveBackup(folder.path, someFlash(), "1.05", "1-1");
    ASSERT_TRUE(made) << made.reason();
    EXPECT_FALSE(std::filesystem::exists(printed)) << "a month on it is an old backup like any other";
    // Once the printed backup ages out, the count falls back to BackupsKept.
    EXPECT_EQ(folder.count(), BackupsKept);
}

// In a folder that was open to others, a file under a backup's name may be
// anyone's: pruning removes only what it can tell is its own (the user's,
// nobody else may write it), whatever its age.
TEST(BackupTest, PruningRemovesOnlyFilesItCanTellAreItsOwn) {
    const BackupFolder folder;
    using std::filesystem::perms;
    std::vector<std::filesystem::path> foreign;
    // Three files that group and others may write, aged 1000 h so that by age alone they would be
    // the first to go. They must all stay.
    for (int i = 0; i < 3; ++i)
        foreign.push_back(folder.plant("padflash-20000101-00000" + std::to_string(i) + "Z-v1.00-port1.bin",
                                       std::chrono::hours(1000), perms::owner_read | perms::owner_write |
                                                                     perms::group_write | perms::others_write));
    // Only root can give a file to another owner. The file is handed to uid and gid 65534, and
    // pruning must not remove it even though root could.
    if (::geteuid() == 0) {
        // Another user's file (nobody's uid), which root could remove.
        const auto other = folder.plant("padflash-20000101-000009Z-v1.00-port1.bin", std::chrono::hours(1000));
        ASSERT_EQ(::chown(other.c_str(), 65534, 65534), 0);
        foreign.push_back(other);
    }
    // 60 files owned by the user, aged 500 h down to 441 h, so the oldest owned one is counter 10.
    for (int i = 0; i < 60; ++i)
        folder.plant("padflash-20200101-0000" + std::to_string(10 + i) + "Z-v1.00-port1.bin", std::chrono::hours(500 - i));
    const auto made = saveBackup(folder.path, someFlash(), "1.05", "1-1");
    ASSERT_TRUE(made) << made.reason();
    for (const auto& file : foreign) EXPECT_TRUE(std::filesystem::exists(file)) << file;
    // BackupsKept counts only files pruning could remove. The foreign files come on top, since
    // none of them is eligible.
    EXPECT_EQ(folder.count(), BackupsKept + foreign.size());
    EXPECT_FALSE(std::filesystem::exists(folder.path / "padflash-20200101-000010Z-v1.00-port1.bin"));
}

// A file of the user's beside the backups, named like one but without a
// backup's time stamp, is never pruned, whatever its length and age.
TEST(BackupTest, NamesLikeABackupsWithoutItsStampStay) {
    const BackupFolder folder;
    // Each name differs from a real backup name in its stamp, in the stamp's shape, or in the
    // separator before the version.
    const std::vector<std::string> theirs = {
        "padflash-original-stock1-v1.bin",          // letters where the stamp's digits are
        "padflash-original-stock1Z-v1.05-port1.bin", // the same, marked UTC
        "padflash-2026120X-090307Z-v1.05-port1.bin", // one letter among the digits
        "padflash-20261205-09030Z-v1.05-port1-1.bin", // a digit short
        "padflash-20261205_090307Z-v1.05-port1.bin", // another separator
        "padflash-20261205-090307Zv1.05-port1-1.bin", // none before the version
        "padflash-firmware-for-the-red-pad-v2.bin",
    };
    // At 5000 h these would be the oldest in the folder if pruning judged age alone.
    for (const auto& name : theirs) folder.plant(name, std::chrono::hours(5000));
    for (int i = 0; i < 60; ++i)
        folder.plant("padflash-20200101-0000" + std::to_string(10 + i) + "Z-v1.00-port1.bin", std::chrono::hours(500 - i));
    const auto made = saveBackup(folder.path, someFlash(), "1.05", "1-1");
    ASSERT_TRUE(made) << made.reason();
    for (const auto& name : theirs) EXPECT_TRUE(std::filesystem::exists(folder.path / name)) << name;
    // The look-alikes do not count toward BackupsKept. They sit beside the kept backups, and only
    // the oldest real backup goes.
    EXPECT_EQ(folder.count(), BackupsKept + theirs.size());
    EXPECT_FALSE(std::filesystem::exists(folder.path / "padflash-20200101-000010Z-v1.00-port1.bin"));
}

// Who may replace a backup before it is written back, judged for any user:
// the user's own two folders strictly, the folders above for others' write.
TEST(BackupTest, FolderThatAnotherUserCouldSwapIsRefused) {
    // Plain numbers stand in for uids. The check under test is given only the user's uid and a
    // callback, so no real account is involved.
    constexpr std::uint32_t Me = 1000, Other = 1001, Root = 0;
    struct Folder {
        std::uint32_t owner;
        std::uint32_t mode;
        bool link = false;
        bool directory = true;
        bool groupShared = false; // its group has a member besides the user
    };
    // The standard for the user's own two folders is owned by the user with mode 0700.
    const auto ok = Folder{Me, 0700};
    struct Case {
        const char* name;
        Folder home, state, backups; // /home/me, /home/me/padflash, /home/me/padflash/backups
        // /home and / share one entry, root-owned and 0755 by default, the usual layout.
        Folder top = {Root, 0755};   // /home and /
        const char* problem;         // nullptr: fit
    };
    // The rows show that a group write bit is refused only when groupShared is set and the sticky
    // bit is clear. A world write bit is refused unless sticky. The user's own two folders are
    // held stricter, so any group or other write bit on backups fails.
    const Case cases[] = {
        {"all the user's", {Me, 0755}, ok, ok, {Root, 0755}, nullptr},
        {"group may write above (a user's own group)", {Me, 0775}, ok, ok, {Root, 0755}, nullptr},
        {"a group with another member may write above",
         {Me, 0770, false, true, true},
         ok,
         ok,
         {Root, 0755},
         "other members of its group may write in /home/me (mode 0770)"},
        {"a shared group may write at the top", {Me, 0755}, ok, ok, {Root, 0775, false, true, true},
         "other members of its group may write in /home (mode 0775)"},
        {"a shared group, sticky", {Me, 01770, false, true, true}, ok, ok, {Root, 0755}, nullptr},
        {"a shared group that may only read", {Me, 0750, false, true, true}, ok, ok, {Root, 0755}, nullptr},
        {"sticky shared folder above", {Root, 01777}, ok, ok, {Root, 0755}, nullptr},
        {"others may write above", {Other, 0777}, ok, ok, {Root, 0755}, "/home/me belongs to another user (1001)"},
        {"anyone may write above, ours", {Me, 0777}, ok, ok, {Root, 0755}, "anyone may write in /home/me (mode 0777)"},
        {"anyone may write at the top", {Me, 0755}, ok, ok, {Root, 0777}, "anyone may write in /home (mode 0777)"},
        {"state folder of another user",
         {Me, 0755},
         {Other, 0700},
         ok,
         {Root, 0755},
         "/home/me/padflash belongs to another user (1001)"},
        {"backups of root",
         {Me, 0755},
         ok,
         {Root, 0700},
         {Root, 0755},
         "/home/me/padflash/backups belongs to another user (0)"},
        {"group may write the backups",
         {Me, 0755},
         ok,
         {Me, 0770},
         {Root, 0755},
         "others may write in /home/me/padflash/backups (mode 0770)"},
        {"backups is a link",
         {Me, 0755},
         ok,
         {Me, 0777, true, false},
         {Root, 0755},
         "/home/me/padflash/backups is a symbolic link"},
        {"state is a file",
         {Me, 0755},
         {Me, 0600, false, false},
         ok,
         {Root, 0755},
         "/home/me/padflash is not a folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> examined;
        // The fake examiner answers from the row's table, records each path it is asked about, and
        // reports ENOENT for anything outside the table.
        const ExaminePath examine = [&](const std::string& path, bool follow,
                                        std::string& why) -> std::optional<platform::PathFacts> {
            examined.push_back(path);
            const Folder* f = path == "/home/me/padflash/backups" ? &c.backups
                              : path == "/home/me/padflash"       ? &c.state
                              : path == "/home/me"                ? &c.home
                              : path == "/home" || path == "/"    ? &c.top
                                                                  : nullptr;
            if (!f) {
                why = "ENOENT (No such file or directory)";
                return std::nullopt;
            }
            // The user's own folders are judged as they are, links included.
            EXPECT_EQ(follow, f == &c.home || f == &c.top) << path;
            // PathFacts gets the link and directory flags, owner, mode and shared-group flag in
            // that order.
            return platform::PathFacts{f->link, f->directory, f->owner, f->mode, f->groupShared};
        };
        // The uid is passed in, so a case can judge folders for a user other than the one running
        // the test.
        const auto problem = backupFolderProblem("/home/me/padflash/backups", Me, examine);
        if (!c.problem) {
            // gtest evaluates the streamed message only when the expectation fails, so *problem is
            // read only when a problem was found.
            EXPECT_FALSE(problem) << *problem;
            // A folder that passes must have had the whole chain up to the root examined, and "/"
            // is reached last.
            EXPECT_EQ(examined.back(), "/") << "every folder above was examined";
        } else {
            ASSERT_TRUE(problem);
            // The whole message is compared. It names the offending path and, depending on the
            // case, the owner's uid, the mode in four octal digits, or what kind of file it is.
            EXPECT_EQ(*problem, c.problem);
        }
    }
    // Every lookup fails here, and the reported problem names /nowhere/padflash together with the
    // reason the callback supplied.
    const auto missing =
        backupFolderProblem("/nowhere/padflash/backups", Me, [](const std::string&, bool, std::string& why) {
            why = "ENOENT (No such file or directory)";
            return std::optional<platform::PathFacts>();
        });
    ASSERT_TRUE(missing);
    EXPECT_EQ(*missing, "cannot examine /nowhere/padflash: ENOENT (No such file or directory)");
}

// The real folder: made the user's alone, and an old one open to others closed.
TEST(BackupTest, PreparedFolderIsTheUsersAlone) {
    // The per-process name keeps runs apart, and the folder is cleared first so no earlier mode
    // carries over.
    const auto base = std::filesystem::temp_directory_path() / ("padflash-prepare-test-" + std::to_string(::getpid()));
    std::filesystem::remove_all(base);
    std::filesystem::create_directories(base / "state" / "padflash");
    // The test's own base is made owner-only, while the state folder is opened to everyone (0777).
    // prepareBackupFolder must create backups and close that state folder.
    std::filesystem::permissions(base, std::filesystem::perms::owner_all);
    std::filesystem::permissions(base / "state" / "padflash", std::filesystem::perms::all);
    const auto backups = base / "state" / "padflash" / "backups";
    const auto problem = prepareBackupFolder(backups);
    // Above the temporary folder all is the system's; the rest is ours.
    EXPECT_FALSE(problem) << *problem;
    // Both the new backups folder and its parent must end at exactly 0700.
    for (const auto& folder : {backups, backups.parent_path()}) {
        struct stat info {};
        ASSERT_EQ(::stat(folder.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u) << folder;
    }
    std::filesystem::remove_all(base);
}

TEST(BackupTest, ShellQuotingSurvivesTheShell) {
    // Each word goes through a real /bin/sh via popen. printf %s writes back the argument the
    // shell passed, which must equal the word exactly: spaces, quotes and $( ) must come through
    // literally.
    for (const std::string word : {"plain/path-1.05.bin", "with space", "it's", "$(rm -rf x)", "a\"b", ""}) {
        SCOPED_TRACE(word);
        const std::string command = "printf %s " + shellQuoted(word);
        FILE* pipe = ::popen(command.c_str(), "r");
        ASSERT_TRUE(pipe);
        std::string out;
        char buffer[256];
        // The loop reads until fread returns 0, collecting all of the shell's output even if it
        // comes in pieces.
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
        ::pclose(pipe);
        EXPECT_EQ(out, word);
    }
    // A word made only of path-safe characters stays unquoted, so printed commands remain easy to
    // read.
    EXPECT_EQ(shellQuoted("/usr/bin/padflash-cli"), "/usr/bin/padflash-cli");
}

std::string captured(std::FILE* file) {
    // The file was open for writing, so it is rewound and read from the start, returning
    // everything written so far.
    std::rewind(file);
    std::string text;
    for (int c; (c = std::fgetc(file)) != EOF;) text += static_cast<char>(c);
    return text;
}

TEST(OutputTest, PlainLinesOnAPipeAndObjectsWithJson) {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    {
        // Plain output on a pipe. The inner block ends plain's life before the files are read, so
        // anything it holds back is written by then.
        Output plain(OutputMode{false, false, false}, out, err);
        plain.step(Step::Write);
        // 256 progress calls give only four lines, one for each quarter: pages 64, 128, 192 and
        // 256.
        for (std::size_t page = 1; page <= 256; ++page) plain.progress(Step::Write, page, 256);
        // The failure goes to the error stream with the program's prefix, the step, the page and
        // the reason.
        plain.failure(Failure{Step::Write, "x", 17});
    }
    EXPECT_EQ(captured(out),
              "write ...\nwrite 64/256 (25%)\nwrite 128/256 (50%)\nwrite 192/256 (75%)\nwrite 256/256 (100%)\n");
    EXPECT_EQ(captured(err), "padflash-cli: write failed at page 17: x\n");

    std::FILE* jsonOut = std::tmpfile();
    Output json(OutputMode{true, false, false}, jsonOut, err);
    json.progress(Step::Verify, 3, 256);
    json.result("ignored", JsonLine("result").add("file", std::string("a\"b\\c\nd\x01")).add("ok", false));
    json.finish(0);
    // The second finish must add nothing, so the stream holds exactly one result.
    json.finish(1); // once only
    const std::string text = captured(jsonOut);
    // The first object carries the schema, whatever its event.
    EXPECT_TRUE(
        text.starts_with("{\"event\":\"progress\",\"schema\":1,\"step\":\"verify\",\"page\":3,\"pages\":256,\"t\":"))
        << text;
    // The command's result fields end up in the one result, whose "ok" is the exit status's.
    EXPECT_NE(
        text.find("\n{\"event\":\"result\",\"ok\":true,\"exit_code\":0,\"file\":\"a\\\"b\\\\c\\nd\\u0001\",\"t\":"),
        std::string::npos)
        << text;
    // Two newlines mean two lines: the progress object and the one result.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
    for (std::FILE* f : {out, err, jsonOut}) std::fclose(f);
}

std::vector<std::string> capturedLines(std::FILE* file) {
    std::vector<std::string> lines;
    std::istringstream in(captured(file));
    // Splits the captured text at newlines, without the newline characters, so each JSON object is
    // checked on its own.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A run as the commands make it, success and failure: the stream has the
// documented shape, step names are identifiers with the sentence beside them,
// and a failure's result repeats its first error.
TEST(OutputTest, JsonStreamHasTheDocumentedShape) {
    // The same run is played twice, once ending in success and once in failure, so both result
    // shapes are checked against the documented stream.
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "failure" : "success");
        std::FILE* out = std::tmpfile();
        std::FILE* err = std::tmpfile();
        Output json(OutputMode{true, false, false}, out, err);
        // start emits the stream's first line, so the enter_isp step that follows is the second
        // line.
        json.start("flash");
        json.step(Step::EnterIsp);
        json.step(Step::Erase);
        json.step(Step::Write);
        json.progress(Step::Write, 1, 256);
        if (fails) {
            json.failure(Failure{Step::Write, "EPIPE", 17});
            // A second failure after the first. The result must still repeat the first one (write,
            // page 17), while this one appears as its own line just before the result.
            json.failure(Failure{Step::ExitIsp, "x"});
            json.result(
                "", JsonLine("result").add("node", "/dev/hidraw1").add("old_version", "1.05").addNull("new_version"));
        } else {
            json.step(Step::ExitIsp);
            json.result("flashed", JsonLine("result")
                                       .add("ok", true)
                                       .add("node", "/dev/hidraw1")
                                       .add("old_version", "1.05")
                                       .add("new_version", "1.06")
                                       .add("seconds", 2.5));
        }
        json.finish(fails ? 1 : 0);
        const auto lines = capturedLines(out);
        std::string problems;
        // All problems found in the stream are joined into one text, so a failure lists every
        // deviation at once.
        for (const auto& p : cli_test::jsonStreamProblems(lines)) problems += p + "\n";
        EXPECT_EQ(problems, "");
        ASSERT_GE(lines.size(), 3u);
        // Each step object carries its identifier with the readable sentence beside it.
        EXPECT_NE(lines[1].find("\"step\":\"enter_isp\",\"text\":\"enter ISP mode\""), std::string::npos) << lines[1];
        const QJsonObject result = cli_test::lastJsonObject(lines);
        EXPECT_EQ(result["ok"].toBool(), !fails);
        EXPECT_EQ(result["old_version"].toString(), "1.05");
        if (fails) {
            EXPECT_EQ(result["operation"].toString(), "write");
            EXPECT_EQ(result["page"].toInt(), 17);
            EXPECT_TRUE(result["new_version"].isNull());
            // The line just before the result is the second failure's own object, naming exit_isp
            // as its operation.
            EXPECT_NE(lines[lines.size() - 2].find("\"operation\":\"exit_isp\""), std::string::npos)
                << lines[lines.size() - 2];
        } else {
            EXPECT_EQ(result["new_version"].toString(), "1.06");
        }
        std::fclose(out);
        std::fclose(err);
    }
}

// A file name need not be UTF-8; the JSON stream always is: bytes that are
// no character become U+FFFD, characters stay as they are.
TEST(OutputTest, JsonStringsAreUtf8WhateverTheBytes) {
    struct Case {
        std::string text;
        std::string quoted;
    };
    const Case cases[] = {
        {"pad.bin", "\"pad.bin\""},
        {"Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac \xf0\x9f\x8e\xae", "\"Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac \xf0\x9f\x8e\xae\""},
        {"a\xff.bin", "\"a\\ufffd.bin\""},                     // a byte that starts nothing
        {"\x80x", "\"\\ufffdx\""},                               // a stray continuation
        {"\xc3", "\"\\ufffd\""},                                 // cut at the end
        {"\xe2\x82x", "\"\\ufffd\\ufffdx\""},                    // cut inside
        {"\xc0\xaf", "\"\\ufffd\\ufffd\""},                      // overlong
        {"\xe0\x80\xaf", "\"\\ufffd\\ufffd\\ufffd\""},           // overlong in three bytes
        {"\xe0\x9f\xbf", "\"\\ufffd\\ufffd\\ufffd\""},           // the highest of them
        {"\xe0\xa0\x80", "\"\xe0\xa0\x80\""},                       // U+0800, the first in three bytes
        {"\xf0\x8f\xbf\xbf", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""}, // overlong in four bytes
        {"\xf0\x90\x80\x80", "\"\xf0\x90\x80\x80\""},               // U+10000, the first in four bytes
        {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},           // a surrogate
        {"\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""}, // above U+10FFFF
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.quoted);
        // jsonQuoted is compared byte for byte, quotes included.
        EXPECT_EQ(jsonQuoted(c.text), c.quoted);
        // The same text inside a whole line must also parse with Qt's parser and keep a non-empty
        // value, so the quoting works in context, not only alone.
        const std::string line = JsonLine("info").add("file", c.text).text();
        QJsonParseError error{};
        const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(line), &error);
        EXPECT_EQ(error.error, QJsonParseError::NoError) << line;
        EXPECT_FALSE(document.object()["file"].toString().isEmpty());
    }
}

TEST(OutputTest, CursorEscapesOnlyOnTerminalsThatTakeThem) {
    struct Case {
        bool out, err;
        const char* term;
        bool inPlace;
    };
    // Lines are redrawn in place only when both streams are terminals and TERM is not "dumb". An
    // unset TERM still counts as capable.
    const Case cases[] = {
        {true, true, "xterm-256color", true}, {true, true, nullptr, true}, {true, true, "dumb", false},
        {true, false, "xterm", false},        {false, true, "xterm", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.out ? "out " : "") + (c.err ? "err " : "") + (c.term ? c.term : "(no TERM)"));
        EXPECT_EQ(drawsInPlace(c.out, c.err, c.term), c.inPlace);
    }
    // Times round up to whole seconds, so 0.2 shows as "1 s" rather than "0 s". At a minute or
    // more the minutes are split out: 200 s is 3 min 20 s.
    EXPECT_EQ(timeLeftText(0.2), "1 s");
    EXPECT_EQ(timeLeftText(59), "59 s");
    EXPECT_EQ(timeLeftText(200), "3 min 20 s");
}

// --verbose: a plain log, no line drawn in place even on a terminal, with
// each step's time and the details the commands give.
TEST(OutputTest, VerboseIsAPlainLogWithEachStepsTime) {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    {
        // terminal is set, yet verbose must still produce a plain log with no escape sequences.
        Output verbose(OutputMode{.terminal = true, .verbose = true}, out, err);
        verbose.detail("pad: /dev/hidraw3 at USB port 1-1, application mode, firmware 1.05");
        verbose.step(Step::Erase);
        verbose.step(Step::Write);
        verbose.progress(Step::Write, 256, 256);
        verbose.failure(Failure{Step::Verify, "EPIPE", 3});
    }
    const std::string text = captured(out);
    // No ESC byte anywhere means no cursor movement or line erasing was written.
    EXPECT_EQ(text.find('\033'), std::string::npos) << text;
    EXPECT_NE(text.find("pad: /dev/hidraw3 at USB port 1-1"), std::string::npos) << text;
    // A step's time line follows directly after its own lines: erase's appears before write
    // starts, and write's follows its last progress line.
    EXPECT_NE(text.find("erase ...\nerase took "), std::string::npos) << text;
    EXPECT_NE(text.find("write 256/256 (100%)\nwrite took "), std::string::npos) << text;
    // The failure's text on the error stream matches plain mode. Verbose changes only the standard
    // output.
    EXPECT_EQ(captured(err), "padflash-cli: verify failed at page 3: EPIPE\n");

    // Without --verbose the details stay out.
    std::FILE* plainOut = std::tmpfile();
    {
        // Default OutputMode is not verbose, so detail is dropped while steps are still printed.
        Output plain(OutputMode{}, plainOut, err);
        plain.detail("pad: /dev/hidraw3");
        plain.step(Step::Erase);
        plain.step(Step::Write);
    }
    EXPECT_EQ(captured(plainOut), "erase ...\nwrite ...\n");
    for (std::FILE* f : {out, err, plainOut}) std::fclose(f);
}

// Every identifier the stream can carry is in the documentation's table,
// with the same sentence, and the table names nothing the program lacks.
TEST(StepsTest, TheTableIsTheDocumentedOne) {
    // The identifiers come from the documentation file named by PADFLASH_JSON_EVENTS_DOC. An empty
    // set would mean the file was not read, so the test stops there.
    const auto& documented = cli_test::documentedIdentifiers();
    ASSERT_FALSE(documented.empty()) << PADFLASH_JSON_EVENTS_DOC;
    std::set<std::string> ids;
    for (const StepRow& row : stepTable()) {
        SCOPED_TRACE(row.id);
        // insert reports false for an identifier it already holds, which flags duplicates in the
        // table.
        EXPECT_TRUE(ids.insert(row.id).second) << "given twice";
        // stepRow must return this very row, by address, so looking a step up and walking the
        // table agree.
        EXPECT_EQ(&stepRow(row.step), &row) << "the table follows the enum";
        const std::string id = row.id;
        // Identifiers are limited to lowercase ASCII letters and underscores, as the JSON stream
        // names them.
        EXPECT_TRUE(std::all_of(id.begin(), id.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; }));
        const auto doc = documented.find(id);
        ASSERT_NE(doc, documented.end()) << "not in docs/json-events.md";
        EXPECT_EQ(doc->second.text, row.text);
    }
    // The reverse direction: every documented identifier must be one the table can produce.
    for (const auto& [id, doc] : documented) EXPECT_TRUE(ids.contains(id)) << id << " is documented but never told";
    // The operations that only an error names come after the steps.
    EXPECT_TRUE(documented.at("version").errorOnly);
    EXPECT_FALSE(documented.at("write").errorOnly);
}

// One formatter for every failure: the step as the library names it, the
// page, the reason or what says more, and the advice.
TEST(StepsTest, FailureTexts) {
    const struct {
        Failure failure;
        const char* text;
        const char* summary;
    } cases[] = {
        {{Step::Write, "EPIPE", 17, "flash it again"},
         "write failed at page 17: EPIPE; flash it again",
         "write at page 17"},
        {{Step::ExitIsp, "ENODEV"}, "exit failed: ENODEV", "exit"},
        {{Step::FindIsp, "no ISP-mode device found"}, "lookup failed: no ISP-mode device found", "lookup"},
        {{Step::WaitReturn, "the pad did not come back"},
         "wait for the pad failed: the pad did not come back",
         "wait for the pad"},
        {{.step = Step::Verify,
          .reason = "the flash differs at 0x1234",
          .page = 18,
          .advice = "flash it again",
          .lead = "the write finished and verifying failed: ",
          .detail = "the flash differs at 0x1234 (file 00, pad FF)"},
         "the write finished and verifying failed: verify failed at page 18: the flash differs at 0x1234 (file 00, "
         "pad FF); flash it again",
         "verify at page 18"},
        {{.step = Step::Version,
          .reason = "the pad runs 1.06 already",
          .sentence = "flash refused: the pad runs 1.06 already"},
         "flash refused: the pad runs 1.06 already",
         "the pad runs 1.06 already"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failureText(c.failure), c.text);
        EXPECT_EQ(failureSummary(c.failure), c.summary);
    }
    // Library operations map onto the steps, so a failure from the library is labelled like any
    // other step.
    EXPECT_EQ(stepOf(isp::IspOperation::Exit), Step::ExitIsp);
    EXPECT_EQ(stepOf(isp::IspOperation::Lookup), Step::FindIsp);
}

TEST(AdviceTest, FilesThatDoNotLookLikeFirmware) {
    // A fake loaded image: the given first byte and the version bytes at their offsets, zero
    // elsewhere.
    const auto image = [](std::uint8_t major, std::uint8_t minor) {
        std::array<std::uint8_t, FirmwareSize> bytes{};
        bytes[0] = 0x02; // a jump, as machine code starts
        bytes[VersionMajorOffset] = major;
        bytes[VersionMinorOffset] = minor;
        return bytes;
    };
    const auto bytes = [](const std::string& text) { return std::vector<std::uint8_t>(text.begin(), text.end()); };
    const struct {
        const char* name;
        std::vector<std::uint8_t> file;
        std::array<std::uint8_t, FirmwareSize> loaded;
        // Compared with starts_with, so the doubt may go on after this fragment.
        const char* doubt; // nullptr: looks right
    } cases[] = {
        {"version 1.06", {0x02, 0x00, 0x10}, image(1, 0x06), nullptr},
        {"version 9.99", {0x02, 0x00}, image(9, 0x99), nullptr},
        {"version 0.00 (a short file)", {0x02}, image(0, 0), nullptr},
        {"empty", {}, image(0, 0), "it is empty"},
        {"major 10", {0x02}, image(10, 0x06), "its version would be A.06"},
        {"minor 9A", {0x02}, image(1, 0x9A), "its version would be 1.9A"},
        {"erased", {0xFF, 0xFF}, image(0xFF, 0xFF), "its version would be FF.FF"},
        {"Intel HEX", bytes(":10000000021000E4F5A0\r\n"), image(1, 6), "it is an Intel HEX file"},
        {"Intel HEX with BOM", bytes("\xEF\xBB\xBF:020000040000FA\n"), image(1, 6), "it is an Intel HEX file"},
        {"S-record", bytes("S00F000068656C6C6F\n"), image(1, 6), "it is a Motorola S-record file"},
        {"text", bytes("firmware 1.06\n"), image(1, 6), "it is a text file"},
        {"UTF-8 text", bytes("Firmware f\xC3\xBCr das Pad \xE2\x80\x93 1.06\n"), image(1, 6), "it is a text file"},
        {"Latin-1 bytes are no text", bytes("caf\xE9 \x02"), image(1, 6), nullptr},
        {"colon then text", bytes(":-) not hex\n"), image(1, 6), "it is a text file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both the file's own bytes and the image loaded from it are judged. Length and text shape
        // come from the file, the version from the image.
        const auto doubt = firmwareDoubt(c.file, c.loaded);
        if (!c.doubt) {
            EXPECT_FALSE(doubt) << *doubt;
        } else {
            ASSERT_TRUE(doubt);
            EXPECT_TRUE(doubt->starts_with(c.doubt)) << *doubt;
        }
    }
}

TEST(AdviceTest, UdevAdviceNamesWhatIsThere) {
    const std::filesystem::path installed = "/usr/lib/udev/rules.d/60-padflash.rules";
    const std::filesystem::path source = "/src/padflash/dist/60-padflash.rules";
    // With installed rules the advice names their path and suggests no copy, whatever source is
    // known.
    const std::string packaged = udevAdvice(installed, std::nullopt);
    EXPECT_TRUE(packaged.starts_with("the udev rules are installed (/usr/lib/udev/rules.d/60-padflash.rules)"))
        << packaged;
    EXPECT_EQ(packaged.find("cp "), std::string::npos) << packaged;
    EXPECT_EQ(udevAdvice(installed, source), packaged) << "installed rules come first";
    // With only a source file, the advice is a full command line: copy the rules, reload and
    // trigger.
    EXPECT_EQ(udevAdvice(std::nullopt, source),
              "install the udev rules: sudo cp /src/padflash/dist/60-padflash.rules /etc/udev/rules.d/ && "
              "sudo udevadm control --reload && sudo udevadm trigger");
    // With neither, the advice names the rules file only and offers no command to copy it.
    const std::string neither = udevAdvice(std::nullopt, std::nullopt);
    EXPECT_TRUE(neither.starts_with("install the udev rules 60-padflash.rules")) << neither;
    EXPECT_EQ(neither.find("cp "), std::string::npos) << neither;
}

// A program run from its build names the rules the build copied beside it;
// one started by name (through PATH) or from a folder without them names none.
TEST(AdviceTest, UdevAdviceLooksBesideTheProgram) {
    // Installed rules would take precedence in the advice and hide the temporary copy, so on such
    // a machine the test is skipped.
    for (const char* folder :
         {"/usr/lib/udev/rules.d", "/lib/udev/rules.d", "/usr/local/lib/udev/rules.d", "/etc/udev/rules.d"})
        if (std::filesystem::exists(std::filesystem::path(folder) / "60-padflash.rules"))
            GTEST_SKIP() << "this machine has the rules installed, which the advice names first";
    std::string dir = testing::TempDir() + "padflash-advice-XXXXXX";
    // mkdtemp replaces the X's in place, so dir holds the real folder name afterwards.
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    std::ofstream(dir + "/60-padflash.rules") << "# rules\n";
    const struct {
        std::string program;
        bool named;
    } cases[] = {{dir + "/padflash-cli", true}, {"padflash-cli", false}, {dir + "/elsewhere/padflash-cli", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        noteProgramPath(c.program);
        // With no arguments, udevAdvice looks beside the program path noted just before.
        const std::string advice = udevAdvice();
        if (c.named) {
            EXPECT_EQ(advice, "install the udev rules: sudo cp " + dir +
                                  "/60-padflash.rules /etc/udev/rules.d/ && sudo udevadm control --reload && "
                                  "sudo udevadm trigger");
        } else {
            EXPECT_TRUE(advice.starts_with("install the udev rules 60-padflash.rules")) << advice;
        }
    }
    // The bare name is noted again so that later tests do not look in the folder removed next.
    noteProgramPath("padflash-cli");
    std::filesystem::remove_all(dir);
}

} // namespace
