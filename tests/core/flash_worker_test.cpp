// The flash run's worker and the library gate on scripted exports: the order
// of the steps, the few retries of a failing step, the verify, and the stop
// that ends a worker's use of the library.

#include <gtest/gtest.h>

#include "flash_worker.h"
#include "library_gate.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace padflash::core {
namespace {

// The scripted library: each export records its call and answers the next
// scripted result (the last one repeats; none scripted: 0, or 1 for the verify).
std::mutex scriptMutex;
std::condition_variable called;
std::vector<std::string> callLog;
std::map<std::string, std::deque<std::int32_t>> scripts;
std::vector<std::int32_t> stopCalls;
// The line each failing call tells the gate, as the library's failure
// handler does (the last one repeats; none scripted: nothing is told).
std::map<std::string, std::deque<std::string>> failureLines;
LibraryGate* toldGate = nullptr;

std::int32_t answer(const char* name, std::int32_t otherwise) {
    std::string line;
    std::int32_t result = otherwise;
    {
        std::lock_guard lock(scriptMutex);
        callLog.emplace_back(name);
        called.notify_all();
        auto& script = scripts[name];
        if (!script.empty()) {
            result = script.front();
            if (script.size() > 1) script.pop_front();
        }
        auto& lines = failureLines[name];
        if (result != otherwise && !lines.empty()) {
            line = lines.front();
            if (lines.size() > 1) lines.pop_front();
        }
    }
    if (!line.empty() && toldGate) toldGate->noteFailure(line);
    return result;
}

std::int32_t erase() { return answer("USBMassErase165", 0); }
std::int32_t download() { return answer("USBDownload165", 0); }
std::int32_t verify() { return answer("USBVerify165", 1); }
std::int32_t exitIsp() { return answer("USBExitIsp", 0); }
void stopAtNextPage(std::int32_t stop) {
    std::lock_guard lock(scriptMutex);
    stopCalls.push_back(stop);
}

LibraryGate::Command find(const char* name, bool withStop) {
    const std::string n = name;
    if (n == "USBMassErase165") return &erase;
    if (n == "USBDownload165") return &download;
    if (n == "USBVerify165") return &verify;
    if (n == "USBExitIsp") return &exitIsp;
    if (withStop && n == LibraryGate::StopExportName)
        return reinterpret_cast<LibraryGate::Command>(reinterpret_cast<void (*)()>(&stopAtNextPage));
    return nullptr;
}

class FlashWorker : public ::testing::Test {
protected:
    void SetUp() override {
        std::lock_guard lock(scriptMutex);
        callLog.clear();
        scripts.clear();
        stopCalls.clear();
        failureLines.clear();
        toldGate = &gate;
    }
    void TearDown() override { toldGate = nullptr; }
    std::vector<std::string> calls() {
        std::lock_guard lock(scriptMutex);
        return callLog;
    }
    void script(const char* name, std::deque<std::int32_t> results) {
        std::lock_guard lock(scriptMutex);
        scripts[name] = std::move(results);
    }
    // Runs the worker on this thread to its end.
    void runWorker(StepRetries retries = {3, std::chrono::milliseconds(0)}) {
        runState = RunRunning;
        Orvik71K4600ISP worker(gate, true, runState, runStep, retries);
        worker.Execute();
    }

