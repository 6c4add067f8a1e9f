// The driver check on an in-memory registry, the listing of the class key,
// and the start of the driver installers, including the installers that the
// build puts next to padflash.

#include "driver_check.h"
#include "radio_group.h"
#include "status_bar.h"
#include "fake_library.h"

#include "padflash/host_system.h"

#include <QPlainTextEdit>
#include <QProcess>

using namespace padflash;
using namespace padflash::test;

namespace {

// One driver instance subkey of the class key. A null text is a missing value.
struct DriverKey {
    // This is the subkey name under the class key. Only four-character names count as instances,
    // as the rows below show.
    QString name;
    QString matchingDeviceId;
    QString driverDesc;
    // If false, the subkey exists but refuses to open, as a key without access would.
    bool openable = true;
};
using DriverKeys = QList<DriverKey>;

// These are the two IDs the check compares against: item 0 wants the 6873 ID, item 1 wants the
// 6875 ID, exactly and case-sensitive.
const QString Id6873 = QStringLiteral("usb\\vid_040b&pid_6873");
const QString Id6875 = QStringLiteral("usb\\vid_040b&pid_6875");
// This description marks a current driver. The legacy one below gets its instance deleted when the
// ID matches.
const QString Current = QStringLiteral("Orvik USB ISP 32&64 bit");
const QString Legacy = QStringLiteral("Legacy 6573F USB ISP");

// With no subkey it gives the class key itself. Otherwise it gives the class key, a backslash and
// the subkey.
std::string classKeyPath(const QString& subkey = {}) {
    std::string path = DriverClassKey;
    if (!subkey.isEmpty()) path += "\\" + subkey.toStdString();
    return path;
}

// The class key is made even when keys is empty, so the walk has a key to open.
void addKeys(platform::MemoryRegistry& registry, const DriverKeys& keys) {
    registry.addKey(classKeyPath());
    for (const DriverKey& key : keys) {
        const std::string path = classKeyPath(key.name);
        registry.addKey(path);
        // A null text writes no value at all, so the "missing" rows test the absent case, not an
        // empty one.
        if (!key.matchingDeviceId.isNull())
            registry.setText(path, "MatchingDeviceId", key.matchingDeviceId.toStdString());
        if (!key.driverDesc.isNull()) registry.setText(path, "DriverDesc", key.driverDesc.toStdString());
        // Instances have subkeys of their own, which a deletion takes along.
        registry.setText(path + "\\Settings", "Speed", "full");
        // The key is still listed by the class key, but opening it fails.
        if (!key.openable) registry.denyOpen(path);
    }
}

// An empty Memo1 gives one empty string, not an empty list.
QStringList memoLines(TForm1& form) { return form.Memo1->toPlainText().split(QLatin1Char('\n')); }

QString builtFile(const QString& name) { return QDir(QStringLiteral(PADFLASH_APP_DIR)).filePath(name); }

// A shebang is put before the body, and the file is made executable by its owner only.
bool writeScript(const QString& path, const QByteArray& body) {
    return writeAll(path, "#!/bin/sh\n" + body) &&
           QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

} // namespace

Q_DECLARE_METATYPE(DriverKey)

class DriverCheckTest : public QObject {
    Q_OBJECT
private slots:
    // Each test starts with a new window, registry and prompt record, so keys and messages from
    // earlier tests do not carry over.
    void init() { fixture_ = std::make_unique<FormFixture>(); }
    void cleanup() { fixture_.reset(); }

