// The engineering panel's steps: the single library calls, Enter ISP, and
// the flash dump read straight from the ISP-mode device, with the overlap
// guard they share with the flash run.

#include "fake_library.h"

#include <QPushButton>

using namespace padflash;
using namespace padflash::test;

namespace {

using Op = fakes::FakeHid::Op;

// Chooses what the fixture loads: the scripted fake library, a fake built without the step
// exports, or a plain text file that cannot load as a library.
enum class Library { Scripted, WithoutSteps, None };

// Calls the named button's click handler with that button as sender, as a real click would. An
// unknown name aborts the whole test through qFatal, so a mistyped data row fails loudly instead
// of silently doing nothing.
void click(TForm1& form, const QString& button) {
    if (button == QLatin1String("MassErase")) form.MassEraseClick(form.MassErase);
    else if (button == QLatin1String("DownLoad")) form.DownLoadClick(form.DownLoad);
    else if (button == QLatin1String("ExitISP2")) form.ExitISP2Click(form.ExitISP2);
    else if (button == QLatin1String("EnterISP")) form.EnterISPClick(form.EnterISP);
    else if (button == QLatin1String("ExitISP")) form.ExitISPClick(form.ExitISP);
    else qFatal("no button %s", qPrintable(button));
}

// For Library::None, writes a text file into the given temporary directory and returns its path.
// The directory must outlive the fixture that loads the path, which is why singleSteps declares it
// before the fixture.
QString libraryFile(Library library, QTemporaryDir& dir) {
    switch (library) {
    case Library::Scripted: return FakeLibraryFile;
    case Library::WithoutSteps: return FakeLibraryWithoutStepsFile;
    case Library::None: break;
    }
    const QString path = dir.filePath(QStringLiteral("not-a-library"));
    writeAll(path, "not a library");
    return path;
}

// Fills 64 KiB with (i >> 8) ^ (i * 13), truncated to a byte. The first byte of page p is p, so
// pages read into the wrong place show up. For example, i = 257 gives 1 ^ 3341 = 3340, whose low
// byte is 0x0C.
QByteArray flashPattern() {
    QByteArray flash(65536, '\0');
    for (int i = 0; i < flash.size(); ++i) flash[i] = static_cast<char>((i >> 8) ^ (i * 13));
    return flash;
}

// A window holding the ISP-mode device, whose flash is flashPattern().
class DumpFixture : public RunFixture {
public:
    // Copies the pattern into the fake device's flash before adding the device. devicePass() then
    // lets the window pick up the device from hid.devices.
    DumpFixture() {
        auto device = hidDevice("/dev/hidraw1", 0x11CF, 0x5865);
        const QByteArray flash = flashPattern();
        std::copy(flash.begin(), flash.end(), device.flash.begin());
        hid.devices.push_back(device);
        devicePass();
        dumpPath = QDir(filesDir.path()).filePath(QStringLiteral("dump.bin"));
    }
    // Queues the answer for the save-file prompt, then clicks ExitISP. On this panel that button
    // starts the flash dump, so the answer is the path the dump is written to.
    void dump(const QString& answer) {
        prompts.answers.push_back(answer);
        form->ExitISPClick(form->ExitISP);
    }
    QString dumpPath;
};

} // namespace

Q_DECLARE_METATYPE(Library)

class PanelStepsTest : public QObject {
    Q_OBJECT
private slots:
    void singleSteps_data();
    void singleSteps();
    void enterIsp();
    void stepsWaitForTheRun_data();
    void stepsWaitForTheRun();
    void fullDump();
    void dumpThatFails_data();
    void dumpThatFails();
    void dumpByReportLength_data();
    void dumpByReportLength();
    void nothingReachesAPadRestartingAfterItsExit();
};