    LibraryGate gate{[](const char* name) { return find(name, true); }};
    std::atomic<std::int32_t> runState{RunIdle};
    std::atomic<std::int32_t> runStep{0};
};

TEST_F(FlashWorker, EraseWriteVerifyExitInOrder) {
    runWorker();
    EXPECT_EQ(runState.load(), RunSucceeded);
    EXPECT_EQ(calls(), (std::vector<std::string>{"USBMassErase165", "USBDownload165", "USBVerify165", "USBExitIsp"}));
}

struct RetryCase {
    const char* name;
    const char* failing;
    std::deque<std::int32_t> results;
    std::int32_t endState;
    std::int32_t endStep;
    int callsOfFailing;
};

class FlashWorkerRetries : public FlashWorker, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(FlashWorkerRetries, AFewTriesThenTheRunEnds) {
    const RetryCase& c = GetParam();
    script(c.failing, c.results);
    runWorker();
    EXPECT_EQ(runState.load(), c.endState);
    EXPECT_EQ(runStep.load(), c.endStep);
    const auto log = calls();
    EXPECT_EQ(std::count(log.begin(), log.end(), std::string(c.failing)), c.callsOfFailing);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FlashWorkerRetries,
    ::testing::Values(RetryCase{"EraseAlwaysFails", "USBMassErase165", {1}, RunFailed, StepErase, 3},
                      RetryCase{"EraseFailsTwice", "USBMassErase165", {1, 1, 0}, RunSucceeded, StepExitCalled, 3},
                      RetryCase{"DownloadAlwaysFails", "USBDownload165", {1}, RunFailed, StepDownload, 3},
                      // The tries count per step: two failures of each pass.
                      RetryCase{"DownloadFailsTwice", "USBDownload165", {1, 1, 0}, RunSucceeded, StepExitCalled, 3},
                      // A flash that differs ends the run at once, before the exit.
                      RetryCase{"VerifyDiffers", "USBVerify165", {0}, RunFailed, StepVerify, 1}),
    [](const auto& test) { return std::string(test.param.name); });

// The reason a run gives is why its step first failed, not why the last
// retry did: a pad unplugged during a write fails the write with ENODEV,
// and every retry after only finds no pad.
struct ReasonCase {
    const char* name;
    std::map<std::string, std::deque<std::int32_t>> results;
    std::map<std::string, std::deque<std::string>> lines;
    std::int32_t endStep;
    std::string reason;
};

class FlashWorkerReasons : public FlashWorker, public ::testing::WithParamInterface<ReasonCase> {};

TEST_P(FlashWorkerReasons, TheStepsFirstFailureIsTheReason) {
    const ReasonCase& c = GetParam();
    for (const auto& [name, results] : c.results) script(name.c_str(), results);
    {
        std::lock_guard lock(scriptMutex);
        failureLines = c.lines;
    }
    runWorker();
    ASSERT_EQ(runState.load(), RunFailed);
    EXPECT_EQ(runStep.load(), c.endStep);
    // As the window builds it once the worker gave the run up.
    EXPECT_EQ(runFailureReason(RunFailure{true, std::nullopt, runStep.load(), gate.lastFailure()}), c.reason);
}

const std::string GoneAt100 = "write failed at page 100: set feature report: ENODEV (No such device)";
const std::string NoDevice = "write failed at page 0: no ISP-mode device found";

INSTANTIATE_TEST_SUITE_P(Cases, FlashWorkerReasons,
                         ::testing::Values(ReasonCase{"UnpluggedDuringTheWrite",
                                                      {{"USBDownload165", {1}}},
                                                      {{"USBDownload165", {GoneAt100, NoDevice}}},
                                                      StepDownload,
                                                      GoneAt100},
                                           ReasonCase{"EveryTryAlike",
                                                      {{"USBMassErase165", {1}}},
                                                      {{"USBMassErase165", {"erase failed: EPIPE"}}},
                                                      StepErase,
                                                      "erase failed: EPIPE"},
                                           // An erase that failed once and then went through is not the
                                           // reason of the write that failed after it.
                                           ReasonCase{"PerStep",
                                                      {{"USBMassErase165", {1, 0}}, {"USBDownload165", {1}}},
                                                      {{"USBMassErase165", {"erase failed: ETIMEDOUT"}},
                                                       {"USBDownload165", {GoneAt100, NoDevice}}},
                                                      StepDownload,
                                                      GoneAt100},
                                           // A failure that only the last try tells is still told.
                                           ReasonCase{"OnlyTheLastTryTells",
                                                      {{"USBDownload165", {1}}},
                                                      {{"USBDownload165", {"", "", NoDevice}}},
                                                      StepDownload,
                                                      NoDevice}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(FlashWorker, AVerifyFailureLeavesThePadInIspMode) {
    script("USBVerify165", {0});
    runWorker();
    const auto log = calls();
    EXPECT_EQ(std::count(log.begin(), log.end(), std::string("USBExitIsp")), 0);
}

TEST_F(FlashWorker, TheEndOfTheRunWakesAPause) {
    // A pause far longer than any test: only the run's end can wake it.
    script("USBMassErase165", {1});
    runState = RunRunning;
    std::thread thread([this] {
        Orvik71K4600ISP worker(gate, true, runState, runStep, {3, std::chrono::hours(1)});
        worker.Execute();
    });
    {
        std::unique_lock lock(scriptMutex);
        called.wait(lock, [] { return !callLog.empty(); });
    }
    setRunState(runState, RunIdle);
    thread.join();
    EXPECT_EQ(calls().size(), 1u);
    EXPECT_EQ(runState.load(), RunIdle);
}

TEST_F(FlashWorker, StopReachesTheLibraryAndEndsWithTheWorker) {
    std::atomic<bool> release{false};
    ASSERT_TRUE(gate.startWorker([&release] { release.wait(false); }));
    EXPECT_TRUE(gate.requestStop());
    // No new call gets into the library while the stop stands.
    EXPECT_EQ(gate.call("USBMassErase165"), std::nullopt);
    release = true;
    release.notify_all();
    gate.waitForWorker();
    {
        std::lock_guard lock(scriptMutex);
        EXPECT_EQ(stopCalls, (std::vector<std::int32_t>{1, 0}));
    }
    EXPECT_EQ(gate.call("USBMassErase165"), 0);
    EXPECT_TRUE(calls() == std::vector<std::string>{"USBMassErase165"});
}

TEST_F(FlashWorker, WithoutWorkerThereIsNothingToStop) {
    EXPECT_FALSE(gate.requestStop());
    EXPECT_EQ(gate.call("USBMassErase165"), 0);
    std::lock_guard lock(scriptMutex);
    EXPECT_TRUE(stopCalls.empty());
}

TEST_F(FlashWorker, AnOlderLibraryCannotBeStoppedButGetsNoNewCall) {
    LibraryGate older([](const char* name) { return find(name, false); });
    std::atomic<bool> release{false};
    ASSERT_TRUE(older.startWorker([&release] { release.wait(false); }));
    EXPECT_FALSE(older.requestStop());
    EXPECT_EQ(older.call("USBDownload165"), std::nullopt);
    release = true;
    release.notify_all();
    older.waitForWorker();
    EXPECT_EQ(older.call("USBDownload165"), 0);
}

} // namespace
} // namespace padflash::core
