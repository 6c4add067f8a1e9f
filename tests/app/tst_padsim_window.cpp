// The window inside padsim: its device controller on the real Linux layers
// and udev notices, following the virtual pad through a mode change and back.
// Each test function runs in a fresh padsim (see CMakeLists.txt).

#include "edit_box.h"
#include "firmware_image.h"
#include "hid_controller.h"
#include "label.h"
#include "status_bar.h"

#include <QPushButton>
#include "library_file.h"
#include "test_support.h"

#include "isp_exports.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QTimer>

#include "padflash/temp_image.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

using namespace padflash;
using namespace padflash::test;

namespace {

constexpr int DeviceTimeoutMs = 15000;

// Records the connection text after every device event the window handles.
class DisplayRecorder {
public:
    explicit DisplayRecorder(TForm1& form) : form_(form) {
        core::HidController& devices = form.HidCtl->devices();
        auto unplug = devices.OnDeviceUnplug;
        devices.OnDeviceUnplug = [this, unplug](core::HidDevice& device) {
            unplug(device);
            record();
        };
        auto change = devices.OnDeviceChange;
        devices.OnDeviceChange = [this, change] {
            change();
            record();
        };
    }
    QStringList texts;
    QElapsedTimer lastChange;

private:
    void record() {
        const QString text = form_.lConnect->text();
        if (texts.isEmpty() || texts.back() != text) {
            texts << text;
            lastChange.start();
        }
    }
    TForm1& form_;
};

std::int32_t callExport(const char* name) {
    auto fn = reinterpret_cast<IspCommandFn>(IspLibrary->resolve(name));
    if (!fn) qFatal("no export %s", name);
    return fn();
}

QByteArray imageWithVersion(std::uint8_t major, std::uint8_t minor) {
    QByteArray image(65536, '\0');
    for (int i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 7 + 3);
    image[0xF7FC] = static_cast<char>(major);
    image[0xF7FD] = static_cast<char>(minor);
    return image;
}

// A firmware file as delivered: version 1.06, its first three blocks
// scrambled, the mark and count at the end. `plain` gets the image the pad
// must end up with.
QByteArray demoFirmware(QByteArray& plain) {
    plain = imageWithVersion(0x01, 0x06);
    plain[0xFFF0] = plain[0xFFF1] = plain[0xFFF2] = 0;
    QByteArray file = plain;
    for (int i = 0; i < 3 * 256; ++i) file[i] = static_cast<char>(file[i] ^ ScrambleTable[i % 256]);
    file[0xFFF0] = 'E';
    file[0xFFF1] = 'n';
    file[0xFFF2] = 3;
    return file;
}

QString testDir() { return QString::fromLocal8Bit(qgetenv("PADSIM_TEST_DIR")); }

QByteArray padFlash() { return readAll(testDir() + QStringLiteral("/flash.bin")); }

// How many lines of padsim's request log hold `text`.
int countLogged(const char* text) {
    QFile log(testDir() + QStringLiteral("/requests.log"));
    if (!log.open(QIODevice::ReadOnly)) return 0;
    return static_cast<int>(log.readAll().count(text));
}

// The loader's requests as the log shows them: a page write (report 1,
// command A8), the erase and the exit (report 2, commands A7 and A9).
constexpr const char* PageWrite = "SET_FEATURE 01a8";
constexpr const char* Erase = "SET_FEATURE 02a7";
constexpr const char* Exit = "SET_FEATURE 02a9";

// A window inside padsim with the demo firmware loaded and the pad shown.
class PadsimRun : public FormFixture {
public:
    PadsimRun() : FormFixture(std::nullopt, FixtureOptions::systemHid()) {
        const QString file = QDir(filesDir.path()).filePath(QStringLiteral("demo.bin"));
        if (!writeAll(file, demoFirmware(plain))) qFatal("cannot write %s", qPrintable(file));
        prompts.answers.push_back(file);
        form->Button1Click(form->Button1);
        QObject::connect(form->StatusBar1, &StatusBar::panelTextSet, form.get(),
                         [this](int panel, const QString& text) {
                             if (panel == 0 && text == QLatin1String("installing driver") && onWait)
                                 QTimer::singleShot(0, form.get(), std::exchange(onWait, {}));
                         });
    }
    bool padShown() {
        return QTest::qWaitFor([this] { return form->lConnect->text() == QLatin1String("  Connect"); },
                               DeviceTimeoutMs);
    }
    void run() { form->BeginISPClick(form->BeginISP); }
    void load(const QString& path) {
        prompts.answers.push_back(path);
        form->Button1Click(form->Button1);
    }
    // Ends a run that cannot succeed without waiting Timer1's ten seconds;
    // the result comes once the library has stopped.
    void giveUp() {
        form->Timer1->stop();
        const std::size_t before = prompts.messages.size();
        for (int i = 0; i < 101; ++i) form->Timer1Timer(form->Timer1);
        if (!QTest::qWaitFor(
                [this, before] {
                    if (prompts.messages.size() == before) form->Timer1Timer(form->Timer1);
                    return prompts.messages.size() > before;
                },
                60000))
            qFatal("no result after the give-up");
        awaitWorkerEnd();
    }

