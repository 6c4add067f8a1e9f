// The flash run: entering ISP mode, the worker, progress and result.

#include "form1.h"

#include "edit_box.h"
#include "label.h"
#include "state.h"

#include "isp_exports.h"

#include <QCoreApplication>
#include <QProgressBar>
#include <QTimer>

#include <algorithm>
#include <memory>

namespace padflash {
namespace {

// Timer2 ticks (seconds) the enter-ISP wait gives the ISP-mode device.
constexpr std::int32_t WaitLimit = 20;
// Timer1 ticks after which a run is given up.
constexpr std::int32_t RunTickLimit = 100;

void showResult(Label* label, const QString& text, const QColor& colour) {
    label->setText(text);
    label->setTextColour(colour);
}

} // namespace

bool TForm1::runBusy() const {
    // A success waiting for Timer1 to show it counts as a run under way; one
    // that came after its run was given up does not.
    const std::int32_t state = RunState.load();
    return inRunClick_ || waitRunning_ || state == RunRunning || (state == RunSucceeded && Timer1->isActive()) ||
           !libraryGate().idle();
}

void TForm1::setProgress(int value) {
    // A value above the bar's maximum shows as a full bar.
    ProgressBar1->setValue(std::clamp(value, ProgressBar1->minimum(), ProgressBar1->maximum()));
}

void TForm1::BeginISPClick(QObject*) {
    // One run at a time, and nothing new while an earlier worker is still
    // inside the library: the click is ignored.
    if (runBusy()) return;
    inRunClick_ = true;
    struct Leave {
        bool& flag;
        ~Leave() { flag = false; }
    } leave{inRunClick_};

    SetHintStr(QStringLiteral(" "), 0);
    SetHintStr(QStringLiteral(" "), 1);
    if (Edit1->text().isEmpty()) {
        prompts_->showMessage(QStringLiteral("请输入文件"), MessageKind::Information);
        return;
    }
    setProgress(10);
    QCoreApplication::processEvents();

    if (!AppDeviceConnected && !IspDeviceConnected) {
        prompts_->showMessage(QStringLiteral("没有正确的手柄连接"), MessageKind::Information);
        return;
    }
    // Another flash of this user (a second window, the command line) keeps
    // its pad to itself: nothing reaches a pad while it runs.
    std::optional<core::RunLock> lock = takeRunLock();
    if (!lock) return;
    if (AppDeviceConnected) {
        if (!Enter_ISP()) {
            if (!closing_) SetHintStr(QStringLiteral("Enter ISP faile"), 0);
            return;
        }
        SetHintStr(QStringLiteral("Enter ISP OK"), 0);
        setProgress(100);
        if (IspDeviceConnected) startRun(std::move(*lock));
    } else {
        startRun(std::move(*lock));
    }
}

std::optional<core::RunLock> TForm1::takeRunLock() {
    std::string why;
    std::optional<core::RunLock> lock = core::RunLock::tryAcquire("padflash window", why);
    if (!lock) prompts_->showMessage(QString::fromStdString(why), MessageKind::Information);
    return lock;
}

void TForm1::startRun(core::RunLock lock) {
    IspArmed = 0;
    Timer1->start();
    core::setRunState(RunState, RunRunning);
    RunTicks = 0;
    const bool loaded = ispLibraryLoaded();
    // The worker keeps the run lock until it has let go of the pad.
    auto held = std::make_shared<core::RunLock>(std::move(lock));
    const bool started = libraryGate().startWorker([loaded, held] {
        core::Orvik71K4600ISP worker(libraryGate(), loaded, RunState, RunStep);
        worker.Execute();
    });
    // Timer1 already runs, so the run still ends with its give-up.
    if (!started) prompts_->showMessage(QStringLiteral("Cannot create the flash worker thread"), MessageKind::Error);
}

bool TForm1::Enter_ISP() {
    waitRunning_ = true;
    struct Leave {
        bool& flag;
        ~Leave() { flag = false; }
    } leave{waitRunning_};

    bool result = false;
    if (ispLibraryLoaded()) {
        SetHintStr(QStringLiteral("waiting install driver"), 0);
        QCoreApplication::processEvents();
        // Blocks the window for the library's own wait, up to about 31 s.
        if (const auto answer = libraryGate().call(isp_export::USBReconnect)) result = *answer == 0;
    }

    IspDeviceConnected = false;
    WaitTicks = 0;
    Timer2->start();
    setProgress(0);
    while (!IspDeviceConnected && WaitTicks.load() < WaitLimit && !closing_) {
        SetHintStr(QStringLiteral("installing driver"), 0);
        int progress = ProgressBar1->value() + 10;
        if (progress == 100) progress = 0;
        setProgress(progress);
        // Sleeps until a device event, a timer tick or a click arrives.
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    Timer2->stop();
    if (closing_) return false; // the window closes: no more messages
    setProgress(ProgressBar1->maximum());

    if (IspDeviceConnected) return result;
    SetHintStr(QStringLiteral("waiting install driver"), 0);
    prompts_->showMessage(QStringLiteral("waiting install driver"), MessageKind::Information);
    return false;
}

void TForm1::Timer1Timer(QObject*) {
    const std::int32_t step = RunStep.load();
    if (step >= 0 && static_cast<std::size_t>(step) < StepTexts.size()) SetHintStr(StepTexts[step], 0);

    const std::int32_t state = RunState.load();
    if (state == RunRunning) {
        if (++RunTicks <= RunTickLimit) {
            int progress = ProgressBar1->value() + 30;
            if (progress >= ProgressBar1->maximum()) progress = 0;
            setProgress(progress);
            return;
        }
        setProgress(0);
        core::setRunState(RunState, RunIdle);
        RunTicks = 0;
        Timer1->stop();
        prompts_->showMessage(QStringLiteral("ISP Faile"), MessageKind::Information);
        showResult(Label5, QStringLiteral("ISP Faile"), QColor(255, 0, 0));
    } else if (state == RunSucceeded) {
        core::setRunState(RunState, RunIdle);
        Timer1->stop();
        setProgress(ProgressBar1->maximum());
        prompts_->showMessage(QStringLiteral("ISP OK"), MessageKind::Information);
        showResult(Label5, QStringLiteral("ISP OK"), QColor(0, 128, 0));
    }
}

void TForm1::Timer2Timer(QObject*) {
    const std::int32_t ticks = ++WaitTicks;
    setProgress(50 * ticks);
    if (ticks >= WaitLimit) Timer2->stop();
}

// Timer3 is never enabled.
void TForm1::Timer3Timer(QObject*) {}

} // namespace padflash
