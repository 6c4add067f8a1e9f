// The engineering panel's access code typed into Edit1, the hidden vendor ID
// editor with its setting file "Orvik.tmp", and the hidden IC type selection.

#include "access_code.h"
#include "edit_box.h"
#include "label.h"
#include "library_file.h"
#include "radio_group.h"
#include "test_support.h"
#include "vid_setting.h"

#include <QCheckBox>
#include <QSettings>

#include <csignal>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

using namespace padflash;
using namespace padflash::test;

namespace {

// Records the order in which the panel's buttons are shown.
class ShowRecorder final : public QObject {
public:
    // Installs the recorder as an event filter on each button. The filter only watches, so the
    // buttons' own handling is unchanged.
    explicit ShowRecorder(const std::vector<QPushButton*>& buttons) {
        for (QPushButton* button : buttons) button->installEventFilter(this);
    }
    QStringList shown;

protected:
    // ShowToParent comes when a button is made visible within its parent, so the list gets one
    // name per show, in the order the panel code shows them. Returning false passes every event on
    // to the button.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::ShowToParent) shown << watched->objectName();
        return false;
    }
};

// Sets or clears the immutable flag, which keeps even root from writing.
bool setImmutable(const QString& path, bool on) {
    // Opened read-only because the flag ioctls act on the descriptor. This still works once the
    // file has lost its write permission.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        // Reads the current attribute flags first and flips only the immutable bit, so any other
        // flags on the file stay. Either ioctl fails, and false is returned, where the file system
        // lacks these flags or the process may not set them.
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
}

// access() checks write permission for the real user, so running as root can report true even
// after the write bits are removed.
bool writable(const QString& path) { return ::access(QFile::encodeName(path).constData(), W_OK) == 0; }

} // namespace

class EngineeringPanelTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void edit1Keys_data();
    void edit1Keys();
    void codeShowsTheButtonsInOrder();
    void longPathThenEnter();
    void accessCodeFromSettings();
    void parseHexText_data();
    void parseHexText();
    void edit2Keys_data();
    void edit2Keys();
    void saveVid_data();
    void saveVid();
    void saveVidWithoutFile();
    void saveVidUnwritableFile();
    void saveVidWriteFailsHalfway();
    void checkBox2EnablesTheSelection();
    void icTypeSelection_data();
    void icTypeSelection();

private:
    // fixture_ is rebuilt by init for every test function and data row, so form() is only valid
    // between init and cleanup.
    TForm1& form() { return *fixture_->form; }
    // The setting file lives in the fixture's program directory, not in the current directory;
    // saveVid moves the current directory away to prove this.
    QString vidFile() const { return QDir(fixture_->programDir.path()).filePath(QStringLiteral("Orvik.tmp")); }
    // The five buttons the access code reveals, in the order codeShowsTheButtonsInOrder expects
    // them to appear.
    std::vector<QPushButton*> panel() {
        return {form().EnterISP, form().MassErase, form().DownLoad, form().ExitISP, form().ExitISP2};
    }
    // panelShown and panelHidden are not opposites: with some buttons visible and some hidden,
    // both return false, so a half-shown panel fails either check.
    bool panelShown() {
        for (QPushButton* button : panel())
            if (button->isHidden()) return false;
        return true;
    }
    bool panelHidden() {
        for (QPushButton* button : panel())
            if (!button->isHidden()) return false;
        return true;
    }
    // Types into Edit1 as a user does: "\r" is Enter, "\b" Backspace.
    void type(const QString& keys) {
        // Any other character is sent through toLatin1, so only Latin-1 text is typed as written.
        for (const QChar c : keys) {
            if (c == u'\r') QTest::keyClick(form().Edit1, Qt::Key_Return);
            else if (c == u'\b') QTest::keyClick(form().Edit1, Qt::Key_Backspace);
            else QTest::keyClick(form().Edit1, c.toLatin1());
        }
    }
    // Lands in the user-scope INI that initTestCase redirected; cleanup deletes it, so every other
    // test sees the delivered code.
    void writeSettings(const QString& code) {
        QSettings settings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("padflash"),
                           QStringLiteral("padflash"));
        settings.setValue(QStringLiteral("EngineeringPanel/AccessCode"), code);
    }

    QTemporaryDir settingsDir_;
    std::unique_ptr<FormFixture> fixture_;
    // Set only when saveVidUnwritableFile managed to set the immutable flag. cleanup clears the
    // flag before the temporary directories are removed, because an immutable file cannot be
    // deleted.
    QString immutableFile_;
};