    QByteArray plain;
    std::function<void()> onWait;
};

} // namespace

class PadsimWindowTest : public QObject {
    Q_OBJECT
private slots:
    void displayFollowsTheModeChanges();
    void flashRunWritesThePad();
    void failingEraseIsGivenUp();
    void ignoredProbeEndsTheWait();
    void runThatCannotFinishIsNotReportedWritten();
    void padPulledOutDuringTheWriteIsShownGone();
    void pageFaultIsNamedAsTheCommandLineNamesIt();
    void engineeringPanelStepByStep();
    void dumpFailingAtPage3();
    void verifyFindsACorruptByte();
    void giveUpStopsTheWrite();
    void runWithoutImageErasesNothing();
    void replacedImageIsRefused();
    void closeDuringWriteAsksThenRecovers();
    void privateFolderWithoutRuntimeDir();
    void runWhileThePadRestartsWritesNothing();
};

void PadsimWindowTest::displayFollowsTheModeChanges() {
    FormFixture f(std::nullopt, FixtureOptions::systemHid());
    QVERIFY(ispLibraryLoaded());
    DisplayRecorder recorder(*f.form);

    QTRY_COMPARE_WITH_TIMEOUT(f.form->lConnect->text(), QStringLiteral("  Connect"), DeviceTimeoutMs);
    QCOMPARE(f.form->DevVer->text(), QStringLiteral("1.05"));
    QVERIFY(state().AppDeviceConnected);
    QCOMPARE(state().IspArmed, -1);
    // Whatever else is plugged in (a keyboard and a mouse with
    // --extra-devices) is never taken.
    const std::size_t listed = f.devices().Count();
    for (std::size_t i = 0; i < listed; ++i) {
        core::HidDevice* device = f.devices().At(i);
        QCOMPARE(device->IsCheckedOut(), device == state().AppDevice);
    }

    QCOMPARE(callExport(isp_export::USBReconnect), 0);
    QTRY_COMPARE_WITH_TIMEOUT(f.form->lConnect->text(), QStringLiteral(" ISP Connect"), DeviceTimeoutMs);
    QVERIFY(state().IspDeviceConnected);
    QVERIFY(!state().AppDeviceConnected);
    QVERIFY(!state().AppDevice);
    QCOMPARE(state().IspDevice->VendorID(), std::uint16_t{0x040B});
    // The pad left application mode: its old version is not shown on.
    QCOMPARE(f.form->DevVer->text(), QStringLiteral(" "));
    QCOMPARE(recorder.texts.mid(recorder.texts.size() - 2),
             (QStringList{QStringLiteral("DisConnect"), QStringLiteral(" ISP Connect")}));

    QVERIFY(writeAll(f.tempImage(), imageWithVersion(0x01, 0x06)));
    QCOMPARE(callExport(isp_export::USBMassErase165), 0);
    QCOMPARE(callExport(isp_export::USBDownload165), 0);
    QCOMPARE(callExport(isp_export::USBExitIsp), 0);
    QTRY_COMPARE_WITH_TIMEOUT(f.form->lConnect->text(), QStringLiteral("  Connect"), DeviceTimeoutMs);
    QCOMPARE(f.form->DevVer->text(), QStringLiteral("1.06"));
    QCOMPARE(recorder.texts.mid(recorder.texts.size() - 2),
             (QStringList{QStringLiteral("ISP DisConnect"), QStringLiteral("  Connect")}));
    QVERIFY(!state().IspDevice);
    QCOMPARE(f.devices().Count(), listed);
    // Only the pad's own nodes came and went.
    QCOMPARE(recorder.texts,
             (QStringList{QStringLiteral("  Connect"), QStringLiteral("DisConnect"), QStringLiteral(" ISP Connect"),
                          QStringLiteral("ISP DisConnect"), QStringLiteral("  Connect")}));
}

