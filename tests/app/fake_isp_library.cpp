// A stand-in for the ISP library in the window's tests: the same exports,
// each counting its calls and answering from a script (unscripted: success), plus control
// functions the tests resolve by name. It notices overlapping calls.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::mutex mutex;
std::condition_variable changed;
std::map<std::string, int> calls;
std::map<std::string, std::deque<std::int32_t>> scripts; // the last result repeats
std::map<std::string, bool> held;
int inside = 0;
bool overlapped = false;
std::map<int, int> stopCalls;
bool stopping = false;
void (*failureHandler)(const char*) = nullptr;

std::int32_t command(const char* name, std::int32_t unscripted = 0) {
    std::unique_lock lock(mutex);
    if (++inside > 1) overlapped = true;
    ++calls[name];
    changed.notify_all();
    changed.wait(lock, [name] { return !held[name]; });
    std::int32_t result = unscripted;
    if (auto& script = scripts[name]; !script.empty()) {
        result = script.front();
        if (script.size() > 1) script.pop_front();
    }
    // As the library: a call let go after a stop fails, and every failure
    // tells its line.
    std::string line = std::string(name) + " failed (stand-in)";
    if (stopping && result == unscripted) {
        result = unscripted == 0 ? 1 : 0;
        line = std::string(name) + " failed: stopped on request (stand-in)";
    }
    --inside;
    if (result != unscripted && failureHandler) failureHandler(line.c_str());
    return result;
}

} // namespace

FAKE_EXPORT std::int32_t USBReconnect() { return command("USBReconnect"); }
// Built a second time without the flash steps and the stop, for callers that
// must cope with a library that lacks them.
#ifndef FAKE_WITHOUT_FLASH_STEPS
FAKE_EXPORT std::int32_t USBMassErase165() { return command("USBMassErase165"); }
FAKE_EXPORT std::int32_t USBDownload165() { return command("USBDownload165"); }
FAKE_EXPORT std::int32_t USBExitIsp() { return command("USBExitIsp"); }
// The stop only counts: a held call is a page that takes long.
FAKE_EXPORT void USBStopAtNextPage(std::int32_t stop) {
    std::lock_guard lock(mutex);
    ++stopCalls[stop != 0 ? 1 : 0];
    stopping = stop != 0;
}
FAKE_EXPORT int FakeStops(int value) {
    std::lock_guard lock(mutex);
    return stopCalls[value];
}
#endif
// Unscripted, the flash equals the image.
FAKE_EXPORT std::int32_t USBVerify165() { return command("USBVerify165", 1); }
FAKE_EXPORT std::int32_t Test() { return command("Test"); }
FAKE_EXPORT std::int32_t ReadFlash(const char*) { return command("ReadFlash"); }
FAKE_EXPORT void SetMessageHandler(void (*)(const char*)) {}
FAKE_EXPORT void SetFailureHandler(void (*handler)(const char*)) {
    std::lock_guard lock(mutex);
    failureHandler = handler;
}

FAKE_EXPORT void FakeReset() {
    std::lock_guard lock(mutex);
    calls.clear();
    scripts.clear();
    held.clear();
    overlapped = false;
    stopCalls.clear();
    stopping = false;
    changed.notify_all();
}

// The results of the next calls of `name`, in order; the last one repeats.
FAKE_EXPORT void FakeScript(const char* name, const std::int32_t* results, int count) {
    std::lock_guard lock(mutex);
    scripts[name].assign(results, results + count);
}

FAKE_EXPORT int FakeCalls(const char* name) {
    std::lock_guard lock(mutex);
    return calls[name];
}

// Blocks until `name` has been called `count` times; false after 10 s.
FAKE_EXPORT bool FakeAwaitCalls(const char* name, int count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return calls[name] >= count; });
}

// Calls of `name` wait inside the library until it is let go.
FAKE_EXPORT void FakeHold(const char* name, bool hold) {
    std::lock_guard lock(mutex);
    held[name] = hold;
    changed.notify_all();
}

FAKE_EXPORT bool FakeOverlapSeen() {
    std::lock_guard lock(mutex);
    return overlapped;
}
