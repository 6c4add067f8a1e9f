// padsim: runs a command inside an emulated Linux device tree that holds a
// USB gamepad with an ISP loader, and serves the pad's device nodes while the
// command runs. Exits with the command's exit code.

#include <csignal>
#include <cstdio>
#include <fstream>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <glib-unix.h>
#include <glib.h>
#include <umockdev.h>

#include "isp_loader.h"
#include "machine.h"
#include "options.h"
#include "padflash_version.h"
#include "request_log.h"

namespace {

constexpr const char* ReexecMarker = "PADSIM_UNDER_WRAPPER";

bool preloaded() {
    const char* preload = std::getenv("LD_PRELOAD");
    return preload && std::strstr(preload, "libumockdev-preload");
}

// umockdev serves ioctls only to processes under its preload library, and
// the emulating process has to be one too; so padsim starts itself again
// under umockdev-wrapper, once.
[[noreturn]] void reexecUnderWrapper(int argc, char** argv) {
    if (std::getenv(ReexecMarker)) {
        std::fprintf(stderr, "padsim: umockdev-wrapper did not preload libumockdev-preload\n");
        std::exit(1);
    }
    setenv(ReexecMarker, "1", 1);
    std::vector<char*> args;
    std::string wrapper = "umockdev-wrapper";
    // Our own file, not /proc/self/exe: that names the wrapper once it runs.
    char* resolved = realpath("/proc/self/exe", nullptr);
    if (!resolved) {
        std::fprintf(stderr, "padsim: cannot find its own executable: %s\n", std::strerror(errno));
        std::exit(1);
    }
    std::string self = resolved;
    std::free(resolved);
    args.push_back(wrapper.data());
    args.push_back(self.data());
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execvp(args[0], args.data());
    std::fprintf(stderr, "padsim: cannot start umockdev-wrapper: %s\n", std::strerror(errno));
    std::exit(1);
}

// The command runs with padsim's lock on umockdev's uevent sockets
// (preload/monitor_lock.c) ahead of umockdev's preload library, which it
// serialises; the library lies beside padsim.
bool preloadMonitorLock() {
    char* resolved = realpath("/proc/self/exe", nullptr);
    if (!resolved) {
        std::fprintf(stderr, "padsim: cannot find its own executable: %s\n", std::strerror(errno));
        return false;
    }
    std::string library = resolved;
    std::free(resolved);
    library = library.substr(0, library.rfind('/') + 1) + "libpadsim_monitor_lock.so";
    if (::access(library.c_str(), R_OK) != 0) {
        std::fprintf(stderr, "padsim: cannot read %s: %s\n", library.c_str(), std::strerror(errno));
        return false;
    }
    const char* preload = std::getenv("LD_PRELOAD");
    setenv("LD_PRELOAD", (library + ":" + (preload ? preload : "")).c_str(), 1);
    return true;
}

struct Run {
    GMainLoop* loop = nullptr;
    GPid child = 0;
    int exitCode = 1;
};

void killChildWithParent(gpointer) {
    // The command must not outlive the devices it runs on.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
}

// What a signal to padsim acts on: the pads whose ports the control file
// lists, one per line, or every pad when it is missing or empty.
struct SignalTarget {
    padsim::Machine* machine;
    const padsim::Options* options;

    std::vector<std::string> ports() const {
        std::vector<std::string> listed;
        if (options->controlPath.empty()) return listed;
        std::ifstream in(options->controlPath);
        for (std::string port; in >> port;) listed.push_back(port);
        return listed;
    }

    // Runs a pad action (swap, re-plug) on each listed port, or on every pad.
    void apply(void (padsim::Machine::*action)(const std::string&)) const {
        const auto listed = ports();
        if (listed.empty()) (machine->*action)({});
        for (const auto& port : listed) (machine->*action)(port);
    }
};

gboolean forwardSignal(gpointer data, int signal) {
    auto* run = static_cast<Run*>(data);
    if (run->child > 0) kill(run->child, signal);
    return G_SOURCE_CONTINUE;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string_view> args(argv + 1, argv + argc);
    // Asked on their own, before any "--": the command is not needed.
    if (!args.empty() && (args[0] == "--version" || args[0] == "-V")) {
        std::printf("padsim %s\n", PADFLASH_VERSION);
        return 0;
    }
    if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
        std::fputs(padsim::usageText("padsim").c_str(), stdout);
        return 0;
    }
    const auto parsed = padsim::parseOptions(args);
    if (const auto* error = std::get_if<padsim::UsageError>(&parsed)) {
        std::fprintf(stderr, "padsim: %s\n%s", error->message.c_str(), padsim::usageText("padsim").c_str());
        return 2;
    }
    const auto& options = std::get<padsim::Options>(parsed);