void PadsimWindowTest::flashRunWritesThePad() {
    PadsimRun f;
    QVERIFY(f.padShown());
    QCOMPARE(f.form->ISPVer->text(), QStringLiteral("1.06"));
    QCOMPARE(f.form->DevVer->text(), QStringLiteral("1.05"));
    f.run();
    QCOMPARE(f.form->StatusBar1->panelText(0), QStringLiteral("Enter ISP OK"));
    QVERIFY(f.form->Timer1->isActive());
    QTRY_COMPARE_WITH_TIMEOUT(f.form->Label5->text(), QStringLiteral("ISP OK"), DeviceTimeoutMs);
    QCOMPARE(f.prompts.texts(), QStringList{"ISP OK"});
    QCOMPARE(f.form->Label5->palette().color(QPalette::WindowText), QColor(0, 128, 0));
    QCOMPARE(padFlash(), f.plain);
    // The pad restarts with its new firmware.
    QTRY_COMPARE_WITH_TIMEOUT(f.form->DevVer->text(), QStringLiteral("1.06"), DeviceTimeoutMs);
    QCOMPARE(f.form->lConnect->text(), QStringLiteral("  Connect"));
    // The result stands until the pad is taken again: it was, so it is gone.
    QCOMPARE(f.form->Label5->text(), QString());
}

void PadsimWindowTest::failingEraseIsGivenUp() {
    // The one run that ends by itself: the worker gives up after a few
    // tries, or Timer1's ticks run out first, here faster once the pad has
    // refused the erase (the ten seconds of 100 ticks are the window's unit
    // tests' business).
    PadsimRun f;
    QVERIFY(f.padShown());
    f.run();
    QVERIFY(f.form->Timer1->isActive());
    QVERIFY(QTest::qWaitFor([] { return countLogged("SET_FEATURE 02a7") > 0 && state().RunStep.load() == core::StepErase; },
                            DeviceTimeoutMs));
    QVERIFY(f.form->Timer1->isActive());
    f.form->Timer1->setInterval(1);
    QTRY_COMPARE_WITH_TIMEOUT(f.form->Label5->text(), QStringLiteral("ISP Faile"), DeviceTimeoutMs);
    QCOMPARE(f.prompts.texts(), QStringList{"ISP Faile"});
    QCOMPARE(f.form->StatusBar1->panelText(0), QStringLiteral("MassErase flash..."));
    QCOMPARE(f.form->Label5->palette().color(QPalette::WindowText), QColor(255, 0, 0));
    // Why, beside the result: the loader stalled the erase request.
    const QString reason = f.form->StatusBar1->panelText(1);
    QVERIFY2(reason.contains(QLatin1String("erase failed: set feature report: ")) &&
                 reason.contains(QLatin1String("EPIPE")),
             qPrintable(reason));
    QVERIFY(padFlash() != f.plain);
}

