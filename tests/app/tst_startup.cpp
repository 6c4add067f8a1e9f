// Start-up: the library written next to the program and loaded, a present
// file left alone, an unwritable program directory, the window's first
// state, and the library's messages shown as the window's message boxes.

#include "edit_box.h"
#include "label.h"
#include "lamp_shape.h"
#include "library_file.h"
#include "library_messages.h"
#include "status_bar.h"
#include "test_support.h"

#include "isp_exports.h"

#include <QProgressBar>
#include <QPushButton>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

using namespace padflash;
using namespace padflash::test;

namespace {

const QString BuiltLibrary = QStringLiteral(PADFLASH_BUILT_LIBRARY);

// Reads the built library's bytes and aborts the whole run with qFatal if they are empty, because
// every later comparison against an empty array would pass or fail for the wrong reason.
QByteArray builtLibrary() {
    const QByteArray bytes = readAll(BuiltLibrary);
    if (bytes.isEmpty()) qFatal("built library missing: %s", qPrintable(BuiltLibrary));
    return bytes;
}

} // namespace

// Each slot starts the window again, through FormFixture or a TForm1 built directly, so the
// start-up path runs once per test; the shared state() and IspLibrary are then inspected from
// outside.
class StartupTest : public QObject {
    Q_OBJECT
private slots:
    void firstStartWritesAndLoadsTheLibrary();
    void laterStartLeavesAPresentFileAlone();
    void presentFileThatIsNoLibrary();
    void plantedLibraryIsNotLoaded_data();
    void plantedLibraryIsNotLoaded();
    void missingResourceIsReported();
    void unwritableProgramDirectory();
    void stateRightAfterStart();
    void keyOnTheWindowChangesNothing();
    void libraryMessagesFromAnyThread();
    void handlerWaitsForTheBoxFromAnotherThread();
    void setHintStrPanels();
    void stepTexts_data();
    void stepTexts();
};

// With an empty program directory, start-up must write the file under the name
// ispLibraryFileName() gives, byte for byte the built library, set ExeDir with a trailing slash,
// move the current directory there, and load that very file without showing a message.
void StartupTest::firstStartWritesAndLoadsTheLibrary() {
    FormFixture f;
    const QString path = QDir(f.programDir.path()).filePath(QStringLiteral("71K4600S.so"));
    QCOMPARE(ispLibraryFileName(), QStringLiteral("71K4600S.so"));
    QCOMPARE(readAll(path), builtLibrary());
    QCOMPARE(QString::fromStdString(state().ExeDir), f.programDir.path() + QLatin1Char('/'));
    QCOMPARE(QDir::currentPath(), QDir(f.programDir.path()).canonicalPath());
    QVERIFY(ispLibraryLoaded());
    // Canonical paths are compared because the loader and QTemporaryDir may spell the same file
    // differently, for instance through a symlinked temporary directory.
    QCOMPARE(QFileInfo(QString::fromStdString(IspLibrary->fileName())).canonicalFilePath(), QFileInfo(path).canonicalFilePath());
    // Resolving one export shows the loaded file is a working library, not just an open handle.
    QVERIFY(IspLibrary->resolve("USBReconnect"));
    QVERIFY(f.prompts.messages.empty());
    // Whatever the umask, only its owner may change it.
    QCOMPARE(QFileInfo(path).permissions() & (QFileDevice::WriteGroup | QFileDevice::WriteOther),
             QFileDevice::Permissions());
}

void StartupTest::laterStartLeavesAPresentFileAlone() {
    // A present file differs from the embedded one but is still a library:
    // it stays byte for byte as it was, and it is what gets loaded.
    QTemporaryDir programDir;
    const QString path = QDir(programDir.path()).filePath(QStringLiteral("71K4600S.so"));
    // Appending bytes keeps the file loadable while making it differ from the built copy, so any
    // overwrite would show in the comparison below.
    const QByteArray present = builtLibrary() + QByteArray("trailing bytes of an older copy");
    QVERIFY(writeAll(path, present));
    // Recorded before the fixture starts, so even a rewrite with identical bytes would change the
    // modification time and fail the check.
    const QDateTime modified = QFileInfo(path).lastModified();

    FormFixture f(programDir.path());
    QCOMPARE(readAll(path), present);
    QCOMPARE(QFileInfo(path).lastModified(), modified);
    QVERIFY(ispLibraryLoaded());
    QCOMPARE(QFileInfo(QString::fromStdString(IspLibrary->fileName())).canonicalFilePath(), QFileInfo(path).canonicalFilePath());
    QVERIFY(f.prompts.messages.empty());
}