// Each step gets four rows. A result of 0 shows its OK text and 1 shows its error text, with one
// library call each. A library missing the export shows the error text with no call. Without any
// library, every step shows its error text except MassErase, which leaves panel 1 at the "mark"
// set beforehand.
void PanelStepsTest::singleSteps_data() {
    QTest::addColumn<QString>("button");
    QTest::addColumn<Library>("library");
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("shown"); // panel 1 afterwards
    QTest::addColumn<int>("calls");

    const struct {
        const char* button;
        const char* exportName;
        const char* ok;
        const char* error;
    } steps[] = {{"MassErase", "USBMassErase165", "Mass Erasse OK", "Mass Erasse Error"},
                 {"DownLoad", "USBDownload165", "Download OK", "Download Error"},
                 {"ExitISP2", "USBExitIsp", "ExitIsp OK", "Exit Isp Error"}};
    for (const auto& s : steps) {
        const QString b = QString::fromLatin1(s.button);
        QTest::newRow(qPrintable(b + " 0")) << b << Library::Scripted << 0 << s.ok << 1;
        QTest::newRow(qPrintable(b + " 1")) << b << Library::Scripted << 1 << s.error << 1;
        QTest::newRow(qPrintable(b + " missing export")) << b << Library::WithoutSteps << 0 << s.error << 0;
        // Without a library MassErase says nothing at all.
        const QString silent = b == QLatin1String("MassErase") ? QStringLiteral("mark") : QString::fromLatin1(s.error);
        QTest::newRow(qPrintable(b + " no library")) << b << Library::None << 0 << silent << 0;
    }
}

// Panel 1 is set to "mark" before the click, so a step that writes nothing can be told apart from
// one that writes. The fake library is only set up when a real library is loaded, since there is
// nothing to script otherwise.
void PanelStepsTest::singleSteps() {
    QFETCH(QString, button);
    QFETCH(Library, library);
    QFETCH(int, result);
    QFETCH(QString, shown);
    QFETCH(int, calls);

    QTemporaryDir dir;
    RunFixture f(libraryFile(library, dir));
    // The loaded state must follow the file: only the text file from Library::None fails to load.
    QCOMPARE(ispLibraryLoaded(), library != Library::None);
    const char* exportName = button == QLatin1String("MassErase")  ? "USBMassErase165"
                             : button == QLatin1String("DownLoad") ? "USBDownload165"
                                                                   : "USBExitIsp";
    std::optional<FakeLibrary> lib;
    if (library != Library::None) {
        lib.emplace();
        lib->script(exportName, {result});
    }
    f.form->SetHintStr(QStringLiteral("mark"), 1);
    click(*f.form, button);
    QCOMPARE(f.panel(1), shown);
    if (lib) QCOMPARE(lib->calls(exportName), calls);
    // Neither success nor failure of a single step raises a message box.
    QVERIFY(f.prompts.messages.empty());
}

// Runs once with each USBReconnect result. Whenever the form waits, onWait simulates the pad
// changing mode, so Enter ISP can finish. The first two lines of panel 0 are the same either way,
// and IspDeviceConnected is set even when the step reports a failure.
void PanelStepsTest::enterIsp() {
    for (const int reconnect : {0, 1}) {
        RunFixture f;
        FakeLibrary lib;
        lib.script("USBReconnect", {reconnect});
        f.plugPad();
        f.onWait = [&f] { f.modeChange(); };
        click(*f.form, QStringLiteral("EnterISP"));
        QCOMPARE(f.panel0.first(2), (QStringList{"Enter ISP...", "waiting install driver"}));
        QCOMPARE(f.panel(0), reconnect == 0 ? QStringLiteral("Enter ISP OK") : QStringLiteral("Enter ISP Faile"));
        QVERIFY(state().IspDeviceConnected);
        // A single step starts no run.
        QVERIFY(!f.form->Timer1->isActive());
        QVERIFY(!libraryGate().workerAlive());
    }
}

void PanelStepsTest::stepsWaitForTheRun_data() {
    QTest::addColumn<QString>("button");
    for (const char* b : {"MassErase", "DownLoad", "ExitISP2", "EnterISP", "ExitISP"})
        QTest::newRow(b) << QString::fromLatin1(b);
}

// Holds USBMassErase165 inside the library during a run, then clicks the button twice: once while
// the run is going, and once after 101 ticks, when, as the loop string puts it, the run has been
// given up but the worker is still inside the library. Each click must change neither panel, send
// no HID report, open no save dialog and call no other export.
void PanelStepsTest::stepsWaitForTheRun() {
    QFETCH(QString, button);
    RunFixture f;
    FakeLibrary lib;
    f.plugIspDevice();
    lib.hold("USBMassErase165", true);
    // Let go on every way out, or the fixture would wait for the worker forever.
    struct Release {
        FakeLibrary& lib;
        ~Release() { lib.hold("USBMassErase165", false); }
    } release{lib};
    f.run();
    QVERIFY(lib.await("USBMassErase165", 1));
    f.form->SetHintStr(QStringLiteral("mark"), 1);
    // Baseline of the reports already sent, so only reports caused by the clicks are counted.
    const int reports = static_cast<int>(f.hid.reports().size());

    for (const char* when : {"during the run", "given up, the worker still inside the library"}) {
        if (QLatin1String(when).startsWith(QLatin1String("given up"))) f.tick(101);
        const QStringList panel0 = f.panel0;
        click(*f.form, button);
        QVERIFY2(f.panel(1) == QLatin1String("mark"), when);
        QVERIFY2(f.panel0 == panel0, when);
    }
    QCOMPARE(static_cast<int>(f.hid.reports().size()), reports);
    QVERIFY(f.prompts.saveFilters.isEmpty());
    QCOMPARE(lib.calls("USBReconnect"), 0);
    for (const char* name : {"USBDownload165", "USBExitIsp"}) QCOMPARE(lib.calls(name), 0);
    QCOMPARE(lib.calls("USBMassErase165"), 1);
    // Releases the held call and joins the worker before asking the fake whether two library calls
    // ever ran at once.
    lib.hold("USBMassErase165", false);
    libraryGate().waitForWorker();
    QVERIFY(!lib.overlapSeen());
}