void PadsimWindowTest::ignoredProbeEndsTheWait() {
    PadsimRun f;
    QVERIFY(f.padShown());
    // The library's own wait runs its course; the window's is driven here.
    f.onWait = [&f] {
        for (int i = 0; i < 20; ++i) f.form->Timer2Timer(f.form->Timer2);
    };
    f.run();
    QCOMPARE(f.prompts.texts(), QStringList{"waiting install driver"});
    QCOMPARE(f.form->StatusBar1->panelText(0), QStringLiteral("Enter ISP faile"));
    QVERIFY(!f.form->Timer1->isActive());
    QVERIFY(!libraryGate().workerAlive());
    QCOMPARE(f.form->lConnect->text(), QStringLiteral("  Connect"));
}

void PadsimWindowTest::runThatCannotFinishIsNotReportedWritten() {
    // With a page that fails, or a pad pulled out halfway, the worker never
    // gets past the download: the run is given up and nothing says OK.
    PadsimRun f;
    QVERIFY(f.padShown());
    f.run();
    QVERIFY(f.form->Timer1->isActive());
    QVERIFY(QTest::qWaitFor([] { return state().RunStep.load() == core::StepDownload; }, DeviceTimeoutMs));
    QTest::qWait(500); // a few download attempts fail on their own
    QCOMPARE(state().RunStep.load(), core::StepDownload);
    f.giveUp();
    QCOMPARE(f.prompts.texts(), QStringList{"ISP Faile"});
    QCOMPARE(f.form->Label5->text(), QStringLiteral("ISP Faile"));
    QVERIFY(padFlash() != f.plain);
}

void PadsimWindowTest::padPulledOutDuringTheWriteIsShownGone() {
    // --unplug-at-page 100: the worker gives the run up by itself, the
    // window shows the pad gone without a further device event, says why
    // the write failed (not why a retry found no pad), and a new run finds
    // no pad.
    PadsimRun f;
    QVERIFY(f.padShown());
    f.run();
    QTRY_COMPARE_WITH_TIMEOUT(f.form->Label5->text(), QStringLiteral("ISP Faile"), 4 * DeviceTimeoutMs);
    awaitWorkerEnd();
    QTRY_COMPARE_WITH_TIMEOUT(f.form->lConnect->text(), QStringLiteral("ISP DisConnect"), DeviceTimeoutMs);
    const QString reason = f.form->StatusBar1->panelText(1);
    QVERIFY2(reason.startsWith(QLatin1String("write failed at page 100: ")) && reason.contains(QLatin1String("ENODEV")),
             qPrintable(reason));
    f.run();
    QCOMPARE(f.prompts.texts(), (QStringList{"ISP Faile", "没有正确的手柄连接"}));
}

void PadsimWindowTest::pageFaultIsNamedAsTheCommandLineNamesIt() {
    // --fail-write-page 17: the result stays as it is ("ISP Faile", box and
    // red text, the step in panel 0); panel 1 says why, in the words the
    // command line prints for the same failure.
    PadsimRun f;
    QVERIFY(f.padShown());
    f.run();
    QTRY_COMPARE_WITH_TIMEOUT(f.form->Label5->text(), QStringLiteral("ISP Faile"), DeviceTimeoutMs);
    awaitWorkerEnd();
    QCOMPARE(f.prompts.texts(), QStringList{"ISP Faile"});
    QCOMPARE(f.form->Label5->palette().color(QPalette::WindowText), QColor(255, 0, 0));
    QCOMPARE(f.form->StatusBar1->panelText(0), QStringLiteral("Download file... "));
    const QString reason = f.form->StatusBar1->panelText(1);
    QVERIFY2(reason.startsWith(QLatin1String("write failed at page 17: set feature report: ")) &&
                 reason.contains(QLatin1String("EPIPE")),
             qPrintable(reason));

    // The pad waits in ISP mode; the command line meets the same fault.
    QProcess cli;
    cli.start(QStringLiteral(PADFLASH_CLI_PATH),
              {QStringLiteral("flash"), QDir(f.filesDir.path()).filePath(QStringLiteral("demo.bin")),
               QStringLiteral("--wait"), QStringLiteral("10")});
    QVERIFY(cli.waitForFinished(60000));
    const QByteArray said = cli.readAllStandardError();
    QVERIFY2(cli.exitCode() != 0, said.constData());
    QVERIFY2(said.contains(reason.toUtf8()),
             qPrintable(reason + QStringLiteral(" not in: ") + QString::fromUtf8(said)));
}

