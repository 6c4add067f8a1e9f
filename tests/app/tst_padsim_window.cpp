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
#include <QTimer>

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

QByteArray padFlash() {
    return readAll(QString::fromLocal8Bit(qgetenv("PADSIM_TEST_DIR")) + QStringLiteral("/flash.bin"));
}

// How many lines of padsim's request log hold `text`.
int countLogged(const char* text) {
    QFile log(QString::fromLocal8Bit(qgetenv("PADSIM_TEST_DIR")) + QStringLiteral("/requests.log"));
    if (!log.open(QIODevice::ReadOnly)) return 0;
    return static_cast<int>(log.readAll().count(text));
}

// A window inside padsim with the demo firmware loaded and the pad shown.
class PadsimRun : public FormFixture {
public:
    PadsimRun() : FormFixture(std::nullopt, FixtureOptions::systemHid()) {
        const QString file = QDir(filesDir.path()).filePath(QStringLiteral("demo.bin"));
        if (!writeAll(file, demoFirmware(plain))) qFatal("cannot write %s", qPrintable(file));
        prompts.answers.push_back(file);
        form->Button1Click(form->Button1);
        QObject::connect(form->StatusBar1, &StatusBar::panelTextSet, form.get(), [this](int panel, const QString& text) {
            if (panel == 0 && text == QLatin1String("installing driver") && onWait)
                QTimer::singleShot(0, form.get(), std::exchange(onWait, {}));
        });
    }
    bool padShown() {
        return QTest::qWaitFor([this] { return form->lConnect->text() == QLatin1String("  Connect"); },
                               DeviceTimeoutMs);
    }
    void run() { form->BeginISPClick(form->BeginISP); }
    // Ends a run that cannot succeed without waiting Timer1's ten seconds.
    void giveUp() {
        form->Timer1->stop();
        for (int i = 0; i < 101; ++i) form->Timer1Timer(form->Timer1);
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
    void engineeringPanelStepByStep();
    void dumpFailingAtPage3();
};

void PadsimWindowTest::displayFollowsTheModeChanges() {
    FormFixture f(std::nullopt, FixtureOptions::systemHid());
    QVERIFY(ispLibraryLoaded());
    DisplayRecorder recorder(*f.form);

    QTRY_COMPARE_WITH_TIMEOUT(f.form->lConnect->text(), QStringLiteral("  Connect"), DeviceTimeoutMs);
    QCOMPARE(f.form->DevVer->text(), QStringLiteral("1.05"));
    QVERIFY(AppDeviceConnected);
    QCOMPARE(IspArmed, -1);
    // Whatever else is plugged in (a keyboard and a mouse with
    // --extra-devices) is never taken.
    const std::size_t listed = f.devices().Count();
    for (std::size_t i = 0; i < listed; ++i) {
        core::HidDevice* device = f.devices().At(i);
        QCOMPARE(device->IsCheckedOut(), device == AppDevice);
    }

    QCOMPARE(callExport(isp_export::USBReconnect), 0);
    QTRY_COMPARE_WITH_TIMEOUT(f.form->lConnect->text(), QStringLiteral(" ISP Connect"), DeviceTimeoutMs);
    QVERIFY(IspDeviceConnected);
    QVERIFY(!AppDeviceConnected);
    QVERIFY(!AppDevice);
    QCOMPARE(IspDevice->VendorID(), std::uint16_t{0x040B});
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
    QVERIFY(!IspDevice);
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
    // The one run that ends by the real give-up: Timer1 counts its ticks to
    // the end, only faster once the pad has refused the erase (the ten
    // seconds of 100 ticks are the window's unit tests' business).
    PadsimRun f;
    QVERIFY(f.padShown());
    f.run();
    QVERIFY(f.form->Timer1->isActive());
    QVERIFY(QTest::qWaitFor([] { return countLogged("SET_FEATURE 02a7") > 0 && RunStep.load() == core::StepErase; },
                            DeviceTimeoutMs));
    QVERIFY(f.form->Timer1->isActive());
    f.form->Timer1->setInterval(1);
    QTRY_COMPARE_WITH_TIMEOUT(f.form->Label5->text(), QStringLiteral("ISP Faile"), DeviceTimeoutMs);
    QCOMPARE(f.prompts.texts(), QStringList{"ISP Faile"});
    QCOMPARE(f.form->StatusBar1->panelText(0), QStringLiteral("MassErase flash..."));
    QCOMPARE(f.form->Label5->palette().color(QPalette::WindowText), QColor(255, 0, 0));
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
    QVERIFY(QTest::qWaitFor([] { return RunStep.load() == core::StepDownload; }, DeviceTimeoutMs));
    QTest::qWait(500); // a few download attempts fail on their own
    QCOMPARE(RunStep.load(), core::StepDownload);
    f.giveUp();
    QCOMPARE(f.prompts.texts(), QStringList{"ISP Faile"});
    QCOMPARE(f.form->Label5->text(), QStringLiteral("ISP Faile"));
    QVERIFY(padFlash() != f.plain);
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
    QVERIFY(QTest::qWaitFor([] { return IspDeviceConnected; }, DeviceTimeoutMs));
    const QString dump = QDir(f.filesDir.path()).filePath(QStringLiteral("dump.bin"));
    f.prompts.answers.push_back(dump);
    f.form->ExitISPClick(f.form->ExitISP);
    QCOMPARE(f.prompts.texts(), QStringList{"Read Function Fail !!!"});
    QCOMPARE(readAll(dump), padFlash().first(768));
}

QTEST_MAIN(PadsimWindowTest)
#include "tst_padsim_window.moc"