// A present file that cannot be loaded is neither replaced nor reported, and the rest of start-up
// still fills the window; ISPVer shows a single blank rather than its "ISP Ver" caption.
void StartupTest::presentFileThatIsNoLibrary() {
    QTemporaryDir programDir;
    const QString path = QDir(programDir.path()).filePath(QStringLiteral("71K4600S.so"));
    QVERIFY(writeAll(path, "not a library"));
    FormFixture f(programDir.path());
    QCOMPARE(readAll(path), QByteArray("not a library"));
    QVERIFY(!ispLibraryLoaded());
    QVERIFY(f.prompts.messages.empty());
    // The rest of start-up ran all the same.
    QCOMPARE(f.form->Edit2->text(), QStringLiteral("11C0"));
    QCOMPARE(f.form->ISPVer->text(), QStringLiteral(" "));
}

// Rows give a file mode, whether to hand the file to another owner, and the reason the message
// must name; 0666 and 0775 fail on their group or other write bits, while 0755 is refused only
// through ownership.
void StartupTest::plantedLibraryIsNotLoaded_data() {
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("otherOwner");
    QTest::addColumn<QString>("why");
    QTest::newRow("writable by all") << 0666 << false << "can be written by other users (mode 0666)";
    QTest::newRow("writable by the group") << 0775 << false << "can be written by other users (mode 0775)";
    QTest::newRow("another user's") << 0755 << true << "belongs to another user (65534)";
}

void StartupTest::plantedLibraryIsNotLoaded() {
    // A library beside the program that someone else could have put or
    // changed there is not run; the window says why and opens unable to flash.
    QFETCH(int, mode);
    QFETCH(bool, otherOwner);
    QFETCH(QString, why);
    // Only root can chown a file away, so that row is skipped for other users rather than reported
    // as failing.
    if (otherOwner && ::geteuid() != 0) QSKIP("only root can give a file to another user");
    QTemporaryDir programDir;
    const QString path = QDir(programDir.path()).filePath(QStringLiteral("71K4600S.so"));
    QVERIFY(writeAll(path, builtLibrary()));
    // chmod sets the mode exactly, whatever the umask applied when the file was written.
    QCOMPARE(::chmod(QFile::encodeName(path).constData(), static_cast<mode_t>(mode)), 0);
    if (otherOwner) QCOMPARE(::chown(QFile::encodeName(path).constData(), 65534, 65534), 0);

    FormFixture f(programDir.path());
    QVERIFY(!ispLibraryLoaded());
    // Exactly one Error message, naming the full path and the reason, e.g. "The ISP library is not
    // loaded: /tmp/x/71K4600S.so can be written by other users (mode 0666)"; the file itself stays
    // unchanged.
    QCOMPARE(f.prompts.texts(), QStringList{QStringLiteral("The ISP library is not loaded: %1 %2").arg(path, why)});
    QCOMPARE(f.prompts.messages.front().kind, MessageKind::Error);
    QCOMPARE(readAll(path), builtLibrary());
    QCOMPARE(f.form->Edit2->text(), QStringLiteral("11C0"));
}

// TForm1 is built directly with a resource name that does not exist, so nothing can be extracted:
// only "Resource Nothing not found" is shown, no file appears and no library is loaded.
void StartupTest::missingResourceIsReported() {
    QTemporaryDir programDir;
    FakePrompts prompts;
    FormEnvironment environment;
    environment.exeDir = programDir.path();
    environment.prompts = &prompts;
    environment.resourceName = QStringLiteral("Nothing");
    // Constructing the window changes the process's current directory to the program directory;
    // restoring it keeps later tests out of a temporary directory that is removed when this test
    // ends.
    const QString cwd = QDir::currentPath();
    TForm1 form(environment);
    QDir::setCurrent(cwd);
    QCOMPARE(prompts.texts(), QStringList{QStringLiteral("Resource Nothing not found")});
    QVERIFY(!QFileInfo::exists(QDir(programDir.path()).filePath(QStringLiteral("71K4600S.so"))));
    QVERIFY(!ispLibraryLoaded());
}