void PadsimWindowTest::engineeringPanelStepByStep() {
    PadsimRun f;
    QVERIFY(f.padShown());
    f.form->show();
    f.form->Edit1->setFocus();
    f.form->Edit1->clear();
    QTest::keyClicks(f.form->Edit1, QStringLiteral("wopsel"));
    QTest::keyClick(f.form->Edit1, Qt::Key_Return);
    for (QPushButton* b : {f.form->EnterISP, f.form->MassErase, f.form->DownLoad, f.form->ExitISP, f.form->ExitISP2})
        QVERIFY(b->isVisible());
    // Accepting the code took the image away: load it again.
    QVERIFY(!QFileInfo::exists(f.tempImage()));
    f.prompts.answers.push_back(QDir(f.filesDir.path()).filePath(QStringLiteral("demo.bin")));
    f.form->Button1Click(f.form->Button1);

    QTest::mouseClick(f.form->EnterISP, Qt::LeftButton);
    QCOMPARE(f.form->StatusBar1->panelText(0), QStringLiteral("Enter ISP OK"));
    QCOMPARE(f.form->lConnect->text(), QStringLiteral(" ISP Connect"));
    QTest::mouseClick(f.form->MassErase, Qt::LeftButton);
    QCOMPARE(f.form->StatusBar1->panelText(1), QStringLiteral("Mass Erasse OK"));
    QTest::mouseClick(f.form->DownLoad, Qt::LeftButton);
    QCOMPARE(f.form->StatusBar1->panelText(1), QStringLiteral("Download OK"));
    QCOMPARE(padFlash(), f.plain);

    const QString dump = QDir(f.filesDir.path()).filePath(QStringLiteral("dump.bin"));
    f.prompts.answers.push_back(dump);
    QTest::mouseClick(f.form->ExitISP, Qt::LeftButton);
    QCOMPARE(f.form->StatusBar1->panelText(1), QStringLiteral("265"));
    QCOMPARE(readAll(dump), padFlash());

    QTest::mouseClick(f.form->ExitISP2, Qt::LeftButton);
    QCOMPARE(f.form->StatusBar1->panelText(1), QStringLiteral("ExitIsp OK"));
    QTRY_COMPARE_WITH_TIMEOUT(f.form->DevVer->text(), QStringLiteral("1.06"), DeviceTimeoutMs);
    QVERIFY(f.prompts.messages.empty());
}

void PadsimWindowTest::dumpFailingAtPage3() {
    FormFixture f(std::nullopt, FixtureOptions::systemHid());
    QVERIFY(QTest::qWaitFor([] { return state().IspDeviceConnected; }, DeviceTimeoutMs));
    const QString dump = QDir(f.filesDir.path()).filePath(QStringLiteral("dump.bin"));
    f.prompts.answers.push_back(dump);
    f.form->ExitISPClick(f.form->ExitISP);
    QCOMPARE(f.prompts.texts(), QStringList{"Read Function Fail !!!"});
    QCOMPARE(readAll(dump), padFlash().first(768));
}

