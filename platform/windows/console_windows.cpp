// The console side of the command line on Windows: console detection, Ctrl-C
// and console close through SetConsoleCtrlHandler, and waits on events
// (WaitForMultipleObjects) behind the descriptor numbers of console.h.
#include "padflash/console.h"

#include <windows.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "system_error_windows.h"
#include "waitables_windows.h"

namespace padflash::platform {
namespace windows_detail {
namespace {

std::mutex tableMutex;
std::vector<HANDLE>& table() {
    static std::vector<HANDLE> handles;
    return handles;
}

} // namespace

int addWaitable(HANDLE event) {
    if (!event) return -1;
    const std::lock_guard lock(tableMutex);
    auto& handles = table();
    for (std::size_t i = 0; i < handles.size(); ++i)
        if (!handles[i]) {
            handles[i] = event;
            return static_cast<int>(i);
        }
    handles.push_back(event);
    return static_cast<int>(handles.size() - 1);
}

void removeWaitable(int number) {
    const std::lock_guard lock(tableMutex);
    auto& handles = table();
    if (number >= 0 && static_cast<std::size_t>(number) < handles.size()) handles[static_cast<std::size_t>(number)] = nullptr;
}

HANDLE waitableHandle(int number) {
    const std::lock_guard lock(tableMutex);
    const auto& handles = table();
    if (number < 0 || static_cast<std::size_t>(number) >= handles.size()) return nullptr;
    return handles[static_cast<std::size_t>(number)];
}

} // namespace windows_detail

namespace {

using namespace windows_detail;

// The console shows this program's texts, which are UTF-8, as UTF-8, and
// draws the progress line's escape sequences; both are given back at exit,
// since the console (and its code page) belongs to the shell that started us.
class ConsoleSetup {
public:
    ConsoleSetup() {
        if (const UINT page = GetConsoleOutputCP(); page != 0) {
            savedPage_ = page;
            SetConsoleOutputCP(CP_UTF8);
        }
        for (int stream : {1, 2}) {
            const HANDLE handle = GetStdHandle(stream == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
            DWORD mode = 0;
            if (!handle || handle == INVALID_HANDLE_VALUE || !GetConsoleMode(handle, &mode)) continue;
            savedModes_[stream - 1] = mode;
            handles_[stream - 1] = handle;
            if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) ||
                SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING))
                drawsInPlace_[stream - 1] = true;
        }
    }
    ~ConsoleSetup() {
        for (int i = 0; i < 2; ++i)
            if (handles_[i]) SetConsoleMode(handles_[i], savedModes_[i]);
        if (savedPage_ != 0) SetConsoleOutputCP(savedPage_);
    }
    ConsoleSetup(const ConsoleSetup&) = delete;
    ConsoleSetup& operator=(const ConsoleSetup&) = delete;

    // A console that takes the escape sequences of a line drawn in place.
    bool drawsInPlace(int stream) const { return (stream == 1 || stream == 2) && drawsInPlace_[stream - 1]; }

private:
    UINT savedPage_ = 0;
    HANDLE handles_[2] = {nullptr, nullptr};
    DWORD savedModes_[2] = {0, 0};
    bool drawsInPlace_[2] = {false, false};
};

// Set up before main, so that the first line printed already comes out right.
const ConsoleSetup consoleSetup;

std::atomic<bool> interrupted{false};
std::atomic<int> interrupts{0};
HANDLE interruptEvent = nullptr;
int interruptNumber = -1;

// Runs on a thread of its own that the system starts for each event, so a
// Ctrl-C counts at once, also while the main thread is inside a report.
BOOL WINAPI onConsoleEvent(DWORD event) {
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        interrupted.store(true);
        interrupts.fetch_add(1);
        SetEvent(interruptEvent);
        return TRUE; // handled: the run stops where it safely can
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        interrupted.store(true);
        interrupts.fetch_add(1);
        SetEvent(interruptEvent);
        // The system ends the process as soon as this returns (and at the
        // latest a few seconds later): holding the handler gives the run the
        // time to finish the page under way and close the loader, as a
        // terminal's SIGHUP does on Linux. The process ends when main returns.
        Sleep(INFINITE);
        return TRUE;
    default:
        return FALSE;
    }
}

} // namespace

bool isTerminal(int stream) { return consoleSetup.drawsInPlace(stream); }

Interrupts::Interrupts() {
    interruptEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    interruptNumber = addWaitable(interruptEvent);
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

Interrupts& Interrupts::install() {
    static Interrupts instance;
    return instance;
}

bool Interrupts::raised() const { return interrupted.load(); }

int Interrupts::count() const { return interrupts.load(); }

int Interrupts::descriptor() const { return interruptNumber; }

Wakeup::Wakeup() : fd_(addWaitable(CreateEventW(nullptr, TRUE, FALSE, nullptr))) {}

Wakeup::~Wakeup() {
    if (const HANDLE event = waitableHandle(fd_)) {
        removeWaitable(fd_);
        CloseHandle(event);
    }
}

void Wakeup::wake() {
    if (const HANDLE event = waitableHandle(fd_)) SetEvent(event);
}

void Wakeup::drain() {
    if (const HANDLE event = waitableHandle(fd_)) ResetEvent(event);
}

WaitResult waitReadable(std::span<const int> descriptors, std::optional<std::chrono::milliseconds> timeout) {
    // As poll() does with a negative descriptor, a number that names no
    // event is left out.
    std::vector<HANDLE> handles;
    std::vector<std::size_t> positions;
    for (std::size_t i = 0; i < descriptors.size(); ++i)
        if (const HANDLE event = waitableHandle(descriptors[i])) {
            handles.push_back(event);
            positions.push_back(i);
        }
    if (handles.size() > MAXIMUM_WAIT_OBJECTS) handles.resize(MAXIMUM_WAIT_OBJECTS);
    using Clock = std::chrono::steady_clock;
    const auto deadline = timeout ? Clock::now() + *timeout : Clock::time_point::max();
    for (;;) {
        DWORD waitMs = INFINITE;
        if (timeout) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return {};
            waitMs = static_cast<DWORD>(std::min<long long>(left.count(), 1 << 30));
        }
        if (handles.empty()) {
            Sleep(waitMs);
            if (!timeout) continue;
            return {};
        }
        const DWORD result = WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, waitMs);
        if (result < WAIT_OBJECT_0 + handles.size()) return {positions[result - WAIT_OBJECT_0], std::nullopt};
        if (result == WAIT_TIMEOUT) continue; // the deadline check above ends it
        // WAIT_FAILED (a handle went away), or an abandoned wait, which no
        // event here can give: the system's reason, not a timeout.
        return {std::nullopt, windowsError(result == WAIT_FAILED ? GetLastError() : ERROR_INVALID_HANDLE)};
    }
}

} // namespace padflash::platform
