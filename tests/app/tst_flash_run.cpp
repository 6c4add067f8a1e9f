// The flash run in the window: Run, the enter-ISP wait, the worker and
// Timer1's result, against a stand-in library whose exports count their calls
// and answer from a script. Timers are driven by calling their handlers; the
// event loop runs only inside the window's own wait.

#include "edit_box.h"
#include "label.h"
#include "status_bar.h"
#include "fake_library.h"

#include "padflash/temp_image.h"

#include <QProgressBar>
#include <QTimer>

#include <chrono>

using namespace padflash;
using namespace padflash::test;

class FlashRunTest : public QObject {
    Q_OBJECT
private slots:
    void successfulRunFromApplicationMode();
    void runFromIspModeSkipsTheReconnect();
    void eraseAlwaysFailingIsGivenUp();
    void retriesPauseBetweenTries();
    void verifyMismatchFailsAtOnce();
    void giveUpWaitsForTheLibraryToStop();
    void failedExitIsCalledOnce();
    void reconnectFailureStandsThoughTheDeviceCame();
    void waitRunsOutAfterItsLimit();
    void emptyFileBox();
    void noDevice();
    void noLibrary();
    void runAfterAGiveUpStartsAfresh();
    void reasonIsTheRunsOwn();
    void clicksDuringTheWaitAndARunChangeNothing();
    void closingDuringTheWaitEndsIt();
    void anotherFlashKeepsThePad();
    void runNeedsALoadedImage_data();
    void runNeedsALoadedImage();
    void replacedImageIsRefused();
    void padThatCannotBeOpened();
    void closingDuringAWriteAsksFirst();
    void runWhileThePadRestartsWritesNothing();
};

void FlashRunTest::successfulRunFromApplicationMode() {
    RunFixture f;
    FakeLibrary lib;
    f.plugPad();
    QCOMPARE(f.form->lConnect->text(), QStringLiteral("  Connect"));
    f.onWait = [&f] { f.modeChange(); };
    lib.hold("USBMassErase165", true);
    f.run();

    QCOMPARE(f.panel0, (QStringList{" ", "waiting install driver", "installing driver", "Enter ISP OK"}));
    QCOMPARE(f.panel1, QStringList{" "});
    QCOMPARE(lib.calls("USBReconnect"), 1);
    QCOMPARE(f.progress(), 100);
    QVERIFY(f.form->Timer1->isActive());
    QVERIFY(!f.form->Timer2->isActive());
    QCOMPARE(state().RunState.load(), RunRunning);
    QCOMPARE(state().IspArmed, 0);

    QVERIFY(lib.await("USBMassErase165", 1));
    f.tick();
    QCOMPARE(f.panel(0), QStringLiteral("MassErase flash..."));
    QCOMPARE(f.progress(), 130);
    lib.hold("USBDownload165", true);
    lib.hold("USBMassErase165", false);
    QVERIFY(lib.await("USBDownload165", 1));
    f.tick();
    QCOMPARE(f.panel(0), QStringLiteral("Download file... "));
    lib.hold("USBDownload165", false);
    state().RunState.wait(RunRunning);
    QCOMPARE(state().RunState.load(), RunSucceeded);
    f.tick();

    QCOMPARE(f.panel0.mid(4), (QStringList{"MassErase flash...", "Download file... ", "ISP OK!"}));
    QCOMPARE(f.prompts.texts(), QStringList{"ISP OK"});
    QCOMPARE(f.prompts.messages.front().kind, MessageKind::Success); // with its icon
    QCOMPARE(f.form->Label5->text(), QStringLiteral("ISP OK"));
    QCOMPARE(f.label5Colour(), Green);
    QCOMPARE(f.progress(), 500);
    QVERIFY(!f.form->Timer1->isActive());
    QCOMPARE(state().RunState.load(), RunIdle);
    for (const char* name : {"USBMassErase165", "USBDownload165", "USBVerify165", "USBExitIsp"})
        QCOMPARE(lib.calls(name), 1);
    libraryGate().waitForWorker();
    QVERIFY(!lib.overlapSeen());
    QCOMPARE(lib.stops(1), 0);
}