void StartupTest::unwritableProgramDirectory() {
    // A path through a regular file cannot be created even by root.
    QTemporaryDir base;
    const QString blocker = QDir(base.path()).filePath(QStringLiteral("file"));
    QVERIFY(writeAll(blocker, "x"));
    // exeDir lies beneath a regular file, so creating it fails for every user, root included,
    // which a permission-based setup could not guarantee.
    const QString exeDir = blocker + QStringLiteral("/bin");

    FormFixture f(exeDir);
    QCOMPARE(f.prompts.texts(),
             QStringList{QStringLiteral("Cannot create file ") + exeDir + QStringLiteral("/71K4600S.so")});
    QCOMPARE(f.prompts.messages.front().kind, MessageKind::Error);
    QVERIFY(!ispLibraryLoaded());
    TForm1& form = *f.form;
    // A failed write leaves these fields with their designed captions and Edit2 empty, unlike the
    // "11C0" of a normal start, yet the buttons stay usable.
    QCOMPARE(form.Edit2->text(), QString());
    QCOMPARE(form.ISPVer->text(), QStringLiteral("ISP Ver"));
    QCOMPARE(form.ISPICType->text(), QStringLiteral("ISPICType  "));
    QCOMPARE(form.ISPDevType->text(), QStringLiteral("ISPDevType"));
    QCOMPARE(form.DevVer->text(), QStringLiteral("DevVer"));
    QCOMPARE(form.DevICType->text(), QStringLiteral("DevICType"));
    QCOMPARE(form.DevType->text(), QStringLiteral("DevType"));
    // The window itself is all there and usable.
    QCOMPARE(form.lConnect->text(), QStringLiteral("DisConnect"));
    QVERIFY(form.BeginISP->isEnabled());
    QVERIFY(form.Button1->isEnabled());
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    // Showing the window must add no second message; the count stays at the single write error.
    QCOMPARE(f.prompts.messages.size(), std::size_t{1});
}

void StartupTest::stateRightAfterStart() {
    FormFixture f;
    TForm1& form = *f.form;
    // Values that start-up sets again, spoiled, and start-up run again.
    state().RunState = RunRunning;
    state().DriverOk = true;
    state().AppDeviceConnected = true;
    state().TempImagePath = "spoiled";
    form.FormCreate(&form);
    QCOMPARE(form.StatusBar1->panelText(0), QString());
    QCOMPARE(form.StatusBar1->panelText(1), QString());
    QCOMPARE(form.Label7->text(), QStringLiteral("0000"));
    QCOMPARE(form.Label5->text(), QString(16, QLatin1Char(' ')));
    QCOMPARE(form.Edit1->text(), QString());
    QCOMPARE(form.lConnect->text(), QStringLiteral("DisConnect"));
    QCOMPARE(form.Shape1->brushColor(), QColor(Qt::black));
    QCOMPARE(form.ProgressBar1->value(), 0);
    QCOMPARE(form.Edit2->text(), QStringLiteral("11C0"));
    QVERIFY(form.Edit2->isHidden());
    QVERIFY(form.InstallDriver->isEnabled());
    QCOMPARE(state().RunState.load(), RunIdle);
    QVERIFY(!state().DriverOk);
    QVERIFY(!state().AppDeviceConnected);
    QVERIFY(state().TempImagePath.empty());
    // AppVid holds the same value as Edit2's text read as hexadecimal: 0x11C0 for "11C0".
    QCOMPARE(state().AppVid, 0x11C0u);

    // Typed characters show as "*", the text itself is kept.
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    form.Edit1->setFocus();
    // The keys only reach Edit1 once the window is exposed and Edit1 has focus; otherwise its text
    // would stay empty and the test would prove nothing.
    QTest::keyClicks(form.Edit1, QStringLiteral("ab1"));
    QCOMPARE(form.Edit1->text(), QStringLiteral("ab1"));
    QCOMPARE(form.Edit1->displayText(), QStringLiteral("***"));
}

void StartupTest::keyOnTheWindowChangesNothing() {
    FormFixture f;
    TForm1& form = *f.form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    form.setFocus();
    // Focus is moved off Edit1 so the keys go to the window itself; neither a letter nor Return
    // may change the access code or the counter label, show EnterISP, or raise a message.
    form.Edit1->clearFocus();
    QTest::keyClick(&form, Qt::Key_A);
    QTest::keyClick(&form, Qt::Key_Return);
    QCOMPARE(form.Edit1->text(), QString());
    QCOMPARE(form.Label7->text(), QStringLiteral("0000"));
    QVERIFY(form.EnterISP->isHidden());
    QVERIFY(f.prompts.messages.empty());
}