// setPath must be called before any QSettings object is built, and initTestCase runs before every
// test, so each later QSettings in this process reads and writes inside settingsDir_.
void EngineeringPanelTest::initTestCase() {
    // Settings of this test only, never the user's or the system's.
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settingsDir_.filePath(QStringLiteral("user")));
    QSettings::setPath(QSettings::IniFormat, QSettings::SystemScope, settingsDir_.filePath(QStringLiteral("system")));
}

// Each test gets a new form that is exposed and has Edit1 focused, as when a user starts typing.
void EngineeringPanelTest::init() {
    fixture_ = std::make_unique<FormFixture>();
    form().show();
    QVERIFY(QTest::qWaitForWindowExposed(&form()));
    form().Edit1->setFocus();
}

// The immutable flag is cleared before the fixture is reset, since resetting removes the program
// directory holding that file.
void EngineeringPanelTest::cleanup() {
    if (!immutableFile_.isEmpty()) setImmutable(immutableFile_, false);
    immutableFile_.clear();
    fixture_.reset();
    QDir(settingsDir_.path()).removeRecursively();
}

// panelBefore sets the buttons' visibility before typing; imageDeleted expects the fixture's
// temporary image to be gone afterwards. Only the exact code followed by Enter shows the panel and
// deletes the image. Any other Enter hides the panel and keeps the typed text.
void EngineeringPanelTest::edit1Keys_data() {
    QTest::addColumn<bool>("panelBefore");
    QTest::addColumn<QString>("keys");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("panelAfter");
    QTest::addColumn<bool>("imageDeleted");

    QTest::newRow("code") << false << "wopsel\r"
                          << "wopsel" << true << true;
    QTest::newRow("code while shown deletes again") << true << "wopsel\r"
                                                    << "wopsel" << true << true;
    QTest::newRow("other case") << false << "WOPSEL\r"
                                << "WOPSEL" << false << false;
    QTest::newRow("other case hides") << true << "Wopsel\r"
                                      << "Wopsel" << false << false;
    QTest::newRow("trailing blank") << true << "wopsel \r"
                                    << "wopsel " << false << false;
    QTest::newRow("empty box hides") << true << "\r"
                                     << "" << false << false;
    QTest::newRow("no Enter changes nothing") << true << "wopsel"
                                              << "wopsel" << true << false;
    QTest::newRow("11 characters stay") << false << "abcdefghijk"
                                        << "abcdefghijk" << false << false;
    // A twelfth key empties the box and keeps only itself: "abcdefghijkl" leaves "l".
    QTest::newRow("12 characters") << false << "abcdefghijkl"
                                   << "l" << false << false;
    // After eleven characters the "w" is the twelfth key and restarts the box, so "wopsel" remains
    // and Enter matches it.
    QTest::newRow("code after 11 characters") << false << "abcdefghijkwopsel\r"
                                              << "wopsel" << true << true;
    // With eleven characters in the box, Enter and Backspace both empty it completely; Backspace
    // with fewer characters removes one, as "Backspace corrects" shows.
    QTest::newRow("Enter after 11 characters") << true << "abcdefghijk\r"
                                               << "" << false << false;
    QTest::newRow("Backspace after 11 characters") << false << "abcdefghijk\b"
                                                   << "" << false << false;
    QTest::newRow("Backspace corrects") << false << "wopsex\bl\r"
                                        << "wopsel" << true << true;
}

// Each row writes a 16-byte image and types the keys. It then checks the text, the '*' masking
// that hides every character, the panel state and whether the image still exists.
void EngineeringPanelTest::edit1Keys() {
    QFETCH(bool, panelBefore);
    QFETCH(QString, keys);
    QFETCH(QString, text);
    QFETCH(bool, panelAfter);
    QFETCH(bool, imageDeleted);

    for (QPushButton* button : panel()) button->setVisible(panelBefore);
    QVERIFY(writeAll(fixture_->tempImage(), QByteArray(16, 'x')));

    type(keys);

    QCOMPARE(form().Edit1->text(), text);
    QCOMPARE(form().Edit1->passwordChar(), QChar(u'*'));
    QCOMPARE(form().Edit1->displayText(), QString(text.size(), u'*'));
    QVERIFY(panelAfter ? panelShown() : panelHidden());
    QCOMPARE(!QFileInfo::exists(fixture_->tempImage()), imageDeleted);
}