void FlashRunTest::runFromIspModeSkipsTheReconnect() {
    RunFixture f;
    FakeLibrary lib;
    f.plugIspDevice();
    f.run();
    QCOMPARE(f.panel0, QStringList{" "});
    QCOMPARE(f.progress(), 10);
    QCOMPARE(lib.calls("USBReconnect"), 0);
    state().RunState.wait(RunRunning);
    f.tick();
    QCOMPARE(f.prompts.texts(), QStringList{"ISP OK"});
    QCOMPARE(f.panel(0), QStringLiteral("ISP OK!"));
}

void FlashRunTest::eraseAlwaysFailingIsGivenUp() {
    // A few tries, not ten seconds of them: the worker gives the run up and
    // the next tick says so.
    RunFixture f;
    FakeLibrary lib;
    state().RunRetries.pause = std::chrono::milliseconds(0);
    lib.script("USBMassErase165", {1});
    f.plugIspDevice();
    f.run();
    state().RunState.wait(RunRunning);
    QCOMPARE(state().RunState.load(), RunFailed);
    QCOMPARE(lib.calls("USBMassErase165"), state().RunRetries.attempts);
    QVERIFY(f.prompts.messages.empty());
    f.tick();
    QCOMPARE(f.prompts.texts(), QStringList{"ISP Faile"});
    QCOMPARE(f.prompts.messages.front().kind, MessageKind::Failure); // with its icon
    QCOMPARE(f.form->Label5->text(), QStringLiteral("ISP Faile"));
    QCOMPARE(f.label5Colour(), Red);
    QCOMPARE(f.progress(), 0);
    QCOMPARE(state().RunState.load(), RunIdle);
    QCOMPARE(state().RunTicks.load(), 0);
    QVERIFY(!f.form->Timer1->isActive());
    QCOMPARE(f.panel(0), QStringLiteral("MassErase flash..."));
    // Why, in the library's words, beside the result.
    QCOMPARE(f.panel(1), QStringLiteral("USBMassErase165 failed (stand-in)"));
    libraryGate().waitForWorker();
    QCOMPARE(lib.calls("USBMassErase165"), state().RunRetries.attempts);
    QCOMPARE(lib.calls("USBDownload165"), 0);
}

void FlashRunTest::retriesPauseBetweenTries() {
    // The pause between tries ends with the run: a give-up during it ends
    // the worker, which tries nothing more.
    RunFixture f;
    FakeLibrary lib;
    state().RunRetries.pause = std::chrono::hours(1);
    lib.script("USBDownload165", {1});
    f.plugIspDevice();
    f.run();
    QVERIFY(lib.await("USBDownload165", 1));
    f.tick(100);
    QVERIFY(f.tickUntilResult());
    QCOMPARE(f.prompts.texts(), QStringList{"ISP Faile"});
    QCOMPARE(f.panel(0), QStringLiteral("Download file... "));
    QCOMPARE(f.panel(1), QStringLiteral("no result within 10 s; USBDownload165 failed (stand-in)"));
    libraryGate().waitForWorker();
    QCOMPARE(lib.calls("USBDownload165"), 1);
}

void FlashRunTest::verifyMismatchFailsAtOnce() {
    RunFixture f;
    FakeLibrary lib;
    lib.script("USBVerify165", {0});
    f.plugIspDevice();
    f.run();
    state().RunState.wait(RunRunning);
    QCOMPARE(state().RunState.load(), RunFailed);
    f.tick();
    QCOMPARE(f.prompts.texts(), QStringList{"ISP Faile"});
    QCOMPARE(f.form->Label5->text(), QStringLiteral("ISP Faile"));
    QCOMPARE(f.label5Colour(), Red);
    QCOMPARE(f.panel(0), QStringLiteral("Verify flash..."));
    QVERIFY(!f.form->Timer1->isActive());
    libraryGate().waitForWorker();
    // Not tried again, and the pad stays in ISP mode for the next run.
    QCOMPARE(lib.calls("USBVerify165"), 1);
    QCOMPARE(lib.calls("USBExitIsp"), 0);
}