void PadsimWindowTest::verifyFindsACorruptByte() {
    // --corrupt-byte 1234: the flash keeps one byte wrong after the write.
    PadsimRun f;
    QVERIFY(f.padShown());
    f.run();
    QTRY_COMPARE_WITH_TIMEOUT(f.form->Label5->text(), QStringLiteral("ISP Faile"), DeviceTimeoutMs);
    QCOMPARE(f.prompts.texts().back(), QStringLiteral("ISP Faile"));
    QVERIFY(!f.prompts.texts().contains(QStringLiteral("ISP OK")));
    QCOMPARE(f.form->Label5->palette().color(QPalette::WindowText), QColor(255, 0, 0));
    QCOMPARE(f.form->StatusBar1->panelText(0), QStringLiteral("Verify flash..."));
    // padsim reads the address as hexadecimal: 0x1234 lies in page 0x12.
    QCOMPARE(f.form->StatusBar1->panelText(1), QStringLiteral("verify failed at page 18: the flash differs at 0x1234"));
    awaitWorkerEnd();
    // Left in ISP mode: no exit was sent, so the next run writes it at once.
    QCOMPARE(countLogged(Exit), 0);
    QCOMPARE(f.form->lConnect->text(), QStringLiteral(" ISP Connect"));
    QVERIFY(state().IspDeviceConnected);
    QVERIFY(padFlash() != f.plain);
}

void PadsimWindowTest::giveUpStopsTheWrite() {
    // --latency-ms 70: the download takes longer than the run's ten seconds.
    PadsimRun f;
    QVERIFY(f.padShown());
    int writesAtTheBox = -1;
    f.prompts.onMessage = [&writesAtTheBox](const QString& text) {
        if (text == QLatin1String("ISP Faile")) writesAtTheBox = countLogged(PageWrite);
    };
    f.run();
    QVERIFY(QTest::qWaitFor([] { return countLogged(PageWrite) >= 3; }, DeviceTimeoutMs));
    f.giveUp();
    QCOMPARE(f.prompts.texts(), QStringList{"ISP Faile"});
    // The step it stopped at.
    QCOMPARE(f.form->StatusBar1->panelText(0), QStringLiteral("Download file... "));
    QVERIFY(writesAtTheBox > 0 && writesAtTheBox < 256);
    // The worker has ended: nothing reached the pad after the box.
    QCOMPARE(countLogged(PageWrite), writesAtTheBox);

    // The next run takes the red result away at once; it writes the pad,
    // still in ISP mode, without a mode change.
    QVERIFY(state().IspDeviceConnected);
    f.run();
    QCOMPARE(f.form->Label5->text().trimmed(), QString());
    QVERIFY(QTest::qWaitFor([] { return state().RunStep.load() == core::StepDownload; }, DeviceTimeoutMs));
    f.giveUp();
    QCOMPARE(f.prompts.texts(), (QStringList{"ISP Faile", "ISP Faile"}));
}

void PadsimWindowTest::runWithoutImageErasesNothing() {
    PadsimRun f;
    QVERIFY(f.padShown());
    const QString dir = f.filesDir.path();
    // A failed load after a good one, then an empty file, then a typed path.
    f.load(QDir(dir).filePath(QStringLiteral("missing.bin")));
    f.run();
    QVERIFY(writeAll(QDir(dir).filePath(QStringLiteral("empty.bin")), QByteArray()));
    f.load(QDir(dir).filePath(QStringLiteral("empty.bin")));
    f.run();
    // The path typed into the box loads nothing.
    f.form->Edit1->setText(QDir(dir).filePath(QStringLiteral("demo.bin")));
    f.run();
    QCOMPARE(f.prompts.texts(),
             (QStringList{QStringLiteral("Cannot open file %1").arg(QDir(dir).filePath(QStringLiteral("missing.bin"))),
                          "请输入文件", "File is empty", "请输入文件", "请输入文件"}));
    QVERIFY(!libraryGate().workerAlive());
    QCOMPARE(countLogged(Erase), 0);
    QCOMPARE(f.form->lConnect->text(), QStringLiteral("  Connect"));
}