void EngineeringPanelTest::codeShowsTheButtonsInOrder() {
    // A link planted under the image's name goes as well; its target stays.
    const QString target = fixture_->filesDir.filePath(QStringLiteral("target"));
    QVERIFY(writeAll(target, "keep"));
    // The image's name is made a symbolic link to target. After the code, the link itself must be
    // gone while target keeps its content.
    QVERIFY(QFile::link(target, fixture_->tempImage()));
    ShowRecorder recorder(panel());

    type(QStringLiteral("wopsel\r"));

    QCOMPARE(recorder.shown, (QStringList{"EnterISP", "MassErase", "DownLoad", "ExitISP", "ExitISP2"}));
    QVERIFY(!QFileInfo(fixture_->tempImage()).isSymLink());
    QCOMPARE(readAll(target), QByteArray("keep"));
    // Nothing else of the window shows.
    for (QWidget* other : std::initializer_list<QWidget*>{form().Edit2, form().btSaveVID, form().Install,
                                                          form().InstallDriver, form().Button2, form().rgDevType})
        QVERIFY(other->isHidden());
}

// Button1Click takes the queued prompt answer as a file to load and puts its path into Edit1
// unmasked. Enter then empties the box, restores the '*' mask and hides the panel, but leaves the
// image the load wrote.
void EngineeringPanelTest::longPathThenEnter() {
    const QString path = fixture_->filesDir.filePath(QStringLiteral("firmware.bin"));
    QVERIFY(path.size() > 10);
    QVERIFY(writeAll(path, QByteArray(65536, '\0')));
    for (QPushButton* button : panel()) button->setVisible(true);
    fixture_->prompts.answers.push_back(path);
    form().Button1Click(form().Button1);
    QCOMPARE(form().Edit1->displayText(), path); // shown in clear

    type(QStringLiteral("\r"));

    QCOMPARE(form().Edit1->text(), QString());
    QCOMPARE(form().Edit1->passwordChar(), QChar(u'*'));
    QVERIFY(panelHidden());
    QVERIFY(QFileInfo::exists(fixture_->tempImage())); // the load's image stays
}

void EngineeringPanelTest::accessCodeFromSettings() {
    // With nothing in the settings, the delivered code is used.
    QCOMPARE(AccessCode(), QStringLiteral("wopsel"));

    // A workshop's own code replaces the delivered one, read at each Enter.
    writeSettings(QStringLiteral("Mix,Up 9"));
    QCOMPARE(AccessCode(), QStringLiteral("Mix,Up 9"));
    type(QStringLiteral("wopsel\r"));
    QVERIFY(panelHidden());
    // A wrong code followed by Enter leaves its text in the box (see "other case" in edit1Keys),
    // so the box is cleared before the next code is typed.
    form().Edit1->clear();
    type(QStringLiteral("Mix,Up 9\r"));
    QVERIFY(panelShown());
}

// Hex digits in either case are accepted, the empty string gives 0, and any other character gives
// -1. Past eight digits only the low 32 bits are kept: in "112345678" the leading 1 is shifted
// out, leaving 0x12345678.
void EngineeringPanelTest::parseHexText_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("value");
    QTest::newRow("11C0") << "11C0" << 0x11C0;
    QTest::newRow("11c0") << "11c0" << 0x11C0;
    QTest::newRow("ffff") << "ffff" << 0xFFFF;
    QTest::newRow("7") << "7" << 7;
    QTest::newRow("leading zeros") << "000A" << 10;
    QTest::newRow("empty") << "" << 0;
    QTest::newRow("zz") << "zz" << -1;
    QTest::newRow("g at the end") << "11Cg" << -1;
    QTest::newRow("blank") << "11 0" << -1;
    QTest::newRow("minus") << "-1" << -1;
    QTest::newRow("0x prefix") << "0x11" << -1;
    QTest::newRow("not ASCII") << QStringLiteral("１1") << -1;
    QTest::newRow("eight digits") << "7fffffff" << 0x7FFFFFFF;
    QTest::newRow("nine digits keep the last eight") << "112345678" << 0x12345678;
}

void EngineeringPanelTest::parseHexText() {
    QFETCH(QString, text);
    QFETCH(int, value);
    // toStdString converts to UTF-8, so the full-width digit arrives as several bytes, none of
    // them a hex digit.
    QCOMPARE(ParseHexText(text.toStdString()), value);
}

