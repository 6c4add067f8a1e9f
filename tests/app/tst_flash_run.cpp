// The flash run in the window: Run, the enter-ISP wait, the worker and
// Timer1's result, against a stand-in library whose exports count their calls
// and answer from a script. Timers are driven by calling their handlers; the
// event loop runs only inside the window's own wait.

#include "edit_box.h"
#include "label.h"
#include "status_bar.h"
#include "fake_library.h"

#include <QProgressBar>
#include <QTimer>

using namespace padflash;
using namespace padflash::test;

class FlashRunTest : public QObject {
    Q_OBJECT
private slots:
    void successfulRunFromApplicationMode();
    void runFromIspModeSkipsTheReconnect();
    void eraseAlwaysFailingIsGivenUp();
    void failedExitIsCalledOnce();
    void reconnectFailureStandsThoughTheDeviceCame();
    void waitRunsOutAfterItsLimit();
    void emptyFileBox();
    void noDevice();
    void noLibrary();
    void runAfterAGiveUpStartsAfresh();
    void clicksDuringTheWaitAndARunChangeNothing();
    void closingDuringTheWaitEndsIt();
    void anotherFlashKeepsThePad();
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
    QCOMPARE(RunState.load(), RunRunning);
    QCOMPARE(IspArmed, 0);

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
    RunState.wait(RunRunning);
    QCOMPARE(RunState.load(), RunSucceeded);
    f.tick();

    QCOMPARE(f.panel0.mid(4), (QStringList{"MassErase flash...", "Download file... ", "ISP OK!"}));
    QCOMPARE(f.prompts.texts(), QStringList{"ISP OK"});
    QCOMPARE(f.prompts.messages.front().kind, MessageKind::Success); // with its icon
    QCOMPARE(f.form->Label5->text(), QStringLiteral("ISP OK"));
    QCOMPARE(f.label5Colour(), Green);
    QCOMPARE(f.progress(), 500);
    QVERIFY(!f.form->Timer1->isActive());
    QCOMPARE(RunState.load(), RunIdle);
    for (const char* name : {"USBMassErase165", "USBDownload165", "USBExitIsp"}) QCOMPARE(lib.calls(name), 1);
    libraryGate().waitForWorker();
    QVERIFY(!lib.overlapSeen());
}

void FlashRunTest::runFromIspModeSkipsTheReconnect() {
    RunFixture f;
    FakeLibrary lib;
    f.plugIspDevice();
    f.run();
    QCOMPARE(f.panel0, QStringList{" "});
    QCOMPARE(f.progress(), 10);
    QCOMPARE(lib.calls("USBReconnect"), 0);
    RunState.wait(RunRunning);
    f.tick();
    QCOMPARE(f.prompts.texts(), QStringList{"ISP OK"});
    QCOMPARE(f.panel(0), QStringLiteral("ISP OK!"));
}

void FlashRunTest::eraseAlwaysFailingIsGivenUp() {
    RunFixture f;
    FakeLibrary lib;
    lib.script("USBMassErase165", {1});
    f.plugIspDevice();
    f.run();
    QVERIFY(lib.await("USBMassErase165", 3));
    f.tick(100);
    QCOMPARE(f.panel(0), QStringLiteral("MassErase flash..."));
    QVERIFY(f.prompts.messages.empty());
    QCOMPARE(RunState.load(), RunRunning);
    f.tick();
    QCOMPARE(f.prompts.texts(), QStringList{"ISP Faile"});
    QCOMPARE(f.prompts.messages.front().kind, MessageKind::Failure); // with its icon
    QCOMPARE(f.form->Label5->text(), QStringLiteral("ISP Faile"));
    QCOMPARE(f.label5Colour(), Red);
    QCOMPARE(f.progress(), 0);
    QCOMPARE(RunState.load(), RunIdle);
    QCOMPARE(RunTicks.load(), 0);
    QVERIFY(!f.form->Timer1->isActive());
    QCOMPARE(f.panel(0), QStringLiteral("MassErase flash..."));
    libraryGate().waitForWorker();
    QVERIFY(lib.calls("USBMassErase165") >= 3);
    QCOMPARE(lib.calls("USBDownload165"), 0);
}

void FlashRunTest::failedExitIsCalledOnce() {
    RunFixture f;
    FakeLibrary lib;
    lib.script("USBExitIsp", {1});
    f.plugIspDevice();
    f.run();
    QVERIFY(lib.await("USBExitIsp", 1));
    f.tick(100);
    QCOMPARE(f.panel(0), QStringLiteral("ISP OK!"));
    QVERIFY(f.prompts.messages.empty());
    f.tick();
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
    QVERIFY(IspDeviceConnected);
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
    QCOMPARE(WaitTicks.load(), 20);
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
}

void FlashRunTest::runAfterAGiveUpStartsAfresh() {
    RunFixture f;
    FakeLibrary lib;
    lib.script("USBDownload165", {1});
    f.plugIspDevice();
    f.run();
    QVERIFY(lib.await("USBDownload165", 2));
    f.tick(101);
    QCOMPARE(f.prompts.texts(), QStringList{"ISP Faile"});
    libraryGate().waitForWorker();

    lib.script("USBDownload165", {0});
    lib.hold("USBMassErase165", true);
    f.run();
    QCOMPARE(RunTicks.load(), 0);
    QVERIFY(lib.await("USBMassErase165", 2));
    f.tick();
    // The new run's own step, not the step the last one failed on.
    QCOMPARE(f.panel(0), QStringLiteral("MassErase flash..."));
    QCOMPARE(RunTicks.load(), 1);
    lib.hold("USBMassErase165", false);
    RunState.wait(RunRunning);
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

    // Given up, but the worker is still inside its call.
    f.tick(101);
    QCOMPARE(f.prompts.texts(), QStringList{"ISP Faile"});
    QVERIFY(libraryGate().workerAlive());
    f.run();
    QCOMPARE(f.panel(1), QStringLiteral("mark"));
    QVERIFY(!f.form->Timer1->isActive());
    QCOMPARE(RunState.load(), RunIdle);

    lib.hold("USBMassErase165", false);
    libraryGate().waitForWorker();
    QCOMPARE(lib.calls("USBDownload165"), 0); // the given-up worker started no further step
    f.run();
    QVERIFY(f.form->Timer1->isActive());
    RunState.wait(RunRunning);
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
    for (const QString& text : f.prompts.texts()) QVERIFY2(text.contains(QLatin1String("padflash-cli flash")), qPrintable(text));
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
    RunState.wait(RunRunning);
    awaitWorkerEnd();
    QVERIFY(core::RunLock::tryAcquire(why));
}

QTEST_MAIN(FlashRunTest)
#include "tst_flash_run.moc"