void PadsimWindowTest::replacedImageIsRefused() {
    // A second window of the user loads its file: it replaces the shared
    // temporary image file, and this window's Run refuses.
    PadsimRun f;
    QVERIFY(f.padShown());
    QByteArray other = imageWithVersion(0x02, 0x00);
    QVERIFY(platform::writeFileNoFollow(
        f.tempImage().toStdString(),
        std::span(reinterpret_cast<const std::uint8_t*>(other.constData()), static_cast<std::size_t>(other.size()))));
    f.run();
    QCOMPARE(f.prompts.texts().size(), qsizetype(1));
    QVERIFY(f.prompts.texts().front().contains(QLatin1String("please load the file again")));
    QCOMPARE(countLogged(Erase), 0);
    QCOMPARE(f.form->lConnect->text(), QStringLiteral("  Connect"));

    // Loaded again, it flashes what this window loaded.
    f.load(QDir(f.filesDir.path()).filePath(QStringLiteral("demo.bin")));
    f.run();
    QTRY_COMPARE_WITH_TIMEOUT(f.form->Label5->text(), QStringLiteral("ISP OK"), DeviceTimeoutMs);
    QCOMPARE(padFlash(), f.plain);
}

void PadsimWindowTest::closeDuringWriteAsksThenRecovers() {
    // --latency-ms 10: the write takes a few seconds.
    PadsimRun f;
    QVERIFY(f.padShown());
    f.form->show();
    f.run();
    QVERIFY(QTest::qWaitFor([] { return countLogged(PageWrite) >= 3; }, DeviceTimeoutMs));

    QVERIFY(!f.form->close()); // "No"
    QCOMPARE(f.prompts.questions.size(), qsizetype(1));
    QVERIFY(f.form->isVisible());
    f.prompts.yes = true;
    QVERIFY(f.form->close());
    QVERIFY(!f.form->isVisible());
    QVERIFY(!libraryGate().workerAlive());
    const int writes = countLogged(PageWrite);
    QVERIFY(writes < 256);
    QVERIFY(f.prompts.messages.empty());
    f.form.reset();
    // Nothing more after the close.
    QCOMPARE(countLogged(PageWrite), writes);

    // The pad waits in ISP mode; the command line writes it.
    QProcess cli;
    cli.start(QStringLiteral(PADFLASH_CLI_PATH),
              {QStringLiteral("flash"), QDir(f.filesDir.path()).filePath(QStringLiteral("demo.bin")),
               QStringLiteral("--wait"), QStringLiteral("10")});
    QVERIFY(cli.waitForFinished(60000));
    QVERIFY2(cli.exitCode() == 0, cli.readAllStandardError().constData());
    QCOMPARE(padFlash(), f.plain);
}