// A full dump sends 256 SetFeature requests of 265 bytes each, one per page. The third byte of
// each request is the page index, and 256 pages of 256 bytes make up the whole 65536-byte pattern.
// Panel 1 shows the device's feature report length, here 265.
void PanelStepsTest::fullDump() {
    DumpFixture f;
    f.dump(f.dumpPath);
    QVERIFY(f.prompts.messages.empty());
    QCOMPARE(readAll(f.dumpPath), flashPattern());
    QCOMPARE(f.panel(1), QStringLiteral("265"));
    QCOMPARE(f.prompts.saveFilters, QStringList{"bin File (*.bin);;All file (*)"});
    const auto requests = f.hid.reports(Op::SetFeature);
    QCOMPARE(requests.size(), std::size_t{256});
    for (std::size_t page = 0; page < requests.size(); ++page) {
        const auto& bytes = requests[page].bytes;
        QCOMPARE(bytes.size(), std::size_t{265});
        const std::vector<std::uint8_t> head(bytes.begin(), bytes.begin() + 6);
        QCOMPARE(head, (std::vector<std::uint8_t>{2, 0xAA, static_cast<std::uint8_t>(page), 0, 1, 0}));
    }
    for (const auto& reply : f.hid.reports(Op::GetFeature)) {
        QCOMPARE(reply.bytes.size(), std::size_t{265});
        QCOMPARE(reply.bytes[0], std::uint8_t{1});
    }
}

// "fetch 4" fails the fourth GetFeature, so pages 0 to 2 reach the file (3 × 256 = 768 bytes)
// after 4 requests. "send 6" fails the sixth SetFeature, leaving 5 pages (1280 bytes), and the
// failed send is still counted. Without a device the file is created but left empty. A path in a
// missing folder creates no file.
void PanelStepsTest::dumpThatFails_data() {
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("fileSize"); // -1: no file
    QTest::addColumn<int>("requests");

    QTest::newRow("fetch fails at page 3") << "fetch 4"
                                           << "Read Function Fail !!!" << 768 << 4;
    QTest::newRow("send fails at page 5") << "send 6"
                                          << "Read Function Fail !!!" << 1280 << 6;
    QTest::newRow("no ISP-mode device") << "unplug"
                                        << "Read Function Fail !!!" << 0 << 0;
    QTest::newRow("file cannot be created") << "no folder"
                                            << "Open file error !!" << -1 << 0;
}

void PanelStepsTest::dumpThatFails() {
    QFETCH(QString, fault);
    QFETCH(QString, message);
    QFETCH(int, fileSize);
    QFETCH(int, requests);

    DumpFixture f;
    QString path = f.dumpPath;
    const QStringList words = fault.split(QLatin1Char(' '));
    // words[1] is the 1-based number of the call to fail, taken from the fault string.
    if (words[0] == QLatin1String("fetch")) f.hid.failCall(Op::GetFeature, words[1].toInt());
    if (words[0] == QLatin1String("send")) f.hid.failCall(Op::SetFeature, words[1].toInt());
    if (words[0] == QLatin1String("unplug")) {
        f.hid.devices.clear();
        f.devicePass();
        QVERIFY(!state().IspDevice);
    }
    // Points the save path into a subfolder that does not exist, so opening the file fails before
    // any request is sent.
    if (words[0] == QLatin1String("no")) path = QDir(f.filesDir.path()).filePath(QStringLiteral("missing/dump.bin"));
    f.hid.recordReports = true;
    // Only requests sent by the dump itself are counted against the expected number.
    const std::size_t before = f.hid.reports(Op::SetFeature).size();

    f.dump(path);
    QCOMPARE(f.prompts.texts(), QStringList{message});
    QCOMPARE(static_cast<int>(f.hid.reports(Op::SetFeature).size() - before), requests);
    if (fileSize < 0) {
        QVERIFY(!QFileInfo::exists(path));
    } else {
        // The file must hold exactly the pages read before the fault, as a prefix of the pattern.
        QCOMPARE(readAll(path), flashPattern().first(fileSize));
        QCOMPARE(QFileInfo(path).size(), qint64{fileSize});
    }
}