void FlashRunTest::giveUpWaitsForTheLibraryToStop() {
    // The library is inside the download when the run is given up: it is
    // told to stop, and the result waits until its call has returned.
    RunFixture f;
    FakeLibrary lib;
    lib.hold("USBDownload165", true);
    f.plugIspDevice();
    f.run();
    QVERIFY(lib.await("USBDownload165", 1));
    f.tick(101);
    QCOMPARE(lib.stops(1), 1);
    QVERIFY(f.prompts.messages.empty());
    QVERIFY(f.form->Timer1->isActive());
    QCOMPARE(state().RunState.load(), RunIdle);
    f.tick(5);
    QVERIFY(f.prompts.messages.empty());
    QVERIFY(f.form->Label5->text() != QLatin1String("ISP Faile"));

    lib.hold("USBDownload165", false);
    libraryGate().waitForWorker();
    f.tick();
    QCOMPARE(f.prompts.texts(), QStringList{"ISP Faile"});
    QCOMPARE(f.label5Colour(), Red);
    QVERIFY(!f.form->Timer1->isActive());
    // The step it stopped at, and nothing after it.
    QCOMPARE(f.panel(0), QStringLiteral("Download file... "));
    // The call was slow, not failing: the stop's own failure is no reason.
    QCOMPARE(f.panel(1), QStringLiteral("no result within 10 s; the write had not finished"));
    for (const char* name : {"USBVerify165", "USBExitIsp"}) QCOMPARE(lib.calls(name), 0);
    // The stop ends with the worker: the library works again.
    QCOMPARE(lib.stops(0), 1);
    QCOMPARE(libraryGate().call("USBExitIsp"), 0);
}

void FlashRunTest::failedExitIsCalledOnce() {
    RunFixture f;
    FakeLibrary lib;
    // A worker that tried the exit again would still be running when a check
    // fails: the run ends with the test, so the tests after it still run.
    struct EndRun {
        ~EndRun() { core::setRunState(state().RunState, RunIdle); }
    } endRun;
    lib.script("USBExitIsp", {1});
    f.plugIspDevice();
    f.run();
    QVERIFY(lib.await("USBExitIsp", 1));
    f.tick(100);
    QCOMPARE(f.panel(0), QStringLiteral("ISP OK!"));
    QVERIFY(f.prompts.messages.empty());
    QVERIFY(f.tickUntilResult());
    QCOMPARE(f.prompts.texts(), QStringList{"ISP Faile"});
    // The idle worker wakes on the give-up and ends.
    libraryGate().waitForWorker();
    QCOMPARE(lib.calls("USBExitIsp"), 1);
}

void FlashRunTest::reconnectFailureStandsThoughTheDeviceCame() {
    RunFixture f;
    FakeLibrary lib;
    lib.script("USBReconnect", {1});
    f.plugPad();
    f.onWait = [&f] { f.modeChange(); };
    f.run();
    QVERIFY(state().IspDeviceConnected);
    QCOMPARE(f.panel(0), QStringLiteral("Enter ISP faile"));
    QVERIFY(!f.form->Timer1->isActive());
    QVERIFY(!f.form->Timer2->isActive());
    QVERIFY(!libraryGate().workerAlive());
    QCOMPARE(f.progress(), 500);
    QVERIFY(f.prompts.messages.empty());
    QCOMPARE(lib.calls("USBMassErase165"), 0);
}

void FlashRunTest::waitRunsOutAfterItsLimit() {
    RunFixture f;
    FakeLibrary lib;
    f.plugPad();
    f.onWait = [&f] {
        for (int i = 0; i < 19; ++i) f.form->Timer2Timer(f.form->Timer2);
        QVERIFY(f.form->Timer2->isActive());
        QCOMPARE(f.progress(), 500); // 950 shows as a full bar
        f.form->Timer2Timer(f.form->Timer2);
    };
    f.run();
    QCOMPARE(state().WaitTicks.load(), 20);
    QVERIFY(!f.form->Timer2->isActive());
    QCOMPARE(f.prompts.texts(), QStringList{"waiting install driver"});
    QCOMPARE(f.panel0.mid(f.panel0.size() - 2), (QStringList{"waiting install driver", "Enter ISP faile"}));
    QVERIFY(!f.form->Timer1->isActive());
    QCOMPARE(f.progress(), 500);
}