void StartupTest::libraryMessagesFromAnyThread() {
    FormFixture f;
    QVERIFY(ispLibraryLoaded());
    // "Test" is looked up by name as the window looks up exports; as the checks below show, it
    // returns 1 and reports through the library's message handler.
    auto test = reinterpret_cast<IspCommandFn>(IspLibrary->resolve("Test"));
    QVERIFY(test);

    // On the window's thread the box comes at once.
    QCOMPARE(test(), 1);
    QCOMPARE(f.prompts.messages.size(), std::size_t{1});
    QVERIFY(!f.prompts.messages[0].text.isEmpty());
    QCOMPARE(f.prompts.messages[0].thread, QThread::currentThread());

    // From another thread it comes on the window's thread too.
    std::atomic<bool> returned = false;
    std::thread worker([&] {
        test();
        returned = true;
    });
    // QTRY_COMPARE runs the event loop while it polls, which lets the message sent from the worker
    // be shown on this thread; blocking here instead would leave the count at one.
    QTRY_COMPARE(f.prompts.messages.size(), std::size_t{2});
    QCOMPARE(f.prompts.messages[1].thread, QThread::currentThread());
    QCOMPARE(f.prompts.messages[1].text, f.prompts.messages[0].text);
    // Joined only after the box has appeared, because the worker's call returns only once this
    // thread has shown the message.
    worker.join();
    QVERIFY(returned);
}

void StartupTest::handlerWaitsForTheBoxFromAnotherThread() {
    // The window that loaded the library is where its messages go.
    FormFixture f;
    QVERIFY(ispLibraryLoaded());
    FakePrompts& prompts = f.prompts;
    std::atomic<bool> returned = false;
    bool returnedWhileShown = true;
    // Records whether the speaker had already returned when the box was shown; it must still be
    // false, which proves libraryMessageHandler blocks its caller until the window's thread has
    // shown the message.
    prompts.onMessage = [&](const QString&) { returnedWhileShown = returned.load(); };

    std::thread speaker([&] {
        // The handler receives raw UTF-8 bytes and must pass them on decoded, as the comparison
        // with the expected text below checks.
        core::libraryMessageHandler("Verify OK \xE6\xA0\xA1\xE9\xAA\x8C");
        returned = true;
    });
    QTRY_COMPARE(prompts.messages.size(), std::size_t{1});
    speaker.join();
    QVERIFY(!returnedWhileShown);
    QVERIFY(returned);
    QCOMPARE(prompts.messages[0].text, QStringLiteral("Verify OK 校验"));
    QCOMPARE(prompts.messages[0].thread, QThread::currentThread());
}

// SetHintStr writes panel 0 or 1; index 2 names no panel and must leave both panels as they were
// instead of failing or overwriting one.
void StartupTest::setHintStrPanels() {
    FormFixture f;
    f.form->SetHintStr(QStringLiteral("MassErase flash..."), 0);
    f.form->SetHintStr(QStringLiteral("ISP OK"), 1);
    QCOMPARE(f.form->StatusBar1->panelText(0), QStringLiteral("MassErase flash..."));
    QCOMPARE(f.form->StatusBar1->panelText(1), QStringLiteral("ISP OK"));
    f.form->SetHintStr(QStringLiteral("x"), 2); // no such panel
    QCOMPARE(f.form->StatusBar1->panelText(0), QStringLiteral("MassErase flash..."));
    QCOMPARE(f.form->StatusBar1->panelText(1), QStringLiteral("ISP OK"));
}

void StartupTest::stepTexts_data() {
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("text");
    // Exactly as shown in the status bar, trailing blanks included.
    const char* texts[] = {"Connect writer... ",
                           "MassErase flash...",
                           "Download file... ",
                           "Exit ISP...",
                           "ISP OK!",
                           "ISP Faile!",
                           "Enter ISP...",
                           "Enter ISP OK",
                           "Enter ISP Faile",
                           "MassErase flash OK",
                           "MassErase flash Faile",
                           "Download file OK",
                           "Download file Faile",
                           "Verify flash..."};
    // Rows are named by their index; the 14 here must equal StepTexts.size() checked in stepTexts,
    // and fromLatin1 is enough because every text is plain ASCII.
    for (int i = 0; i < 14; ++i) QTest::addRow("%d", i) << i << QString::fromLatin1(texts[i]);
}

void StartupTest::stepTexts() {
    QFETCH(int, index);
    QFETCH(QString, text);
    QCOMPARE(StepTexts.size(), std::size_t{14});
    // Each row compares one StepTexts entry exactly, so a lost trailing blank or a respelled step
    // fails that row alone.
    QCOMPARE(QString::fromUtf8(StepTexts[static_cast<std::size_t>(index)]), text);
}

// QTEST_MAIN creates the application object the window needs and runs the private slots in the
// order they are declared, with each _data slot supplying the rows for its test.
QTEST_MAIN(StartupTest)
#include "tst_startup.moc"