    void check_data();
    void check();
    void nonTextValue_data();
    void nonTextValue();
    void classKeyThatDoesNotOpen();
    void button2ListsTheClassKey();
    void installStartsTheInstaller();
    void installDriver_data();
    void installDriver();
    void installerStartsDetachedWithoutAShell();
    void builtInstallers_data();
    void builtInstallers();
    void installerWithoutRules();
    void installerLeavesPackagedRules();

private:
    TForm1& form() { return *fixture_->form; }
    std::unique_ptr<FormFixture> fixture_;
};

void DriverCheckTest::check_data() {
    QTest::addColumn<int>("item");
    QTest::addColumn<DriverKeys>("keys");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QStringList>("deleted");

    // Item 2 names no ID, so nothing is matched or deleted, even the legacy 0003. The names are
    // still listed in Memo1.
    QTest::newRow("item 2 walks nothing")
        << 2 << DriverKeys{{"0003", Id6873, Legacy}, {"0004", Id6873, Current}} << "Driver is Error" << QStringList{};
    QTest::newRow("item 0, matching 0003")
        << 0 << DriverKeys{{"0000", "usb\\root_hub", "USB Root Hub"}, {"0003", Id6873, Current}} << "Driver is Ok"
        << QStringList{};
    QTest::newRow("item 1, matching 0001")
        << 1 << DriverKeys{{"0001", Id6875, Current}} << "Driver is Ok" << QStringList{};
    QTest::newRow("item 1 wants the 6875 ID")
        << 1 << DriverKeys{{"0001", Id6873, Current}} << "Driver is Error" << QStringList{};
    // The ID comparison is exact, so the same ID in capitals is no match.
    QTest::newRow("capitals do not match")
        << 0 << DriverKeys{{"0003", "USB\\VID_040B&PID_6873", Current}} << "Driver is Error" << QStringList{};
    QTest::newRow("a longer ID does not match")
        << 0 << DriverKeys{{"0003", Id6873 + "&rev_0100", Current}} << "Driver is Error" << QStringList{};
    // "Properties" and names of three or five characters are listed but never opened as instances.
    QTest::newRow("Properties and other lengths skipped")
        << 0 << DriverKeys{{"Properties", Id6873, Current}, {"003", Id6873, Current}, {"00003", Id6873, Current}}
        << "Driver is Error" << QStringList{};
    QTest::newRow("an unopenable key skipped")
        << 0 << DriverKeys{{"0003", Id6873, Current, false}} << "Driver is Error" << QStringList{};
    // A key that fails to open is skipped, and 0004 after it still gives Ok.
    QTest::newRow("the walk goes on after an unopenable key")
        << 0 << DriverKeys{{"0003", Id6873, Current, false}, {"0004", Id6873, Current}} << "Driver is Ok"
        << QStringList{};
    QTest::newRow("the mark is case-sensitive")
        << 0 << DriverKeys{{"0003", Id6873, "Orvik USB ISP 32&64 BIT"}} << "Driver is Error" << QStringList{};
    QTest::newRow("missing MatchingDeviceId")
        << 0 << DriverKeys{{"0003", QString(), Current}} << "Driver is Error" << QStringList{};
    QTest::newRow("missing DriverDesc") << 0 << DriverKeys{{"0003", Id6873, QString()}} << "Driver is Error"
                                        << QStringList{};
    // The legacy instance is deleted along with its Settings subkey, and no current driver
    // remains, so the status is Error.
    QTest::newRow("the legacy description deleted")
        << 0 << DriverKeys{{"0003", Id6873, Legacy}} << "Driver is Error" << QStringList{"0003"};
    QTest::newRow("legacy deleted, a current one found")
        << 0 << DriverKeys{{"0002", Id6873, Legacy}, {"0007", Id6873, Current}} << "Driver is Ok"
        << QStringList{"0002"};
    // Deletion also needs the ID the chosen item wants. A 6875 legacy key under item 0 stays.
    QTest::newRow("legacy of another ID kept")
        << 0 << DriverKeys{{"0003", Id6875, Legacy}} << "Driver is Error" << QStringList{};
    QTest::newRow("legacy text with more is no legacy")
        << 0 << DriverKeys{{"0003", Id6873, Legacy + " "}} << "Driver is Error" << QStringList{};
}

void DriverCheckTest::check() {
    QFETCH(int, item);
    QFETCH(DriverKeys, keys);
    QFETCH(QString, status);
    QFETCH(QStringList, deleted);

    addKeys(fixture_->registry, keys);
    form().rgDevType->setItemIndex(item);
    // DriverOk starts true, so an Error row shows the check clears it instead of only setting it.
    state().DriverOk = true; // recomputed from scratch

    form().checkDrverClick(&form());

    QStringList names;
    for (const DriverKey& key : keys) names << key.name;
    // Memo1 lists every subkey name in the order addKeys made them, whether or not it is walked or
    // deleted.
    QCOMPARE(memoLines(form()), names);
    QCOMPARE(form().StatusBar1->panelText(1), status);
    // Only panel 1 gets the verdict. Panel 0 stays empty.
    QCOMPARE(form().StatusBar1->panelText(0), QString());
    QCOMPARE(state().DriverOk, status == QStringLiteral("Driver is Ok"));
    for (const DriverKey& key : keys) {
        const bool gone = deleted.contains(key.name);
        // A deleted instance takes its Settings subkey with it, and a kept one keeps both.
        QCOMPARE(!fixture_->registry.hasKey(classKeyPath(key.name)), gone);
        QCOMPARE(!fixture_->registry.hasKey(classKeyPath(key.name + "\\Settings")), gone);
    }
    // Every key the check opened has been closed by the time it returns.
    QCOMPARE(fixture_->registry.openKeyCount(), 0);
    QCOMPARE(fixture_->prompts.texts(), QStringList());
}

void DriverCheckTest::nonTextValue_data() {
    QTest::addColumn<QString>("badKey");
    QTest::addColumn<QString>("badValue");
    QTest::addColumn<bool>("driverOk");
    // 0001 and 0002 are current drivers, one of them with the bad value; 0003 would be deleted.
    QTest::newRow("DriverDesc") << "0002"
                                << "DriverDesc" << true;
    QTest::newRow("MatchingDeviceId") << "0002"
                                      << "MatchingDeviceId" << true;
    QTest::newRow("in the first instance") << "0001"
                                           << "MatchingDeviceId" << false;
}

void DriverCheckTest::nonTextValue() {
    QFETCH(QString, badKey);
    QFETCH(QString, badValue);
    QFETCH(bool, driverOk);

    // 0001 and 0002 match as current drivers, and 0003 is legacy. The binary value replaces the
    // text one in badKey.
    addKeys(fixture_->registry, {{"0001", Id6873, Current}, {"0002", Id6873, Current}, {"0003", Id6873, Legacy}});
    fixture_->registry.setBinary(classKeyPath(badKey), badValue.toStdString(), {1, 0, 0, 0});
    form().rgDevType->setItemIndex(0);
    // Panel 1 reads "before", so a walk that stops is seen to leave the status unwritten.
    form().SetHintStr(QStringLiteral("before"), 1);

    form().checkDrverClick(&form());

    // Exactly one error message names the value that is not text.
    QCOMPARE(fixture_->prompts.texts(), QStringList{QStringLiteral("Invalid data type for '%1'").arg(badValue)});
    QCOMPARE(fixture_->prompts.messages.front().kind, MessageKind::Error);
    // The walk stops at the bad value. DriverOk is true only if 0001 had already matched, so false
    // when the bad value is in 0001 itself.
    QCOMPARE(state().DriverOk, driverOk); // what the walk had found before
    QCOMPARE(form().StatusBar1->panelText(1), QStringLiteral("before"));
    QVERIFY(fixture_->registry.hasKey(classKeyPath("0003"))); // the walk stopped before it
    QCOMPARE(fixture_->registry.openKeyCount(), 0);

    // A bad value in an instance without a match stops the walk just the same.
    fixture_->prompts.messages.clear();
    // Under item 1, no instance has the 6875 ID. A bad MatchingDeviceId is still read and
    // reported, but a bad DriverDesc is never read because no ID matched, so no message appears.
    form().rgDevType->setItemIndex(1);
    form().checkDrverClick(&form());
    QCOMPARE(fixture_->prompts.texts().size(), badValue == QStringLiteral("MatchingDeviceId") ? 1 : 0);
}

void DriverCheckTest::classKeyThatDoesNotOpen() {
    // Right after start-up the one empty line of Memo1 yields nothing.
    form().rgDevType->setItemIndex(0);
    // With no class key to open, the walk goes over Memo1's single empty line, finds nothing and
    // gives Error.
    form().checkDrverClick(&form());
    QCOMPARE(form().StatusBar1->panelText(1), QStringLiteral("Driver is Error"));
    QCOMPARE(memoLines(form()), QStringList{QString()});

    // Otherwise the names listed before are walked.
    addKeys(fixture_->registry, {{"0003", Id6873, Current}});
    // The class key cannot be opened, so the names must come from Memo1, not from a new listing.
    fixture_->registry.denyOpen(classKeyPath());
    form().Memo1->setPlainText(QStringLiteral("Properties\n0003"));
    form().checkDrverClick(&form());
    // "Properties" is skipped and 0003 is opened under the class key path, so Ok is reached
    // without listing.
    QCOMPARE(form().StatusBar1->panelText(1), QStringLiteral("Driver is Ok"));
    QVERIFY(state().DriverOk);
    // Memo1 is left as it was, because the listing failed.
    QCOMPARE(memoLines(form()), (QStringList{"Properties", "0003"}));
}

void DriverCheckTest::button2ListsTheClassKey() {
    form().Memo1->setPlainText(QStringLiteral("kept"));
    state().DriverOk = true;
    // Called directly here and by a click below. Either way DriverOk is cleared, and with no class
    // key Memo1 keeps "kept".
    form().Button2Click(form().Button2);
    QVERIFY(!state().DriverOk);
    QCOMPARE(memoLines(form()), QStringList{"kept"}); // no class key

    addKeys(fixture_->registry, {{"0000", Id6873, Current}, {"Properties", {}, {}}, {"0001", Id6875, Legacy}});
    state().DriverOk = true;
    form().Button2->click();
    QVERIFY(!state().DriverOk);
    // Every subkey is listed, "Properties" too, in the order made.
    QCOMPARE(memoLines(form()), (QStringList{"0000", "Properties", "0001"}));
    QCOMPARE(form().StatusBar1->panelText(1), QString());
    // Listing deletes nothing, not even the legacy 0001, and sets no status.
    QVERIFY(fixture_->registry.hasKey(classKeyPath("0001")));
    QCOMPARE(fixture_->registry.openKeyCount(), 0);
}

void DriverCheckTest::installStartsTheInstaller() {
    // The current directory is moved elsewhere first, so the check shows the handler changes it to
    // the program directory.
    QDir::setCurrent(fixture_->filesDir.path());
    form().Install->click();

    const QString exeDir = QString::fromStdString(state().ExeDir);
    // The installer's name follows the bitness of the host, not of the build.
    const QString name = QString::fromLatin1(platform::Is64BitHost() ? "Install_amd_64bit" : "Install_i386_32bit");
    QCOMPARE(fixture_->launches.size(), 1u);
    // ExeDir ends in "/", as the current-directory check below shows, so the name is appended
    // straight after it.
    QCOMPARE(fixture_->launches[0].program, exeDir + name + QString::fromLatin1(platform::scriptSuffix()));
    QCOMPARE(fixture_->launches[0].workingDirectory, exeDir);
    QCOMPARE(QDir::currentPath() + QLatin1Char('/'), exeDir);
    // A 64-bit build runs on a 64-bit system only.
    if constexpr (sizeof(void*) == 8) QCOMPARE(name, QStringLiteral("Install_amd_64bit"));
}

void DriverCheckTest::installDriver_data() {
    QTest::addColumn<bool>("padConnected");
    QTest::newRow("no pad") << false;
    QTest::newRow("a pad") << true;
}

void DriverCheckTest::installDriver() {
    QFETCH(bool, padConnected);
    // The stand-in library answers the reconnect; the pad's mode change is
    // played on the fake device set inside the window's wait.
    RunFixture f;
    // This stands in for the ISP library and counts its calls by name.
    FakeLibrary lib;
    if (padConnected) f.plugPad();
    // The pad's mode change happens during the window's wait, after USBReconnect, just as the real
    // device would switch.
    f.onWait = [&f] { f.modeChange(); };
    // BeginISP starts disabled, so seeing it enabled shows the entry into ISP succeeded.
    f.form->BeginISP->setEnabled(false);

    f.form->InstallDriverClick(f.form->InstallDriver);

    // Without a pad, only this message is shown. The double blank is part of the text.
    QCOMPARE(f.prompts.texts(),
             padConnected ? QStringList{} : QStringList{QStringLiteral("Please connection  device")});
    QCOMPARE(f.launches.size(), padConnected ? 1u : 0u);
    QCOMPARE(lib.calls("USBReconnect"), padConnected ? 1 : 0);
    if (padConnected) QCOMPARE(f.panel0.first(2), (QStringList{"Enter ISP...", "waiting install driver"}));
    if (padConnected) QCOMPARE(f.panel(0), QStringLiteral("Enter ISP OK"));
    // On success InstallDriver is disabled and BeginISP enabled. Without a pad both stay as they
    // were.
    QCOMPARE(f.form->InstallDriver->isEnabled(), !padConnected);
    QCOMPARE(f.form->BeginISP->isEnabled(), padConnected);
}

void DriverCheckTest::installerStartsDetachedWithoutAShell() {
    // Blanks and "$" in the program's directory reach no shell to mangle them.
    QTemporaryDir exeDir(QDir::temp().filePath(QStringLiteral("pad flash $HOME 'x-XXXXXX")));
    QVERIFY(exeDir.isValid());
    FormFixture fixture(exeDir.path(), FixtureOptions::realLaunches());
    const QString name =
        QString::fromLatin1(platform::Is64BitHost() ? "Install_amd_64bit.sh" : "Install_i386_32bit.sh");
    // The marker is written under a temporary name and then renamed, so it only appears once it is
    // complete.
    QVERIFY(writeScript(QDir(exeDir.path()).filePath(name), "pwd > started.tmp && mv started.tmp started\n"));

    fixture.form->InstallClick(fixture.form->Install);

    const QString marker = QDir(exeDir.path()).filePath(QStringLiteral("started"));
    // The launch is detached, so the test polls for the marker for up to 20 seconds.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(marker), 20000);
    // The marker holding the exact directory proves the working directory was set and the path
    // passed unaltered.
    QCOMPARE(readAll(marker).trimmed(), QFile::encodeName(exeDir.path()));
}

void DriverCheckTest::builtInstallers_data() {
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("uid");
    QTest::addColumn<QString>("display");
    // Zero lets the stub run the rest of its command line. Any other code is returned without
    // running anything.
    QTest::addColumn<int>("authorisation"); // exit code of pkexec or sudo before running anything
    QTest::addColumn<int>("udevadmExit");
    QTest::addColumn<QString>("elevation"); // first word of the log, or empty
    QTest::addColumn<bool>("installed");
    QTest::addColumn<bool>("reloaded");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("says");

    const QString done =
        QStringLiteral("Installed %1; udev reloaded its rules and applied them to the devices present.");
    // Root runs with no elevation, so the first log line is a udevadm call, and the empty
    // elevation skips that check.
    QTest::newRow("root, 64-bit") << "Install_amd_64bit.sh"
                                  << "0"
                                  << ":0" << 0 << 0 << "" << true << true << 0 << done;
    QTest::newRow("root, 32-bit") << "Install_i386_32bit.sh"
                                  << "0"
                                  << "" << 0 << 0 << "" << true << true << 0 << done;
    // A user with a display is elevated by pkexec. Without one, sudo is used.
    QTest::newRow("user with a display") << "Install_amd_64bit.sh"
                                         << "1000"
                                         << ":0" << 0 << 0 << "pkexec" << true << true << 0 << done;
    QTest::newRow("user without a display") << "Install_amd_64bit.sh"
                                            << "1000"
                                            << "" << 0 << 0 << "sudo" << true << true << 0 << done;
    // The stub pkexec exits 126 before running anything. The installer copies nothing, calls no
    // udevadm and exits 1.
    QTest::newRow("authorisation refused") << "Install_amd_64bit.sh"
                                           << "1000"
                                           << ":0" << 126 << 0 << "pkexec" << false << false << 1
                                           << "Not authorised (exit code 126): nothing was installed.";
    // Every udevadm call exits 1. The failed reload means no trigger, yet the rules file is
    // installed and the exit code is still 0.
    QTest::newRow("udev does not reload")
        << "Install_amd_64bit.sh"
        << "0"
        << "" << 0 << 1 << "" << true << false << 0
        << "Installed %1, but udev did not reload: unplug and replug the pad to apply the rules.";
}

void DriverCheckTest::builtInstallers() {
    QFETCH(QString, script);
    QFETCH(QString, uid);
    QFETCH(QString, display);
    QFETCH(int, authorisation);
    QFETCH(int, udevadmExit);
    QFETCH(QString, elevation);
    QFETCH(bool, installed);
    QFETCH(bool, reloaded);
    QFETCH(int, exitCode);
    QFETCH(QString, says);

    // Stand-ins for the system's commands: each logs its call.
    QTemporaryDir bin;
    QTemporaryDir rulesDir;
    const QString log = bin.filePath(QStringLiteral("calls.log"));
    const QByteArray logArg = QFile::encodeName(log);
    // The stub id prints the row's uid, which decides whether elevation is needed.
    QVERIFY(writeScript(bin.filePath(QStringLiteral("id")), "echo " + uid.toLatin1() + "\n"));
    // The elevator stubs log their first two arguments and then either exit with the row's code or
    // run the rest of their arguments.
    for (const char* elevator : {"pkexec", "sudo"})
        QVERIFY(writeScript(bin.filePath(QString::fromLatin1(elevator)),
                            QByteArray("echo ") + elevator + " \"$1 $2\" >> '" + logArg + "'\n" +
                                (authorisation ? "exit " + QByteArray::number(authorisation) : "exec \"$@\"") + "\n"));
    QVERIFY(writeScript(bin.filePath(QStringLiteral("udevadm")),
                        "echo udevadm \"$*\" >> '" + logArg + "'\nexit " + QByteArray::number(udevadmExit) + "\n"));
    // notify-send's second argument is the message body, which the log must match.
    QVERIFY(writeScript(bin.filePath(QStringLiteral("notify-send")), "echo notify-send \"$2\" >> '" + logArg + "'\n"));

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The stubs come first in PATH, so they are found before the system's commands.
    env.insert(QStringLiteral("PATH"), bin.path() + QLatin1Char(':') + env.value(QStringLiteral("PATH")));
    env.insert(QStringLiteral("PADFLASH_UDEV_RULES_DIR"), rulesDir.filePath(QStringLiteral("rules.d")));
    // This file does not exist, so the installer sees no packaged rules and installs its own.
    env.insert(QStringLiteral("PADFLASH_PACKAGED_RULES"),
               rulesDir.filePath(QStringLiteral("no-package/60-padflash.rules")));
    // WAYLAND_DISPLAY is removed so that DISPLAY alone decides between pkexec and sudo.
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    if (display.isEmpty()) env.remove(QStringLiteral("DISPLAY"));
    else env.insert(QStringLiteral("DISPLAY"), display);
    QProcess process;
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(builtFile(script), {});
    QVERIFY(process.waitForFinished(20000));

    const QString target = rulesDir.filePath(QStringLiteral("rules.d/60-padflash.rules"));
    // The expected text is formatted with the target path only when the row's text has a %1.
    const QString message = says.contains(QStringLiteral("%1")) ? says.arg(target) : says;
    // Standard output and error are merged, and they must hold exactly the one message line.
    QCOMPARE(QString::fromLocal8Bit(process.readAll()), message + QLatin1Char('\n'));
    QCOMPARE(process.exitCode(), exitCode);
    QCOMPARE(QFileInfo::exists(target), installed);
    if (installed) {
        // The installed file must match the rules shipped in dist byte for byte.
        QCOMPARE(readAll(target), readAll(QStringLiteral(PADFLASH_SOURCE_DIR "/dist/60-padflash.rules")));
        const QFile::Permissions modeBits = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
                                            QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther | QFile::WriteOther |
                                            QFile::ExeOther;
        // The mask keeps only the permission bits, and they must be read-write for the owner and
        // read-only for everyone else.
        QCOMPARE(QFileInfo(target).permissions() & modeBits,
                 QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
    }

    QStringList calls = QString::fromLocal8Bit(readAll(log)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // Without a terminal the user is told on the desktop as well.
    QCOMPARE(calls.takeLast(), QStringLiteral("notify-send ") + message);
    // The elevator is logged as being asked to run "/bin/sh -c", so the copy and reload run
    // elevated.
    if (!elevation.isEmpty()) QCOMPARE(calls.takeFirst(), elevation + " /bin/sh -c");
    QStringList udev;
    if (installed) udev << QStringLiteral("udevadm control --reload-rules");
    if (reloaded)
        udev << QStringLiteral("udevadm trigger --action=change --subsystem-match=hidraw --subsystem-match=usb");
    // What is left must be the udevadm calls, in order: the reload if installed, and the trigger
    // only if the reload succeeded.
    QCOMPARE(calls, udev);
}

void DriverCheckTest::installerWithoutRules() {
    QTemporaryDir dir;
    const QString script = dir.filePath(QStringLiteral("Install_amd_64bit.sh"));
    // The script is copied alone, so no rules file sits next to it.
    QVERIFY(QFile::copy(builtFile(QStringLiteral("Install_amd_64bit.sh")), script));
    QVERIFY(writeScript(dir.filePath(QStringLiteral("notify-send")), "exit 0\n")); // no desktop message from a test
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PATH"), dir.path() + QLatin1Char(':') + env.value(QStringLiteral("PATH")));
    env.insert(QStringLiteral("PADFLASH_UDEV_RULES_DIR"), dir.filePath(QStringLiteral("rules.d")));
    env.insert(QStringLiteral("PADFLASH_PACKAGED_RULES"), dir.filePath(QStringLiteral("no-package/60-padflash.rules")));
    process.setProcessEnvironment(env);
    process.start(script, {});
    QVERIFY(process.waitForFinished(20000));
    QCOMPARE(process.exitCode(), 1);
    // The message names the rules file the installer looked for next to the script.
    QVERIFY(process.readAll().startsWith("Cannot read " + QFile::encodeName(dir.filePath("60-padflash.rules")) +
                                         ": nothing was installed.\n"));
    // The installer stops before making the rules directory.
    QVERIFY(!QFileInfo::exists(dir.filePath(QStringLiteral("rules.d"))));
}

// With the package's rules in place, neither installer puts a second copy in
// /etc (it would shadow the package's file and outlive its removal), nor asks
// for root: it says so and ends well.
void DriverCheckTest::installerLeavesPackagedRules() {
    // Both installers must behave the same way.
    for (const char* name : {"Install_amd_64bit.sh", "Install_i386_32bit.sh"}) {
        QTemporaryDir dir;
        const QString packaged = dir.filePath(QStringLiteral("usr/lib/udev/rules.d/60-padflash.rules"));
        QVERIFY(QDir().mkpath(QFileInfo(packaged).path()));
        QVERIFY(QFile::copy(QStringLiteral(PADFLASH_SOURCE_DIR "/dist/60-padflash.rules"), packaged));
        const QString log = dir.filePath(QStringLiteral("calls.log"));
        // These stubs log any call to them. The log must not exist at the end, so none of them may
        // have run.
        for (const char* command : {"pkexec", "sudo", "udevadm", "id"})
            QVERIFY(writeScript(dir.filePath(QString::fromLatin1(command)),
                                QByteArray("echo ") + command + " >> '" + QFile::encodeName(log) + "'\necho 1000\n"));
        QVERIFY(writeScript(dir.filePath(QStringLiteral("notify-send")), "exit 0\n"));
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("PATH"), dir.path() + QLatin1Char(':') + env.value(QStringLiteral("PATH")));
        env.insert(QStringLiteral("PADFLASH_UDEV_RULES_DIR"), dir.filePath(QStringLiteral("etc/udev/rules.d")));
        // The package's copy is at the path the installer checks, so the install is skipped.
        env.insert(QStringLiteral("PADFLASH_PACKAGED_RULES"), packaged);
        QProcess process;
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(builtFile(QString::fromLatin1(name)), {});
        QVERIFY(process.waitForFinished(20000));
        QCOMPARE(
            QString::fromLocal8Bit(process.readAll()),
            QStringLiteral("The udev rules are installed already (%1, from the padflash package): nothing to do.\n")
                .arg(packaged));
        QCOMPARE(process.exitCode(), 0);
        // No second copy appears in the directory that stands in for /etc.
        QVERIFY(!QFileInfo::exists(dir.filePath(QStringLiteral("etc/udev/rules.d/60-padflash.rules"))));
        QVERIFY(!QFileInfo::exists(log));
    }
}

QTEST_MAIN(DriverCheckTest)
#include "tst_driver_check.moc"