void FlashRunTest::emptyFileBox() {
    RunFixture f;
    FakeLibrary lib;
    f.plugIspDevice();
    f.form->Edit1->setText(QString());
    f.form->Label5->setText(QStringLiteral("ISP OK"));
    f.run();
    QCOMPARE(f.panel0, QStringList{" "});
    QCOMPARE(f.panel1, QStringList{" "});
    QCOMPARE(f.prompts.texts(), QStringList{"请输入文件"});
    QCOMPARE(f.progress(), 0);
    QCOMPARE(f.form->Label5->text(), QStringLiteral("ISP OK"));
    QVERIFY(!libraryGate().workerAlive());
}

void FlashRunTest::noDevice() {
    RunFixture f;
    FakeLibrary lib;
    f.run();
    QCOMPARE(f.progress(), 10);
    QCOMPARE(f.prompts.texts(), QStringList{"没有正确的手柄连接"});
    QCOMPARE(lib.calls("USBReconnect"), 0);
    QVERIFY(!f.form->Timer1->isActive());
}

void FlashRunTest::noLibrary() {
    QTemporaryDir dir;
    const QString notALibrary = dir.filePath(QStringLiteral("not-a-library"));
    QVERIFY(writeAll(notALibrary, "not a library"));
    RunFixture f(notALibrary);
    QVERIFY(!ispLibraryLoaded());
    f.plugIspDevice();
    f.run();
    libraryGate().waitForWorker(); // returns at once without a library
    f.tick(100);
    QCOMPARE(f.panel(0), QStringLiteral("Connect writer... "));
    f.tick();
    QCOMPARE(f.prompts.texts(), QStringList{"ISP Faile"});
    QCOMPARE(f.panel(1), QStringLiteral("the ISP library is not loaded"));
}

void FlashRunTest::reasonIsTheRunsOwn() {
    // A failure of the last run does not explain this one.
    RunFixture f;
    FakeLibrary lib;
    state().RunRetries.pause = std::chrono::milliseconds(0);
    lib.script("USBDownload165", {1});
    f.plugIspDevice();
    f.run();
    state().RunState.wait(RunRunning);
    f.tick();
    QCOMPARE(f.panel(1), QStringLiteral("USBDownload165 failed (stand-in)"));
    libraryGate().waitForWorker();

    lib.hold("USBMassErase165", true);
    f.run();
    QCOMPARE(f.panel(1), QStringLiteral(" "));
    QVERIFY(lib.await("USBMassErase165", 2));
    f.tick(101);
    lib.hold("USBMassErase165", false);
    libraryGate().waitForWorker();
    QVERIFY(f.tickUntilResult());
    QCOMPARE(f.prompts.texts(), (QStringList{"ISP Faile", "ISP Faile"}));
    QCOMPARE(f.panel(1), QStringLiteral("no result within 10 s; the erase had not finished"));
}

void FlashRunTest::runAfterAGiveUpStartsAfresh() {
    RunFixture f;
    FakeLibrary lib;
    lib.script("USBDownload165", {1});
    f.plugIspDevice();
    f.run();
    QVERIFY(lib.await("USBDownload165", 2));
    f.tick(100);
    QVERIFY(f.tickUntilResult());
    QCOMPARE(f.prompts.texts(), QStringList{"ISP Faile"});
    libraryGate().waitForWorker();

    lib.script("USBDownload165", {0});
    lib.hold("USBMassErase165", true);
    QCOMPARE(f.form->Label5->text(), QStringLiteral("ISP Faile"));
    f.run();
    QCOMPARE(state().RunTicks.load(), 0);
    // The new run takes the red result away.
    QCOMPARE(f.form->Label5->text().trimmed(), QString());
    QVERIFY(lib.await("USBMassErase165", 2));
    f.tick();
    // The new run's own step, not the step the last one failed on.
    QCOMPARE(f.panel(0), QStringLiteral("MassErase flash..."));
    QCOMPARE(state().RunTicks.load(), 1);
    lib.hold("USBMassErase165", false);
    state().RunState.wait(RunRunning);
    f.tick();
    QCOMPARE(f.prompts.texts(), (QStringList{"ISP Faile", "ISP OK"}));
    QCOMPARE(f.label5Colour(), Green);
}

