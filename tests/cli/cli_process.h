#pragma once
// Runs the real padflash-cli as a child with its standard output and error
// on pipes: either to the end, or line by line while it runs (to answer what
// it prints, e.g. with a signal).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace cli_test {

struct CliResult {
    int exitCode = -1;
    std::string out;
    std::string err;
    std::vector<std::string> lines() const {
        std::vector<std::string> result;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);) result.push_back(line);
        return result;
    }
};

class CliProcess {
public:
    // `program`: what to start instead of padflash-cli (a shell, to run a
    // command line as the program printed it).
    explicit CliProcess(const std::vector<std::string>& args, std::string program = PADFLASH_CLI_PATH) {
        int outPipe[2], errPipe[2];
        if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
        posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
        std::vector<char*> argv;
        argv.push_back(program.data());
        std::vector<std::string> copies(args);
        for (auto& arg : copies) argv.push_back(arg.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(outPipe[1]);
        ::close(errPipe[1]);
        out_ = outPipe[0];
        err_ = errPipe[0];
    }
    ~CliProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) ::close(out_);
        if (err_ >= 0) ::close(err_);
    }
    CliProcess(const CliProcess&) = delete;
    CliProcess& operator=(const CliProcess&) = delete;

    bool started() const { return pid_ > 0; }
    void signal(int number) {
        if (pid_ > 0) ::kill(pid_, number);
    }

    // Reads standard output until a whole line containing `needle` came (true)
    // or the output ended or the time ran out (false): a bounded wait.
    bool waitForLine(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            for (std::size_t start = scanned_, nl; (nl = result_.out.find('\n', start)) != std::string::npos;
                 start = nl + 1) {
                scanned_ = nl + 1;
                if (result_.out.substr(start, nl - start).find(needle) != std::string::npos) return true;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !pump(static_cast<int>(left.count()))) return false;
        }
    }

    // Reads both pipes to their end and reaps the child.
    CliResult finish() {
        while (pump(-1)) {}
        int status = 0;
        pid_t reaped = -1;
        // A signal to this process (a child's end) must not cut the wait short.
        while (pid_ > 0 && (reaped = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {}
        if (pid_ > 0 && reaped == pid_)
            result_.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        pid_ = -1;
        return result_;
    }

private:
    // One poll of both pipes; false once both have ended (or on timeout).
    bool pump(int timeoutMs) {
        pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
        if (out_ < 0 && err_ < 0) return false;
        int ready;
        while ((ready = ::poll(fds, 2, timeoutMs)) < 0 && errno == EINTR) {}
        if (ready <= 0) return false;
        bool any = false;
        for (int i = 0; i < 2; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char buffer[4096];
            ssize_t n;
            while ((n = ::read(fds[i].fd, buffer, sizeof buffer)) < 0 && errno == EINTR) {}
            if (n > 0) {
                (i == 0 ? result_.out : result_.err).append(buffer, static_cast<std::size_t>(n));
                any = true;
            } else {
                ::close(fds[i].fd);
                (i == 0 ? out_ : err_) = -1;
            }
        }
        return any || out_ >= 0 || err_ >= 0;
    }

    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    std::size_t scanned_ = 0;
    CliResult result_;
};

inline CliResult runCli(const std::vector<std::string>& args) {
    CliProcess process(args);
    return process.finish();
}

} // namespace cli_test