// Hex digits and Backspace pass through Edit2; every other key, Enter and non-ASCII letters
// included, must be replaced by the null character.
void EngineeringPanelTest::edit2Keys_data() {
    QTest::addColumn<QChar>("key");
    QTest::addColumn<bool>("passes");
    for (char c : std::string("0789afAF")) QTest::newRow(std::string(1, c).c_str()) << QChar::fromLatin1(c) << true;
    QTest::newRow("Backspace") << QChar(u'\b') << true;
    for (char c : std::string("gG-x ")) QTest::newRow(std::string(1, c).c_str()) << QChar::fromLatin1(c) << false;
    QTest::newRow("Enter") << QChar(u'\r') << false;
    QTest::newRow("not ASCII") << QChar(u'ä') << false;
}

void EngineeringPanelTest::edit2Keys() {
    QFETCH(QChar, key);
    QFETCH(bool, passes);
    // Edit2KeyPress takes the key by reference and clears it to reject it, so a copy is passed and
    // compared with the original.
    QChar k = key;
    form().Edit2KeyPress(form().Edit2, k);
    QCOMPARE(k, passes ? key : QChar());
}

// The first two bytes get the parsed VID, high byte first. Bytes two and three become 01 00 when
// DriverOk is set and 00 00 otherwise, and later bytes stay. "zz" parses to -1, so FF FF is
// written and AppVid holds 0xFFFFFFFF. Shorter files grow to four bytes, and their old bytes are
// overwritten.
void EngineeringPanelTest::saveVid_data() {
    QTest::addColumn<QByteArray>("fileBefore");
    QTest::addColumn<QString>("edit2");
    QTest::addColumn<bool>("driverOk");
    QTest::addColumn<QByteArray>("fileAfter");
    QTest::addColumn<quint32>("appVid");

    const QByteArray eight("\xAA\xBB\xCC\xDD\x01\x02\x03\x04", 8);
    QTest::newRow("11c0, eight bytes") << eight << "11c0" << false << QByteArray("\x11\xC0\x00\x00\x01\x02\x03\x04", 8)
                                       << 0x11C0u;
    QTest::newRow("driver ok") << eight << "0F0D" << true << QByteArray("\x0F\x0D\x01\x00\x01\x02\x03\x04", 8)
                               << 0x0F0Du;
    QTest::newRow("zz") << eight << "zz" << false << QByteArray("\xFF\xFF\x00\x00\x01\x02\x03\x04", 8)
                        << static_cast<quint32>(-1);
    QTest::newRow("empty text") << eight << "" << false << QByteArray("\x00\x00\x00\x00\x01\x02\x03\x04", 8) << 0u;
    QTest::newRow("empty file grows") << QByteArray() << "1234" << true << QByteArray("\x12\x34\x01\x00", 4) << 0x1234u;
    QTest::newRow("two bytes grow") << QByteArray("\x55\x66", 2) << "beef" << false << QByteArray("\xBE\xEF\x00\x00", 4)
                                    << 0xBEEFu;
}

void EngineeringPanelTest::saveVid() {
    QFETCH(QByteArray, fileBefore);
    QFETCH(QString, edit2);
    QFETCH(bool, driverOk);
    QFETCH(QByteArray, fileAfter);
    QFETCH(quint32, appVid);

    QVERIFY(writeAll(vidFile(), fileBefore));
    state().DriverOk = driverOk;
    form().Edit2->setText(edit2);
    // The current directory is moved elsewhere first; after the save it must be the program
    // directory's canonical path, so the save changes into that directory and stays there.
    QDir::setCurrent(fixture_->filesDir.path());

    form().btSaveVIDClick(form().btSaveVID);

    QCOMPARE(readAll(vidFile()), fileAfter);
    QCOMPARE(state().AppVid, appVid);
    QCOMPARE(QDir::currentPath(), QDir(fixture_->programDir.path()).canonicalPath());
    QCOMPARE(fixture_->prompts.texts(), QStringList());
}

// When the file cannot be opened, an error is shown, no file is created and AppVid does not take
// the value "1234".
void EngineeringPanelTest::saveVidWithoutFile() {
    form().Edit2->setText(QStringLiteral("1234"));
    form().btSaveVIDClick(form().btSaveVID);

    QCOMPARE(fixture_->prompts.texts(), QStringList{"Cannot open file Orvik.tmp"});
    QCOMPARE(fixture_->prompts.messages.front().kind, MessageKind::Error);
    QVERIFY(!QFileInfo::exists(vidFile()));
    QCOMPARE(state().AppVid, 0x11C0u);

    // A directory of that name is no setting file either.
    QVERIFY(QDir(fixture_->programDir.path()).mkdir(QStringLiteral("Orvik.tmp")));
    form().btSaveVIDClick(form().btSaveVID);
    // A second failed save adds a second prompt with the same text.
    QCOMPARE(fixture_->prompts.texts().size(), 2);
    QCOMPARE(fixture_->prompts.texts().back(), QStringLiteral("Cannot open file Orvik.tmp"));
    QCOMPARE(state().AppVid, 0x11C0u);
}