void FlashRunTest::clicksDuringTheWaitAndARunChangeNothing() {
    RunFixture f;
    FakeLibrary lib;
    f.plugPad();
    // A click on Run inside the wait: ignored, the wait goes on.
    f.onWait = [&f] {
        f.run();
        f.modeChange();
    };
    lib.hold("USBMassErase165", true);
    f.run();
    QCOMPARE(lib.calls("USBReconnect"), 1);
    QVERIFY(lib.await("USBMassErase165", 1));

    // While the worker is inside the library.
    f.form->SetHintStr(QStringLiteral("mark"), 1);
    const QStringList before = f.panel0;
    f.run();
    QCOMPARE(f.panel(1), QStringLiteral("mark"));
    QCOMPARE(f.panel0, before);

    // Given up, but the worker is still inside its call: the result waits
    // for the call to stop.
    f.tick(101);
    QVERIFY(f.prompts.messages.empty());
    QVERIFY(libraryGate().workerAlive());
    f.run();
    QCOMPARE(f.panel(1), QStringLiteral("mark"));
    QVERIFY(f.form->Timer1->isActive());
    QCOMPARE(state().RunState.load(), RunIdle);

    lib.hold("USBMassErase165", false);
    libraryGate().waitForWorker();
    f.tick();
    QCOMPARE(f.prompts.texts(), QStringList{"ISP Faile"});
    QVERIFY(!f.form->Timer1->isActive());
    QCOMPARE(lib.calls("USBDownload165"), 0); // the given-up worker started no further step
    f.run();
    QVERIFY(f.form->Timer1->isActive());
    state().RunState.wait(RunRunning);
    libraryGate().waitForWorker();
    QVERIFY(!lib.overlapSeen());
}

void FlashRunTest::closingDuringTheWaitEndsIt() {
    RunFixture f;
    FakeLibrary lib;
    f.plugPad();
    f.form->show();
    f.onWait = [&f] { QVERIFY(f.form->close()); };
    f.run();
    QVERIFY(!f.form->isVisible());
    QVERIFY(!f.form->Timer2->isActive());
    QVERIFY(f.prompts.messages.empty());
    QVERIFY(!libraryGate().workerAlive());
    QVERIFY(!f.form->Timer1->isActive());
}

void FlashRunTest::anotherFlashKeepsThePad() {
    RunFixture f;
    FakeLibrary lib;
    f.plugPad();
    std::string why;
    std::optional<core::RunLock> other = core::RunLock::tryAcquire("padflash-cli flash", why);
    QVERIFY(other);
    f.run();
    f.form->MassEraseClick(f.form->MassErase);
    QCOMPARE(f.prompts.messages.size(), std::size_t{2});
    for (const QString& text : f.prompts.texts())
        QVERIFY2(text.contains(QLatin1String("padflash-cli flash")), qPrintable(text));
    QCOMPARE(lib.calls("USBReconnect"), 0);
    QCOMPARE(lib.calls("USBMassErase165"), 0);
    QVERIFY(!f.form->Timer1->isActive());

    // Free again: the run takes the lock and keeps it until its worker ends.
    other.reset();
    f.onWait = [&f] { f.modeChange(); };
    lib.hold("USBMassErase165", true);
    f.run();
    QVERIFY(lib.await("USBMassErase165", 1));
    QVERIFY(!core::RunLock::tryAcquire(why));
    lib.hold("USBMassErase165", false);
    state().RunState.wait(RunRunning);
    awaitWorkerEnd();
    QVERIFY(core::RunLock::tryAcquire(why));
}

