// The flash run: entering ISP mode, the worker, progress and result.

#include "form1.h"

#include "edit_box.h"
#include "label.h"
#include "state.h"

#include "isp_exports.h"
#include "pad_list.h"

#include "padflash/host_system.h"
#include "padflash/temp_image.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QEventLoop>
#include <QGuiApplication>
#include <QProgressBar>
#include <QTimer>

#include <algorithm>
#include <memory>
#include <vector>

namespace padflash {
namespace {

// Timer2 ticks (seconds) the enter-ISP wait gives the ISP-mode device.
constexpr std::int32_t WaitLimit = 20;
// Timer1 ticks after which a run is given up.
constexpr std::int32_t RunTickLimit = 100;
// The same in seconds, at Timer1's 100 ms.
constexpr int RunSeconds = RunTickLimit / 10;

void showResult(Label* label, const QString& text, const QColor& colour) {
    label->setText(text);
    label->setTextColour(colour);
}

} // namespace

bool TForm1::runBusy() const {
    // A success waiting for Timer1 to show it counts as a run under way; one
    // that came after its run was given up does not.
    const std::int32_t state = RunState.load();
    return inRunClick_ || waitRunning_ || stoppingRun_ || state == RunRunning || state == RunFailed ||
           (state == RunSucceeded && Timer1->isActive()) || !libraryGate().idle();
}

bool TForm1::writingPad() const {
    const std::int32_t state = RunState.load();
    return libraryGate().workerAlive() && (state == RunRunning || state == RunFailed || stoppingRun_);
}

void TForm1::stopWorkerAndWait() {
    core::setRunState(RunState, RunIdle);
    libraryGate().requestStop();
    // The worker may still hand a library message to this thread, so events
    // run meanwhile; a short timer wakes the loop to look again.
    QEventLoop loop;
    QTimer poll;
    poll.setInterval(20);
    QObject::connect(&poll, &QTimer::timeout, &loop, [&loop] {
        if (!libraryGate().workerAlive()) loop.quit();
    });
    poll.start();
    if (libraryGate().workerAlive()) loop.exec();
}

bool TForm1::imageReadyToFlash() {
    if (Edit1->text().isEmpty() || !ImageLoaded) {
        prompts_->showMessage(QStringLiteral("请输入文件"), MessageKind::Information);
        return false;
    }
    // The file is shared by every window of the user: flash it only as this
    // window wrote it. One byte more than an image shows a longer file.
    std::vector<std::uint8_t> bytes(ImageSize + 1);
    const auto read = platform::readFileNoFollow(TempImagePath.toStdString(), bytes);
    if (read) bytes.resize(*read);
    if (!read || QCryptographicHash::hash(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())),
                                          QCryptographicHash::Sha256) != ImageDigest) {
        prompts_->showMessage(QStringLiteral("The firmware image was replaced since this window loaded it "
                                             "(by another window?); please load the file again."),
                              MessageKind::Information);
        return false;
    }
    return true;
}

void TForm1::showNoPad() {
    // A pad of ours that the user may not open is found, not missing.
    if (hid_) {
        const core::PadList list = core::listPads(*hid_, static_cast<std::uint16_t>(AppVid));
        for (const core::UnopenedDevice& device : list.unopened) {
            if (!device.permissionDenied) continue;
            const char* installer = platform::Is64BitHost() ? "Install_amd_64bit" : "Install_i386_32bit";
            prompts_->showMessage(
                QStringLiteral("A pad was found at %1 but cannot be opened (%2): install the device rules with "
                               "the driver installer beside padflash (%3), then plug the pad in again.")
                    .arg(QString::fromStdString(device.path), QString::fromStdString(device.reason),
                         QString::fromLatin1(installer)),
                MessageKind::Information);
            return;
        }
    }
    prompts_->showMessage(QStringLiteral("没有正确的手柄连接"), MessageKind::Information);
}

void TForm1::setProgress(int value) {
    // A value above the bar's maximum shows as a full bar.
    ProgressBar1->setValue(std::clamp(value, ProgressBar1->minimum(), ProgressBar1->maximum()));
}

void TForm1::BeginISPClick(QObject*) {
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

    SetHintStr(QStringLiteral(" "), 0);
    SetHintStr(QStringLiteral(" "), 1);
    if (!imageReadyToFlash()) return;
    // A new run: the last one's red result goes.
    if (Label5->text() == QLatin1String("ISP Faile")) {
        showResult(Label5, QString(16, QLatin1Char(' ')), QGuiApplication::palette().color(QPalette::WindowText));
    }
    setProgress(10);
    QCoreApplication::processEvents();

    if (!AppDeviceConnected && !IspDeviceConnected) {
        showNoPad();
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
    // Until the worker moves on, the status names no step of an earlier run.
    RunStep = core::StepConnect;
    const bool loaded = ispLibraryLoaded();
    runLibraryLoaded_ = loaded;
    // Only this run's failures explain its result.
    libraryGate().clearFailure();
    // The worker keeps the run lock until it has let go of the pad.
    auto held = std::make_shared<core::RunLock>(std::move(lock));
    const core::StepRetries retries = RunRetries;
    const bool started = libraryGate().startWorker([loaded, held, retries] {
        core::Orvik71K4600ISP worker(libraryGate(), loaded, RunState, RunStep, retries);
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

void TForm1::showRunStep() {
    const std::int32_t step = RunStep.load();
    if (step >= 0 && static_cast<std::size_t>(step) < StepTexts.size()) SetHintStr(StepTexts[step], 0);
}

void TForm1::endFailedRun() {
    stoppingRun_ = false;
    Timer1->stop();
    // The step the worker stopped at, now that it no longer moves.
    showRunStep();
    prompts_->showMessage(QStringLiteral("ISP Faile"), MessageKind::Failure);
    showResult(Label5, QStringLiteral("ISP Faile"), QColor(255, 0, 0));
    SetHintStr(QString::fromStdString(core::runFailureReason(runFailure_)), 1);
}

void TForm1::Timer1Timer(QObject*) {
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
        // Before the stop, whose own failure says nothing about the run.
        runFailure_ = core::RunFailure{runLibraryLoaded_, RunSeconds, RunStep.load(), libraryGate().lastFailure()};
        // The library's call under way ends at its next page; a library
        // that cannot be stopped finishes its call after the result.
        if (libraryGate().requestStop() && libraryGate().inCall()) {
            stoppingRun_ = true;
            return;
        }
        endFailedRun();
    } else if (state == RunFailed) {
        // The worker gave up: a step kept failing, or the flash differs.
        runFailure_ = core::RunFailure{runLibraryLoaded_, std::nullopt, RunStep.load(), libraryGate().lastFailure()};
        setProgress(0);
        core::setRunState(RunState, RunIdle);
        RunTicks = 0;
        endFailedRun();
    } else if (state == RunSucceeded) {
        core::setRunState(RunState, RunIdle);
        Timer1->stop();
        setProgress(ProgressBar1->maximum());
        prompts_->showMessage(QStringLiteral("ISP OK"), MessageKind::Success);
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