void PadsimWindowTest::privateFolderWithoutRuntimeDir() {
    // No runtime directory: the lock and the image go into a private folder
    // of the user in TMPDIR.
    PadsimRun f;
    QVERIFY(f.padShown());
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    qunsetenv("XDG_RUNTIME_DIR");
    qunsetenv("Temp");
    QTemporaryDir shared;
    qputenv("TMPDIR", shared.path().toLocal8Bit());
    const QString own = QDir(shared.path()).filePath(QStringLiteral("padflash-%1").arg(::geteuid()));

    f.load(QDir(f.filesDir.path()).filePath(QStringLiteral("demo.bin")));
    struct stat st {};
    QCOMPARE(::lstat(QFile::encodeName(own).constData(), &st), 0);
    QCOMPARE(st.st_mode & 07777, 0700u);
    QVERIFY(QFileInfo::exists(QDir(own).filePath(QStringLiteral("~Ace.tmp"))));
    f.run();
    QTRY_COMPARE_WITH_TIMEOUT(f.form->Label5->text(), QStringLiteral("ISP OK"), DeviceTimeoutMs);
    QVERIFY(QFileInfo::exists(QDir(own).filePath(QStringLiteral("padflash-run.lock"))));
    QCOMPARE(padFlash(), f.plain);
    awaitWorkerEnd();

    // Another user planted the folder, open to all: nothing goes into it.
    QTemporaryDir planted;
    qputenv("TMPDIR", planted.path().toLocal8Bit());
    const QString theirs = QDir(planted.path()).filePath(QStringLiteral("padflash-%1").arg(::geteuid()));
    QVERIFY(QDir().mkdir(theirs));
    QVERIFY(::chmod(QFile::encodeName(theirs).constData(), 0777) == 0);
    f.prompts.messages.clear();
    f.load(QDir(f.filesDir.path()).filePath(QStringLiteral("demo.bin")));
    f.run();
    QCOMPARE(f.prompts.texts().size(), qsizetype(2));
    QVERIFY2(f.prompts.texts()[0].startsWith(QLatin1String("Cannot create file")), qPrintable(f.prompts.texts()[0]));
    QCOMPARE(f.prompts.texts()[1], QStringLiteral("请输入文件"));
    QVERIFY(QDir(theirs).isEmpty());
    qunsetenv("TMPDIR");
    qputenv("XDG_RUNTIME_DIR", runtime);
}

void PadsimWindowTest::runWhileThePadRestartsWritesNothing() {
    // --enter-delay-ms 3000: after the exit command the ISP-mode device stays
    // for three seconds before the pad comes back in application mode. Run
    // pressed again at once finds no pad and sends the loader nothing.
    PadsimRun f;
    QVERIFY(f.padShown());
    f.run();
    QTRY_COMPARE_WITH_TIMEOUT(f.form->Label5->text(), QStringLiteral("ISP OK"), DeviceTimeoutMs);
    QCOMPARE(countLogged(Exit), 1);
    // Pressed while the pad is still restarting.
    QCOMPARE(countLogged("UNPLUG 1-1 040b:5865"), 0);
    f.run();
    QCOMPARE(f.prompts.texts(), (QStringList{"ISP OK", "没有正确的手柄连接"}));
    QVERIFY(!f.form->Timer1->isActive());

    // Back with its new firmware: the next Run writes it the usual way.
    QTRY_COMPARE_WITH_TIMEOUT(f.form->DevVer->text(), QStringLiteral("1.06"), DeviceTimeoutMs);
    QVERIFY(f.padShown());
    QByteArray second = imageWithVersion(0x02, 0x00);
    second[0xFFF0] = second[0xFFF1] = second[0xFFF2] = 0;
    const QString file = QDir(f.filesDir.path()).filePath(QStringLiteral("second.bin"));
    QVERIFY(writeAll(file, second));
    f.load(file);
    f.run();
    QTRY_COMPARE_WITH_TIMEOUT(f.prompts.texts().size(), qsizetype(3), DeviceTimeoutMs);
    QCOMPARE(f.prompts.texts().back(), QStringLiteral("ISP OK"));
    QCOMPARE(padFlash(), second);
    QTRY_COMPARE_WITH_TIMEOUT(f.form->DevVer->text(), QStringLiteral("2.00"), DeviceTimeoutMs);

    // From the first exit to the second run's mode change, no erase and no
    // page reached the pad.
    QFile log(testDir() + QStringLiteral("/requests.log"));
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = log.readAll().split('\n');
    qsizetype at = 0;
    while (at < lines.size() && !lines[at].contains(Exit)) ++at;
    QVERIFY(at < lines.size());
    for (++at; at < lines.size() && !lines[at].startsWith("SWITCH isp"); ++at)
        QVERIFY2(!lines[at].contains(Erase) && !lines[at].contains(PageWrite), lines[at].left(80).constData());
    QVERIFY(at < lines.size());
    QCOMPARE(countLogged(Erase), 2);
    QCOMPARE(countLogged(Exit), 2);
}

QTEST_MAIN(PadsimWindowTest)
#include "tst_padsim_window.moc"