void FlashRunTest::runNeedsALoadedImage_data() {
    QTest::addColumn<QString>("how");
    QTest::newRow("typed path, nothing loaded") << "typed";
    QTest::newRow("load good, then a missing file") << "missing";
    QTest::newRow("load good, then an empty file") << "empty";
    QTest::newRow("load good, then the image file deleted") << "deleted";
    QTest::newRow("load good, then one byte appended to the image file") << "longer";
}

void FlashRunTest::runNeedsALoadedImage() {
    // Nothing is erased or written for an image that is not there as it was loaded.
    QFETCH(QString, how);
    RunFixture f(FakeLibraryFile, how != QLatin1String("typed"));
    FakeLibrary lib;
    f.plugIspDevice();
    QStringList expected;
    if (how == QLatin1String("typed")) {
        f.form->Edit1->setText(f.firmwarePath);
    } else if (how == QLatin1String("missing")) {
        const QString missing = QDir(f.filesDir.path()).filePath(QStringLiteral("missing.bin"));
        f.loadFile(missing);
        expected << QStringLiteral("Cannot open file %1").arg(missing);
    } else if (how == QLatin1String("empty")) {
        const QString empty = QDir(f.filesDir.path()).filePath(QStringLiteral("empty.bin"));
        QVERIFY(writeAll(empty, QByteArray()));
        f.loadFile(empty);
        expected << QStringLiteral("File is empty");
        QCOMPARE(f.prompts.messages.back().kind, MessageKind::Error);
    } else if (how == QLatin1String("longer")) {
        // Its first 64 KiB are still the loaded image: only the length tells.
        QFile image(f.tempImage());
        QVERIFY(image.open(QIODevice::Append));
        QCOMPARE(image.write("\xFF", 1), qint64(1));
        image.close();
        QCOMPARE(QFileInfo(f.tempImage()).size(), qint64(65537));
        expected << QStringLiteral("The firmware image was replaced since this window loaded it (by another "
                                   "window?); please load the file again.");
    } else {
        QVERIFY(QFile::remove(f.tempImage()));
        expected << QStringLiteral("The firmware image was replaced since this window loaded it (by another "
                                   "window?); please load the file again.");
    }
    QVERIFY(!f.form->Edit1->text().isEmpty());
    f.run();
    if (how != QLatin1String("deleted") && how != QLatin1String("longer")) expected << QStringLiteral("请输入文件");
    QCOMPARE(f.prompts.texts(), expected);
    QVERIFY(!f.form->Timer1->isActive());
    QVERIFY(!libraryGate().workerAlive());
    QCOMPARE(lib.calls("USBMassErase165"), 0);
    QCOMPARE(lib.calls("USBDownload165"), 0);
}

void FlashRunTest::replacedImageIsRefused() {
    // Another window of the user loaded its own file since: the image file
    // is no longer this window's.
    RunFixture f;
    FakeLibrary lib;
    f.plugIspDevice();
    const QByteArray theirs(65536, '\x5A');
    QVERIFY(platform::writeFileNoFollow(f.tempImage().toStdString(),
                                        std::span(reinterpret_cast<const std::uint8_t*>(theirs.data()), 65536)));
    f.run();
    QCOMPARE(f.prompts.texts().size(), qsizetype(1));
    QVERIFY(f.prompts.texts().front().contains(QLatin1String("please load the file again")));
    QCOMPARE(lib.calls("USBMassErase165"), 0);
    QVERIFY(!f.form->Timer1->isActive());

    // Loaded again, it is this window's image once more.
    f.loadFile(f.firmwarePath);
    f.run();
    state().RunState.wait(RunRunning);
    f.tick();
    QCOMPARE(f.prompts.texts().back(), QStringLiteral("ISP OK"));
}