// The write bits are removed. If the file is still writable, as for root, the immutable flag is
// tried. The test is skipped if neither stops writing.
void EngineeringPanelTest::saveVidUnwritableFile() {
    const QByteArray before("\xAA\xBB\xCC\xDD\x01\x02\x03\x04", 8);
    QVERIFY(writeAll(vidFile(), before));
    QFile::setPermissions(vidFile(), QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther);
    if (writable(vidFile()) && setImmutable(vidFile(), true)) immutableFile_ = vidFile();
    if (writable(vidFile())) QSKIP("this file system lets root write a read-only file");

    form().Edit2->setText(QStringLiteral("0f0d"));
    form().btSaveVIDClick(form().btSaveVID);

    // Opening for reading works here, so the failure is reported as creation, not as opening.
    QCOMPARE(fixture_->prompts.texts(), QStringList{"Cannot create file Orvik.tmp"});
    QCOMPARE(readAll(vidFile()), before);
    QCOMPARE(state().AppVid, 0x0F0Du); // set before the write
}

void EngineeringPanelTest::saveVidWriteFailsHalfway() {
    // The disk takes two bytes, then refuses: the old file stays whole.
    const QByteArray before("\xAA\xBB\xCC\xDD\x01\x02\x03\x04", 8);
    QVERIFY(writeAll(vidFile(), before));
    form().Edit2->setText(QStringLiteral("0f0d"));

    // A two-byte file size limit makes writing fail after two bytes. SIGXFSZ is ignored because
    // its default action ends the process; ignoring it lets the failed write just return an error.
    rlimit previous{};
    QCOMPARE(::getrlimit(RLIMIT_FSIZE, &previous), 0);
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = previous;
    small.rlim_cur = 2;
    QCOMPARE(::setrlimit(RLIMIT_FSIZE, &small), 0);
    form().btSaveVIDClick(form().btSaveVID);
    ::setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, previousHandler);

    QCOMPARE(fixture_->prompts.texts(), QStringList{"Cannot create file Orvik.tmp"});
    QCOMPARE(readAll(vidFile()), before);
    // Hidden and system entries are listed too, so a leftover temporary or partial file in the
    // program directory would show up here.
    QCOMPARE(QDir(fixture_->programDir.path()).entryList(QDir::Files | QDir::Hidden | QDir::System),
             (QStringList{ispLibraryFileName(), QStringLiteral("Orvik.tmp")}));
}

// Checking CheckBox2 disables the IC type selection, and unchecking it enables it again.
void EngineeringPanelTest::checkBox2EnablesTheSelection() {
    QVERIFY(form().rgDevType->isEnabled());
    form().CheckBox2->click();
    QVERIFY(form().CheckBox2->isChecked());
    QVERIFY(!form().rgDevType->isEnabled());
    form().CheckBox2->click();
    QVERIFY(form().rgDevType->isEnabled());
}

// Items 0 and 1 set DevICType's caption; item 2 leaves whatever was there, which icTypeSelection
// sets to "before".
void EngineeringPanelTest::icTypeSelection_data() {
    QTest::addColumn<int>("item");
    QTest::addColumn<QString>("caption");
    QTest::newRow("6573F") << 0 << "6573F";
    QTest::newRow("6573S") << 1 << "6573S";
    QTest::newRow("71K4600 leaves the caption") << 2 << "before";
}

void EngineeringPanelTest::icTypeSelection() {
    QFETCH(int, item);
    QFETCH(QString, caption);
    form().DevICType->setText(QStringLiteral("before"));
    form().rgDevType->setItemIndex(item);
    // The click handler is called directly after the item is chosen.
    form().rgDevTypeClick(form().rgDevType);
    QCOMPARE(form().DevICType->text(), caption);
}

// QTEST_MAIN builds the application and runs every private slot, with init and cleanup around each
// test function and data row.
QTEST_MAIN(EngineeringPanelTest)
#include "tst_engineering_panel.moc"
