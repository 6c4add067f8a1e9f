// The flash run: entering ISP mode, the worker, progress and result.

#include "window_logic.h"

#include "isp_exports.h"
#include "isp_library.h"
#include "pad_list.h"
#include "sha256.h"

#include "padflash/host_system.h"
#include "padflash/temp_image.h"

#include <algorithm>
#include <memory>
#include <vector>

namespace padflash::core {
namespace {

// The give-up's limit in seconds, at Timer1's 100 ms.
constexpr int RunSeconds = RunTickLimit * Timer1IntervalMs / 1000;

} // namespace

bool WindowLogic::runBusy() const {
    // A success waiting for Timer1 to show it counts as a run under way; one
    // that came after its run was given up does not.
    const std::int32_t runState = state.RunState.load();
    return inRunClick_ || waitRunning_ || stoppingRun_ || runState == RunRunning || runState == RunFailed ||
           (runState == RunSucceeded && timers_.isActive(WindowTimer::Timer1)) || !libraryGate().idle();
}

bool WindowLogic::writingPad() const {
    const std::int32_t runState = state.RunState.load();
    return libraryGate().workerAlive() && (runState == RunRunning || runState == RunFailed || stoppingRun_);
}

void WindowLogic::stopWorkerAndWait() {
    setRunState(state.RunState, RunIdle);
    libraryGate().requestStop();
    // The worker may still hand a library message to this thread, so events
    // run meanwhile; the loop looks again at least every 20 ms.
    while (libraryGate().workerAlive()) view_.waitForEvents(20);
}

void WindowLogic::setProgress(int value) {
    // A value above the bar's maximum shows as a full bar.
    view_.setProgress(std::clamp(value, 0, ProgressMax));
}

void WindowLogic::showResult(const std::string& text, Colour colour) {
    view_.setText(Control::Label5, text);
    view_.setColour(Control::Label5, colour);
}

bool WindowLogic::imageReadyToFlash() {
    if (view_.text(Control::Edit1).empty() || !state.ImageLoaded) {
        view_.showMessage("请输入文件", MessageKind::Information);
        return false;
    }
    // The file is shared by every window of the user: flash it only as this
    // window wrote it. One byte more than an image shows a longer file.
    std::vector<std::uint8_t> bytes(ImageSize + 1);
    const auto read = platform::readFileNoFollow(state.TempImagePath, bytes);
    if (read) bytes.resize(*read);
    if (!read || sha256Hex(bytes) != state.ImageDigest) {
        view_.showMessage("The firmware image was replaced since this window loaded it "
                          "(by another window?); please load the file again.",
                          MessageKind::Information);
        return false;
    }
    return true;
}

void WindowLogic::showNoPad() {
    // A pad of ours that the user may not open is found, not missing.
    if (environment_.hid) {
        const PadList list = listPads(*environment_.hid, static_cast<std::uint16_t>(state.AppVid));
        for (const UnopenedDevice& device : list.unopened) {
            if (!device.permissionDenied) continue;
            const char* installer = platform::Is64BitHost() ? "Install_amd_64bit" : "Install_i386_32bit";
            view_.showMessage("A pad was found at " + device.path + " but cannot be opened (" + device.reason +
                                  "): install the device rules with the driver installer beside padflash (" +
                                  installer + "), then plug the pad in again.",
                              MessageKind::Information);
            return;
        }
    }
    view_.showMessage("没有正确的手柄连接", MessageKind::Information);
}

void WindowLogic::BeginISPClick() {
    // One run at a time, and nothing new while an earlier worker is still
    // inside the library: the click is ignored.
    if (runBusy()) return;
    // A pad told to leave ISP mode is restarting: it is not written again.
    takeIspExit();
    inRunClick_ = true;
    struct Leave {
        bool& flag;
        ~Leave() { flag = false; }
    } leave{inRunClick_};

    setHint(" ", 0);
    setHint(" ", 1);
    if (!imageReadyToFlash()) return;
    // A new run: the last one's red result goes.
    if (view_.text(Control::Label5) == "ISP Faile") showResult(std::string(16, ' '), Colour::WindowText);
    setProgress(10);
    view_.processPendingEvents();

    if (!state.AppDeviceConnected && !state.IspDeviceConnected) {
        showNoPad();
        return;
    }
    // Another flash of this user (a second window, the command line) keeps
    // its pad to itself: nothing reaches a pad while it runs.
    std::optional<RunLock> lock = takeRunLock();
    if (!lock) return;
    if (state.AppDeviceConnected) {
        if (!Enter_ISP()) {
            if (!closing_) setHint("Enter ISP faile", 0);
            return;
        }
        setHint("Enter ISP OK", 0);
        setProgress(100);
        if (state.IspDeviceConnected) startRun(std::move(*lock));
    } else {
        startRun(std::move(*lock));
    }
}

std::optional<RunLock> WindowLogic::takeRunLock() {
    auto lock = RunLock::take("padflash window");
    if (!lock) {
        view_.showMessage(lock.reason(), MessageKind::Information);
        return std::nullopt;
    }
    return std::move(*lock);
}

void WindowLogic::startRun(RunLock lock) {
    state.IspArmed = 0;
    timers_.start(WindowTimer::Timer1);
    setRunState(state.RunState, RunRunning);
    state.RunTicks = 0;
    // Until the worker moves on, the status names no step of an earlier run.
    state.RunStep = StepConnect;
    const bool loaded = ispLibraryLoaded();
    runLibraryLoaded_ = loaded;
    // Only this run's failures explain its result.
    libraryGate().clearFailure();
    // The worker keeps the run lock until it has let go of the pad, and the
    // run's shared values as long as it lives.
    auto held = std::make_shared<RunLock>(std::move(lock));
    const StepRetries retries = state.RunRetries;
    const std::shared_ptr<RunShared> shared = state.shared;
    const bool started = libraryGate().startWorker([loaded, held, retries, shared] {
        Orvik71K4600ISP worker(libraryGate(), loaded, shared->RunState, shared->RunStep, retries);
        worker.Execute();
    });
    // Timer1 already runs, so the run still ends with its give-up.
    if (!started) view_.showMessage("Cannot create the flash worker thread", MessageKind::Error);
}

bool WindowLogic::Enter_ISP() {
    waitRunning_ = true;
    struct Leave {
        bool& flag;
        ~Leave() { flag = false; }
    } leave{waitRunning_};

    bool result = false;
    if (ispLibraryLoaded()) {
        setHint("waiting install driver", 0);
        view_.processPendingEvents();
        // Blocks the window for the library's own wait, up to about 31 s.
        if (const auto answer = libraryGate().call(isp_export::USBReconnect)) result = *answer == 0;
    }

    state.IspDeviceConnected = false;
    state.WaitTicks = 0;
    timers_.start(WindowTimer::Timer2);
    setProgress(0);
    while (!state.IspDeviceConnected && state.WaitTicks.load() < WaitLimit && !closing_) {
        setHint("installing driver", 0);
        int progress = view_.progress() + 10;
        if (progress == 100) progress = 0;
        setProgress(progress);
        // Sleeps until a device event, a timer tick or a click arrives.
        view_.waitForEvents(-1);
    }
    timers_.stop(WindowTimer::Timer2);
    if (closing_) return false; // the window closes: no more messages
    setProgress(ProgressMax);

    if (state.IspDeviceConnected) return result;
    setHint("waiting install driver", 0);
    view_.showMessage("waiting install driver", MessageKind::Information);
    return false;
}

void WindowLogic::showRunStep() {
    if (const char* text = stepText(state.RunStep.load())) setHint(text, 0);
}

void WindowLogic::endFailedRun() {
    stoppingRun_ = false;
    timers_.stop(WindowTimer::Timer1);
    // The step the worker stopped at, now that it no longer moves.
    showRunStep();
    view_.showMessage("ISP Faile", MessageKind::Failure);
    showResult("ISP Faile", Colour::Red);
    setHint(runFailureReason(runFailure_), 1);
}

void WindowLogic::Timer1Timer() {
    // Before "ISP OK" is shown, so that Run pressed right after it finds the
    // pad restarting.
    takeIspExit();
    if (stoppingRun_) {
        // "ISP Faile" only once nothing more reaches the pad: the stopped
        // call has returned and no new one gets in.
        if (!libraryGate().inCall()) endFailedRun();
        return;
    }
    showRunStep();

    const std::int32_t runState = state.RunState.load();
    if (runState == RunRunning) {
        if (++state.RunTicks <= RunTickLimit) {
            int progress = view_.progress() + 30;
            if (progress >= ProgressMax) progress = 0;
            setProgress(progress);
            return;
        }
        setProgress(0);
        setRunState(state.RunState, RunIdle);
        state.RunTicks = 0;
        // Before the stop, whose own failure says nothing about the run.
        runFailure_ = RunFailure{runLibraryLoaded_, RunSeconds, state.RunStep.load(), libraryGate().lastFailure()};
        // The library's call under way ends at its next page; a library
        // that cannot be stopped finishes its call after the result.
        if (libraryGate().requestStop() && libraryGate().inCall()) {
            stoppingRun_ = true;
            return;
        }
        endFailedRun();
    } else if (runState == RunFailed) {
        // The worker gave up: a step kept failing, or the flash differs.
        runFailure_ = RunFailure{runLibraryLoaded_, std::nullopt, state.RunStep.load(), libraryGate().lastFailure()};
        setProgress(0);
        setRunState(state.RunState, RunIdle);
        state.RunTicks = 0;
        endFailedRun();
    } else if (runState == RunSucceeded) {
        setRunState(state.RunState, RunIdle);
        timers_.stop(WindowTimer::Timer1);
        setProgress(ProgressMax);
        view_.showMessage("ISP OK", MessageKind::Success);
        showResult("ISP OK", Colour::Green);
    }
}

void WindowLogic::Timer2Timer() {
    const std::int32_t ticks = ++state.WaitTicks;
    setProgress(50 * ticks);
    if (ticks >= WaitLimit) timers_.stop(WindowTimer::Timer2);
}

} // namespace padflash::core
