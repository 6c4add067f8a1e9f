// padflash-cli end to end, how a run ends as the user sees it: the exit code
// and the tally of a gang run stopped by Ctrl-C or with pads already on the
// file's version, and progress drawn in place only where both outputs are
// terminals. Each test in a fresh padsim (see CMakeLists.txt).

#include <QJsonDocument>
#include <QJsonObject>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "cli_process.h"
#include "json_shape.h"
#include "padsim_test_support.h"

namespace {

using namespace cli_test;
using namespace padsim_test;

bool contains(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

std::string firmwareOf(const std::string& version) {
    const std::string path = testDir() + "/v" + version + ".bin";
    const std::string command =
        std::string(PADFLASH_DEMO_FIRMWARE_PATH) + " '" + path + "' --version " + version + " --scrambled-blocks 0";
    EXPECT_EQ(std::system(command.c_str()), 0);
    return path;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
}

std::vector<QJsonObject> events(const CliResult& result, const char* event) {
    std::vector<QJsonObject> found;
    for (const auto& line : result.lines()) {
        const QJsonObject object = QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
        if (object["event"].toString() == QLatin1String(event)) found.push_back(object);
    }
    return found;
}

// ---- a gang run's end ---------------------------------------------------------

// One Ctrl-C during the writes of --all: each pad finishes its write and is
// let go, none counts as flashed, and the command exits as interrupted.
TEST(CliGangEnds, CtrlCDuringTheWritesExits130) {
    const std::string file = firmwareOf("1.06");
    CliProcess cli({"flash", file, "--all", "--json"});
    ASSERT_TRUE(cli.started());
    ASSERT_TRUE(cli.waitForLine("\"step\":\"write\",\"page\":100,"));
    cli.signal(SIGINT);
    const CliResult result = cli.finish();
    EXPECT_EQ(result.exitCode, 130) << result.err << result.out;
    EXPECT_EQ(joined(jsonStreamProblems(result.lines())), "") << result.out;
    const auto pads = events(result, "pad_result");
    EXPECT_EQ(pads.size(), 2u) << result.out;
    for (const auto& pad : pads) EXPECT_FALSE(pad["ok"].toBool()) << pad["port"].toString().toStdString();
    const QJsonObject last = lastJsonObject(result.lines());
    EXPECT_EQ(last["exit_code"].toInt(), 130) << result.out;
    EXPECT_EQ(last["flashed"].toInt(), 0) << result.out;
    EXPECT_EQ(countContaining(logLines(), "SET_FEATURE 02a9"), 2u) << "both pads were let go";
}

// --all --loop with one pad on the file's version already: it is told and
// counted as such, not as flashed, and the run succeeds.
TEST(CliGangEnds, PadOnTheFilesVersionIsCountedApart) {
    const std::string file = firmwareOf("1.06");
    const CliResult first = runCli({"flash", file, "--port", "1-1.2"});
    ASSERT_EQ(first.exitCode, 0) << first.err;
    CliProcess cli({"flash", file, "--all", "--loop", "--json"});
    ASSERT_TRUE(cli.started());
    ASSERT_TRUE(cli.waitForLine("\"event\":\"pad_result\""));
    ASSERT_TRUE(cli.waitForLine("\"event\":\"pad_result\""));
    cli.signal(SIGINT);
    const CliResult result = cli.finish();
    EXPECT_EQ(result.exitCode, 0) << result.err << result.out;
    EXPECT_EQ(joined(jsonStreamProblems(result.lines())), "") << result.out;
    std::map<std::string, QJsonObject> byPort;
    for (const auto& pad : events(result, "pad_result")) byPort[pad["port"].toString().toStdString()] = pad;
    ASSERT_EQ(byPort.size(), 2u) << result.out;
    EXPECT_TRUE(byPort["1-1.1"]["ok"].toBool());
    EXPECT_FALSE(byPort["1-1.1"]["already"].toBool());
    EXPECT_EQ(byPort["1-1.1"]["new_version"].toString(), "1.06");
    EXPECT_TRUE(byPort["1-1.2"]["ok"].toBool());
    EXPECT_TRUE(byPort["1-1.2"]["already"].toBool());
    const QJsonObject last = lastJsonObject(result.lines());
    EXPECT_EQ(last["pads"].toInt(), 2) << result.out;
    EXPECT_EQ(last["flashed"].toInt(), 1) << result.out;
    EXPECT_EQ(last["already"].toInt(), 1) << result.out;
    EXPECT_EQ(last["failed"].toInt(), 0) << result.out;
}

// ---- drawing in place -----------------------------------------------------------

// A pseudo-terminal: the command's side, and ours to read.
struct Pty {
    int ours = -1;
    int theirs = -1;
    Pty() {
        ours = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (ours < 0 || ::grantpt(ours) != 0 || ::unlockpt(ours) != 0) return;
        theirs = ::open(::ptsname(ours), O_RDWR | O_NOCTTY | O_CLOEXEC);
    }
    ~Pty() {
        if (ours >= 0) ::close(ours);
        if (theirs >= 0) ::close(theirs);
    }
};

// Runs padflash-cli with standard output and error each on a terminal of
// its own or on a file; what each received.
struct Outputs {
    int code = -1;
    std::string out, err;
};
Outputs runOn(bool outTerminal, bool errTerminal, const std::vector<std::string>& args) {
    Outputs got;
    Pty outPty, errPty;
    const std::string outFile = testDir() + "/out.txt", errFile = testDir() + "/err.txt";
    const int outFd = outTerminal ? outPty.theirs : ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int errFd = errTerminal ? errPty.theirs : ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(outFd, 0);
    EXPECT_GE(errFd, 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outFd, 1);
    posix_spawn_file_actions_adddup2(&actions, errFd, 2);
    std::vector<std::string> words{PADFLASH_CLI_PATH};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment{"TERM=xterm"};
    for (char** e = environ; *e; ++e)
        if (!std::string(*e).starts_with("TERM=")) environment.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    EXPECT_EQ(::posix_spawn(&pid, PADFLASH_CLI_PATH, &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    if (!outTerminal) ::close(outFd);
    if (!errTerminal) ::close(errFd);
    // Read the terminals as the command writes, until it has ended; bounded.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    const auto drain = [](int fd, std::string& into, int waitMs) {
        pollfd polled{fd, POLLIN, 0};
        while (::poll(&polled, 1, waitMs) > 0 && (polled.revents & POLLIN)) {
            char buffer[4096];
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) break;
            into.append(buffer, static_cast<std::size_t>(n));
            waitMs = 0;
        }
    };
    int status = 0;
    for (;;) {
        if (outTerminal) drain(outPty.ours, got.out, 20);
        if (errTerminal) drain(errPty.ours, got.err, 20);
        const pid_t reaped = ::waitpid(pid, &status, WNOHANG);
        if (reaped == pid) break;
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            ADD_FAILURE() << "padflash-cli did not end";
            break;
        }
        if (!outTerminal && !errTerminal) ::usleep(20000);
    }
    if (outTerminal) drain(outPty.ours, got.out, 0);
    if (errTerminal) drain(errPty.ours, got.err, 0);
    if (!outTerminal) got.out = readText(outFile);
    if (!errTerminal) got.err = readText(errFile);
    got.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return got;
}

// Progress is redrawn in place only where standard output and standard
// error are both terminals; with either one a file, every line is plain.
TEST(CliTerminal, DrawsInPlaceOnlyWhenBothOutputsAreTerminals) {
    const struct {
        bool out, err, inPlace;
    } cases[] = {{true, true, true}, {true, false, false}, {false, true, false}, {false, false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("out ") + (c.out ? "terminal" : "file") + ", err " + (c.err ? "terminal" : "file"));
        const Outputs got = runOn(c.out, c.err, {"dump", testDir() + "/dump.bin"});
        EXPECT_EQ(got.code, 0) << got.out << got.err;
        EXPECT_TRUE(contains(got.out, "dumped 65536 bytes to ")) << got.out;
        EXPECT_EQ(contains(got.out, "\033["), c.inPlace) << got.out;
        EXPECT_FALSE(contains(got.err, "\033[")) << got.err;
    }
}

} // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // The run lock, the temporary image file and the backups of this test stay in its folder.
    setenv("XDG_RUNTIME_DIR", padsim_test::testDir().c_str(), 1);
    setenv("Temp", padsim_test::testDir().c_str(), 1);
    setenv("XDG_STATE_HOME", padsim_test::testDir().c_str(), 1);
    return RUN_ALL_TESTS();
}