    if (!preloaded()) reexecUnderWrapper(argc, argv);
    unsetenv(ReexecMarker);
    if (!preloadMonitorLock()) return 1;

    padsim::RequestLog log;
    if (!log.open(options.logPath)) {
        std::fprintf(stderr, "padsim: cannot create log %s: %s\n", options.logPath.c_str(), std::strerror(errno));
        return 1;
    }

    UMockdevTestbed* testbed = umockdev_testbed_new();
    int exitCode = 1;
    {
        padsim::Machine machine(testbed, options, log);
        SignalTarget signalTarget{&machine, &options};
        if (!machine.build()) {
            std::fprintf(stderr, "padsim: cannot build the device tree\n");
        } else {
            Run run;
            run.loop = g_main_loop_new(nullptr, FALSE);
            // The handlers are in place before the command starts: a signal
            // sent by it (or at it) in its first moments would otherwise meet
            // the default action and end padsim. A signal to forward that
            // comes before the command exists is dispatched once it does.
            const guint signals[] = {
                g_unix_signal_add(
                    SIGINT, [](gpointer d) { return forwardSignal(d, SIGINT); }, &run),
                g_unix_signal_add(
                    SIGTERM, [](gpointer d) { return forwardSignal(d, SIGTERM); }, &run),
                g_unix_signal_add(
                    SIGHUP, [](gpointer d) { return forwardSignal(d, SIGHUP); }, &run),
                g_unix_signal_add(
                    SIGUSR1,
                    [](gpointer d) -> gboolean {
                        static_cast<SignalTarget*>(d)->apply(&padsim::Machine::swapPad);
                        return G_SOURCE_CONTINUE;
                    },
                    &signalTarget),
                g_unix_signal_add(
                    SIGUSR2,
                    [](gpointer d) -> gboolean {
                        static_cast<SignalTarget*>(d)->apply(&padsim::Machine::replugPad);
                        return G_SOURCE_CONTINUE;
                    },
                    &signalTarget),
            };
            const guint probeSignal = options.ispOnWinch
                                          ? g_unix_signal_add(
                                                SIGWINCH,
                                                [](gpointer d) -> gboolean {
                                                    static_cast<SignalTarget*>(d)->apply(&padsim::Machine::probePad);
                                                    return G_SOURCE_CONTINUE;
                                                },
                                                &signalTarget)
                                          : 0;
            std::vector<char*> command;
            for (const auto& arg : options.command) command.push_back(const_cast<char*>(arg.c_str()));
            command.push_back(nullptr);
            GError* error = nullptr;
            const auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                                        G_SPAWN_CHILD_INHERITS_STDIN);
            if (!g_spawn_async(nullptr, command.data(), nullptr, flags, killChildWithParent, nullptr, &run.child,
                               &error)) {
                std::fprintf(stderr, "padsim: cannot start %s: %s\n", command[0], error->message);
                g_clear_error(&error);
                exitCode = 127;
            } else {
                g_child_watch_add(
                    run.child,
                    [](GPid pid, gint status, gpointer data) {
                        auto* r = static_cast<Run*>(data);
                        r->exitCode = WIFEXITED(status)     ? WEXITSTATUS(status)
                                      : WIFSIGNALED(status) ? 128 + WTERMSIG(status)
                                                            : 1;
                        g_spawn_close_pid(pid);
                        r->child = 0;
                        g_main_loop_quit(r->loop);
                    },
                    &run);
                g_main_loop_run(run.loop);
                exitCode = run.exitCode;
            }
            for (const guint id : signals) g_source_remove(id);
            if (probeSignal) g_source_remove(probeSignal);
            g_main_loop_unref(run.loop);
        }
    }
    g_object_unref(testbed);
    return exitCode;
}