void FlashRunTest::padThatCannotBeOpened() {
    RunFixture f;
    FakeLibrary lib;
    fakes::FakeHidDevice pad = hidDevice("/dev/hidraw7", 0x11C0, 0x4650);
    pad.openable = false;
    f.hid.devices.push_back(pad);
    f.devicePass();
    QVERIFY(!state().AppDeviceConnected);
    f.run();
    QCOMPARE(f.prompts.texts(),
             QStringList{"A pad was found at /dev/hidraw7 but cannot be opened (EACCES (Permission denied)): install "
                         "the device rules with the driver installer beside padflash (Install_amd_64bit), then "
                         "plug the pad in again."});
    QCOMPARE(lib.calls("USBReconnect"), 0);

    // Another vendor's device that cannot be opened is no pad.
    f.hid.devices.front().attributes.VendorID = 0x046D;
    f.prompts.messages.clear();
    f.run();
    QCOMPARE(f.prompts.texts(), QStringList{"没有正确的手柄连接"});
}

void FlashRunTest::closingDuringAWriteAsksFirst() {
    RunFixture f;
    FakeLibrary lib;
    f.plugIspDevice();
    f.form->show();
    lib.hold("USBDownload165", true);
    f.run();
    QVERIFY(lib.await("USBDownload165", 1));

    // No: the window stays and the write goes on.
    QVERIFY(!f.form->close());
    QCOMPARE(f.prompts.questions.size(), qsizetype(1));
    QVERIFY(f.form->isVisible());
    QCOMPARE(lib.stops(1), 0);
    QCOMPARE(state().RunState.load(), RunRunning);

    // Yes: the library stops at its next page (the held call returns), and
    // the window closes once the worker has let go of the pad.
    f.prompts.yes = true;
    f.prompts.onQuestion = [&lib](const QString&) {
        QTimer::singleShot(50, [&lib] { lib.hold("USBDownload165", false); });
    };
    QVERIFY(f.form->close());
    QVERIFY(!f.form->isVisible());
    QCOMPARE(f.prompts.questions.size(), qsizetype(2));
    QVERIFY(!libraryGate().workerAlive());
    QCOMPARE(lib.stops(1), 1);
    for (const char* name : {"USBVerify165", "USBExitIsp"}) QCOMPARE(lib.calls(name), 0);
    QVERIFY(f.prompts.messages.empty());
    std::string why;
    QVERIFY(core::RunLock::tryAcquire(why));
}

void FlashRunTest::runWhileThePadRestartsWritesNothing() {
    // After "ISP OK" the loader has left ISP mode, but the device pass that
    // sees its device go comes only once the pad has restarted: a Run in
    // between finds no pad, and writes nothing to the loader.
    RunFixture f;
    FakeLibrary lib;
    f.plugPad();
    f.onWait = [&f] { f.modeChange(); };
    f.run();
    state().RunState.wait(RunRunning);
    libraryGate().waitForWorker();
    f.tick();
    QCOMPARE(f.prompts.texts(), QStringList{"ISP OK"});
    QVERIFY(state().IspDevice); // still held: the controller has not seen it go
    QCOMPARE(f.form->lConnect->text(), QStringLiteral(" ISP Connect"));

    f.run();
    // An enumeration meanwhile, which still offers the device, changes nothing.
    f.form->HidCtlDeviceChange(f.form->HidCtl);
    f.run();
    QCOMPARE(f.prompts.texts(), (QStringList{"ISP OK", "没有正确的手柄连接", "没有正确的手柄连接"}));
    QVERIFY(!f.form->Timer1->isActive());
    QVERIFY(!libraryGate().workerAlive());
    for (const char* name : {"USBReconnect", "USBMassErase165", "USBDownload165", "USBExitIsp"})
        QCOMPARE(lib.calls(name), 1);

    // The pad is back in application mode: Run takes the usual way.
    f.hid.devices.clear();
    f.devicePass();
    QCOMPARE(f.form->lConnect->text(), QStringLiteral("ISP DisConnect"));
    f.plugPad();
    f.onWait = [&f] { f.modeChange(); };
    f.run();
    state().RunState.wait(RunRunning);
    f.tick();
    QCOMPARE(f.prompts.texts().back(), QStringLiteral("ISP OK"));
    for (const char* name : {"USBReconnect", "USBMassErase165", "USBDownload165", "USBExitIsp"})
        QCOMPARE(lib.calls(name), 2);
}

QTEST_MAIN(FlashRunTest)
#include "tst_flash_run.moc"