void PanelStepsTest::dumpByReportLength_data() {
    QTest::addColumn<int>("length");
    QTest::addColumn<bool>("read");

    // The buffers hold 266 bytes: a longer report is not read into them, nor
    // one too short to carry a page after its ID.
    QTest::newRow("4096, longer than the buffers") << 4096 << false;
    QTest::newRow("256, too short for a page") << 256 << false;
    // 257 bytes is one report ID byte plus one 256-byte page.
    QTest::newRow("257, the shortest that carries a page") << 257 << true;
}

// Replaces the device with a copy whose feature report length differs. The copy also gets a new
// instance ID, so after devicePass the window treats it as a different device. Panel 1 shows the
// length whether or not it is read. A rejected length fails before any request, leaving an empty
// file. An accepted length sends requests of exactly that length.
void PanelStepsTest::dumpByReportLength() {
    QFETCH(int, length);
    QFETCH(bool, read);

    DumpFixture f;
    f.hid.devices[0].caps.FeatureReportByteLength = static_cast<std::uint16_t>(length);
    f.hid.devices.push_back(f.hid.devices[0]);
    // Erases the original so that the copy is the only device left.
    f.hid.devices.erase(f.hid.devices.begin());
    f.hid.devices[0].instanceId = "other length";
    f.devicePass();
    QVERIFY(state().IspDevice);
    f.dump(f.dumpPath);
    QCOMPARE(f.panel(1), QString::number(length));
    const auto requests = f.hid.reports(Op::SetFeature);
    if (!read) {
        QCOMPARE(f.prompts.texts(), QStringList{"Read Function Fail !!!"});
        QVERIFY(requests.empty());
        QCOMPARE(QFileInfo(f.dumpPath).size(), qint64{0});
        return;
    }
    QVERIFY(f.prompts.messages.empty());
    QCOMPARE(readAll(f.dumpPath), flashPattern());
    QCOMPARE(requests.size(), std::size_t{256});
    for (const auto& request : requests) QCOMPARE(request.bytes.size(), static_cast<std::size_t>(length));
}

// After ExitISP2 reports success, IspDevice is still set, yet MassErase and DownLoad fail without
// reaching the library. The dump fails without sending a request, and Run shows its no-pad prompt
// without starting a worker.
void PanelStepsTest::nothingReachesAPadRestartingAfterItsExit() {
    // ExitISP sent the loader off: until the controller sees its device go,
    // the steps fail as for a device that is gone, and Run finds no pad.
    DumpFixture f;
    FakeLibrary lib;
    f.hid.recordReports = true;
    click(*f.form, QStringLiteral("ExitISP2"));
    QCOMPARE(f.panel(1), QStringLiteral("ExitIsp OK"));
    QVERIFY(state().IspDevice);
    click(*f.form, QStringLiteral("MassErase"));
    QCOMPARE(f.panel(1), QStringLiteral("Mass Erasse Error"));
    click(*f.form, QStringLiteral("DownLoad"));
    QCOMPARE(f.panel(1), QStringLiteral("Download Error"));
    f.dump(f.dumpPath);
    f.run();
    QCOMPARE(f.prompts.texts(), (QStringList{"Read Function Fail !!!", "没有正确的手柄连接"}));
    QVERIFY(f.hid.reports(Op::SetFeature).empty());
    QCOMPARE(lib.calls("USBMassErase165"), 0);
    QCOMPARE(lib.calls("USBDownload165"), 0);
    QVERIFY(!libraryGate().workerAlive());

    // Gone, and back in ISP mode: the steps reach it again.
    f.hid.devices.clear();
    f.devicePass();
    f.plugIspDevice();
    click(*f.form, QStringLiteral("MassErase"));
    QCOMPARE(f.panel(1), QStringLiteral("Mass Erasse OK"));
    QCOMPARE(lib.calls("USBMassErase165"), 1);
}

QTEST_MAIN(PanelStepsTest)
#include "tst_panel_steps.moc"
