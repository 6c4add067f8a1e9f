// Closing the window: held device objects released, the temporary image
// file deleted whoever wrote it.

#include "test_support.h"

#include <QProcess>
#include <QSignalSpy>

using namespace padflash;
using namespace padflash::test;

// Qt Test cases for what closing the main form does. Each slot gets a fresh FormFixture from init
// and loses it in cleanup, so form() is only valid between the two. The cases check that the
// temporary image is deleted whether this process or a separate shell process wrote it, and that
// another file in the same folder is left alone. They also check that the application and ISP
// device slots are emptied and each listed device is handed back, including one device held in
// both slots.
class FormCloseTest : public QObject {
    Q_OBJECT
private slots:
    void init() { fixture_ = std::make_unique<FormFixture>(); }
    void cleanup() { fixture_.reset(); }

    void deletesTheImageThisProcessWrote();
    void deletesAnImageAnotherProcessWrote();
    void withoutAnImageNothingMoreHappens();
    void releasesHeldDevices();
    void releasesADeviceHeldInBothSlotsOnce();

private:
    TForm1& form() { return *fixture_->form; }
    std::unique_ptr<FormFixture> fixture_;
};

void FormCloseTest::deletesTheImageThisProcessWrote() {
    const QString firmware = QDir(fixture_->filesDir.path()).filePath(QStringLiteral("f.bin"));
    QVERIFY(writeAll(firmware, QByteArray(65536, '\x11')));
    // Button1Click takes this queued path as the file the user picked, loads it and writes the
    // temporary image that the next check expects.
    fixture_->prompts.answers.push_back(firmware);
    form().Button1Click(form().Button1);
    QVERIFY(QFileInfo::exists(fixture_->tempImage()));

    form().show();
    // close() returns true only when the close event was accepted, so this also checks that the
    // form did not refuse the close.
    QVERIFY(form().close());
    QVERIFY(!QFileInfo::exists(fixture_->tempImage()));
    QVERIFY(fixture_->prompts.messages.empty());
}

void FormCloseTest::deletesAnImageAnotherProcessWrote() {
    QProcess writer;
    // The path goes in as $1, with "sh" filling $0, so the script needs no quoting for it.
    writer.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("printf image > \"$1\""),
                                             QStringLiteral("sh"), fixture_->tempImage()});
    QVERIFY(writer.waitForFinished());
    QCOMPARE(writer.exitCode(), 0);
    QVERIFY(QFileInfo::exists(fixture_->tempImage()));
    QVERIFY(state().TempImagePath.empty()); // this process never wrote it

    form().show();
    QVERIFY(form().close());
    QVERIFY(!QFileInfo::exists(fixture_->tempImage()));
}

void FormCloseTest::withoutAnImageNothingMoreHappens() {
    const QString other = QDir(fixture_->tempDir.path()).filePath(QStringLiteral("other.tmp"));
    QVERIFY(writeAll(other, "keep"));
    form().show();
    QVERIFY(form().close());
    QCOMPARE(readAll(other), QByteArray("keep"));
    QVERIFY(fixture_->prompts.messages.empty());
}

void FormCloseTest::releasesHeldDevices() {
    fixture_->hid.devices = {hidDevice("/dev/hidraw0", 0x11C0, 0x4650), hidDevice("/dev/hidraw1", 0x11CF, 0x5865)};
    fixture_->devicePass();
    QVERIFY(state().AppDevice && state().IspDevice && state().AppDevice != state().IspDevice);
    form().show();
    QVERIFY(form().close());
    QVERIFY(!state().AppDevice);
    QVERIFY(!state().IspDevice);
    QCOMPARE(fixture_->devices().Count(), std::size_t{2});
    for (std::size_t i = 0; i < 2; ++i) QVERIFY(!fixture_->devices().At(i)->IsCheckedOut());
    QCOMPARE(fixture_->hid.openHandles(), std::size_t{0});
}

void FormCloseTest::releasesADeviceHeldInBothSlotsOnce() {
    state().AppVid = 0x040B;
    fixture_->hid.devices = {hidDevice("/dev/hidraw0", 0x040B, 0x5865)};
    fixture_->devicePass();
    QVERIFY(state().AppDevice && state().AppDevice == state().IspDevice);
    CloseAction action = CloseAction::Free;
    form().FormClose(&form(), action);
    QVERIFY(!state().AppDevice);
    QVERIFY(!state().IspDevice);
    QCOMPARE(action, CloseAction::Free);
    QVERIFY(!fixture_->devices().At(0)->IsCheckedOut());
}

QTEST_MAIN(FormCloseTest)
#include "tst_form_close.moc"
