// Device detection in the window: which devices are taken as the pad in
// application mode or as the ISP-mode device, the connection display and the
// state flags, over a fake device set whose passes the test runs.

#include "label.h"
#include "lamp_shape.h"
#include "test_support.h"

#include <QStringList>

using namespace padflash;
using namespace padflash::test;

namespace {

// Steps, one per text: "plug N VID PID [STRING200]" and "unplug N" change
// the device set and run a pass; "appvid VID" sets AppVid; "enumerate" runs
// the controller's enumeration as the VID setting does; "label5" puts a
// result text into Label5.
void runStep(FormFixture& f, const QString& step) {
    // Split on single blanks. For example, "plug 0 11C0 4650 ORVIK-PAD V105" gives the verb, the
    // number, VID, PID and two words of string 200; words[0] is always there, even for an empty
    // step.
    const QStringList words = step.split(QLatin1Char(' '));
    const QString& verb = words[0];
    if (verb == QLatin1String("plug")) {
        const std::string path = "/dev/hidraw" + words[1].toStdString();
        std::u16string string200;
        // Words from index 4 on are joined back with one blank, so a string 200 that holds blanks
        // survives the split: "ORVIK-PAD", "V105" becomes "ORVIK-PAD V105".
        if (words.size() > 4) string200 = words.mid(4).join(QLatin1Char(' ')).toStdU16String();
        // VID and PID are read as hex, so "11C0" is 0x11C0. Text that is not hex reads as 0, which
        // matches no rule.
        auto device = hidDevice(path, static_cast<std::uint16_t>(words[2].toUInt(nullptr, 16)),
                                static_cast<std::uint16_t>(words[3].toUInt(nullptr, 16)), string200);
        // The instance id adds the number of devices to the number of passes so far. A device
        // plugged again at the same path therefore gets a new id: plug 0, unplug 0, plug 0 gives
        // ids ending in #P and then #P+2.
        device.instanceId = path + "#" + std::to_string(f.hid.devices.size() + f.devices().passes());
        f.hid.devices.push_back(device);
        // The device is only seen through a pass, so every plug is followed by one, as a system
        // notice would run it.
        f.devicePass();
    } else if (verb == QLatin1String("unplug")) {
        const std::string path = "/dev/hidraw" + words[1].toStdString();
        // This removes every fake device at that path and then runs the pass that lets the window
        // notice the loss.
        std::erase_if(f.hid.devices, [&](const fakes::FakeHidDevice& d) { return d.path == path; });
        f.devicePass();
    } else if (verb == QLatin1String("appvid")) {
        // Only the setting changes. No pass runs, so a held pad stays held until a later pass or
        // an "enumerate" step.
        state().AppVid = words[1].toUInt(nullptr, 16);
    } else if (verb == QLatin1String("enumerate")) {
        // This calls the handler the VID setting uses, with HidCtl as sender, instead of waiting
        // for a notice.
        f.form->HidCtlDeviceChange(f.form->HidCtl);
    } else if (verb == QLatin1String("label5")) {
        // The text lets a test check that an enumeration clears Label5.
        f.form->Label5->setText(QStringLiteral("ISP OK"));
    } else {
        // An unknown verb ends the whole test program, so a mistyped data row cannot pass
        // unnoticed.
        qFatal("unknown step %s", qPrintable(step));
    }
}

// An empty slot prints as "none", so the path comparisons also cover a null slot.
QString slotPath(const core::HidDevice* device) {
    return device ? QString::fromStdString(device->path()) : QStringLiteral("none");
}

} // namespace

class DeviceDetectionTest : public QObject {
    Q_OBJECT
private slots:
    void handlers_data();
    void handlers();
    void bothSlotsOnOneObjectAreReleasedOnce();
    void twoPadsOfOneVendor();
    void padVersionReadAgainOnEveryEnumeration();
};

// Each row gives its steps, then the expected lConnect text, the two connected flags, IspArmed,
// the paths held in the pad and ISP slots, and the DevVer text. " " means no version was read.
void DeviceDetectionTest::handlers_data() {
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QString>("connect"); // lConnect, whose colour the lamp shares
    QTest::addColumn<bool>("appConnected");
    QTest::addColumn<bool>("ispConnected");
    QTest::addColumn<int>("ispArmed");
    QTest::addColumn<QString>("appDevice");
    QTest::addColumn<QString>("ispDevice");
    QTest::addColumn<QString>("devVer");

    const QString v105 = QStringLiteral("ORVIK-PAD V105"); // 14 characters: 12-14 are "105"
    QTest::newRow("nothing") << QStringList{} << "DisConnect" << false << false << 0 << "none"
                             << "none"
                             << " ";
    // The three version characters are shown with a dot after the first: "105" becomes "1.05".
    QTest::newRow("pad 11C0 with version")
        << QStringList{"plug 0 11C0 4650 " + v105} << "  Connect" << true << false << -1 << "/dev/hidraw0"
        << "none"
        << "1.05";
    // A 0F0D:00C1 device is taken as the pad even though AppVid names another vendor.
    QTest::newRow("pad 0F0D whatever AppVid")
        << QStringList{"appvid 1234", "plug 0 0F0D 00C1"} << "  Connect" << true << false << -1 << "/dev/hidraw0"
        << "none"
        << " ";
    QTest::newRow("version of 13 characters leaves DevVer")
        << QStringList{"plug 0 11C0 4650 ORVIK-PADV10"} << "  Connect" << true << false << -1 << "/dev/hidraw0"
        << "none"
        << " ";
    // Characters 12 to 14 are "2A0", shown as "2.A0". The 15th character is ignored.
    QTest::newRow("version of 15 characters")
        << QStringList{"plug 0 11C0 4650 ORVIK-PAD V2A0X"} << "  Connect" << true << false << -1 << "/dev/hidraw0"
        << "none"
        << "2.A0";
    // A loader 040B:5865 seen before any pad was held is not taken. 383 shows an 11CF loader at
    // start is taken.
    QTest::newRow("040B:5865 before any pad is not taken")
        << QStringList{"plug 0 040B 5865"} << "DisConnect" << false << false << 0 << "none"
        << "none"
        << " ";
    // The pad's version went with it: in ISP mode it is not known.
    QTest::newRow("040B:5865 after the pad was taken")
        << QStringList{"plug 0 11C0 4650 " + v105, "unplug 0", "plug 1 040B 5865"} << " ISP Connect" << false << true
        << -1 << "none"
        << "/dev/hidraw1"
        << " ";
    QTest::newRow("11CF:5865 at start is taken")
        << QStringList{"plug 0 11CF 5865"} << " ISP Connect" << false << true << 0 << "none"
        << "/dev/hidraw0"
        << " ";
    // hidDevice marks 040B:6873 as no loader, so it fills neither slot and the pad stays.
    QTest::newRow("040B with another product is nothing")
        << QStringList{"plug 0 11C0 4650", "plug 1 040B 6873"} << "  Connect" << true << false << -1 << "/dev/hidraw0"
        << "none"
        << " ";
    QTest::newRow("keyboard unplugged changes nothing")
        << QStringList{"plug 0 046D C31C", "plug 1 11C0 4650", "unplug 0"} << "  Connect" << true << false << -1
        << "/dev/hidraw1"
        << "none"
        << " ";
    // Losing the pad shows "DisConnect" and clears DevVer, while IspArmed stays at -1.
    QTest::newRow("pad unplugged") << QStringList{"plug 0 11C0 4650 " + v105, "unplug 0"} << "DisConnect" << false
                                   << false << -1 << "none"
                                   << "none"
                                   << " ";
    QTest::newRow("a keyboard unplugged keeps the pad's version")
        << QStringList{"plug 0 11C0 4650 " + v105, "plug 1 046D C31C", "unplug 1"} << "  Connect" << true << false << -1
        << "/dev/hidraw0"
        << "none"
        << "1.05";
    // An ISP device leaving shows "ISP DisConnect", not the plain text of a lost pad.
    QTest::newRow("ISP device unplugged with no pad")
        << QStringList{"plug 0 11CF 5865", "unplug 0"} << "ISP DisConnect" << false << false << 0 << "none"
        << "none"
        << " ";
    // The version is read again when the pad returns, so V106 replaces the 1.05 read first.
    QTest::newRow("a whole mode change and back")
        << QStringList{"plug 0 11C0 4650 " + v105, "unplug 0", "plug 0 040B 5865", "unplug 0",
                       "plug 0 11C0 4650 ORVIK-PAD V106"}
        << "  Connect" << true << false << -1 << "/dev/hidraw0"
        << "none"
        << "1.06";
    // A device of the new AppVid plugged earlier is only taken when the enumeration runs.
    QTest::newRow("AppVid changed, then the enumeration") << QStringList{"plug 0 1234 0001", "appvid 1234", "enumerate"}
                                                          << "  Connect" << true << false << -1 << "/dev/hidraw0"
                                                          << "none"
                                                          << " ";
    // The pad held under the old vendor stays held, and the second pad's coming and going does not
    // disturb it.
    QTest::newRow("AppVid changed while a pad is held, a pad of the old vendor comes and goes")
        << QStringList{"plug 0 11C0 4650", "appvid 1234", "plug 1 11C0 4650", "unplug 1"} << "  Connect" << true
        << false << -1 << "/dev/hidraw0"
        << "none"
        << " ";
}

void DeviceDetectionTest::handlers() {
    QFETCH(QStringList, steps);
    QFETCH(QString, connect);
    QFETCH(bool, appConnected);
    QFETCH(bool, ispConnected);
    QFETCH(int, ispArmed);
    QFETCH(QString, appDevice);
    QFETCH(QString, ispDevice);
    QFETCH(QString, devVer);

    FormFixture f;
    QCoreApplication::processEvents(); // the first pass, queued at creation
    for (const QString& step : steps) runStep(f, step);

    QCOMPARE(f.form->lConnect->text(), connect);
    // Every text that contains "DisConnect", "ISP DisConnect" too, means black. Every other text
    // means blue for both the lamp and the label.
    const QColor colour = connect.contains(QLatin1String("DisConnect")) ? QColor(Qt::black) : QColor(Qt::blue);
    QCOMPARE(f.form->Shape1->brushColor(), colour);
    QCOMPARE(f.form->lConnect->palette().color(QPalette::WindowText), colour);
    QCOMPARE(state().AppDeviceConnected, appConnected);
    QCOMPARE(state().IspDeviceConnected, ispConnected);
    QCOMPARE(state().IspArmed, ispArmed);
    QCOMPARE(slotPath(state().AppDevice), appDevice);
    QCOMPARE(slotPath(state().IspDevice), ispDevice);
    QCOMPARE(f.form->DevVer->text(), devVer);
    // A held pad carries Tag 1000 and stays checked out from the controller.
    if (state().AppDevice) {
        QCOMPARE(state().AppDevice->Tag, 1000);
        QVERIFY(state().AppDevice->IsCheckedOut());
    }
    if (state().IspDevice) QVERIFY(state().IspDevice->IsCheckedOut());
}

// With AppVid 040B, one loader device matches both the pad rule and the ISP rule, so one object
// fills both slots. Unplugging it must empty both slots and leave the controller with no entries.
void DeviceDetectionTest::bothSlotsOnOneObjectAreReleasedOnce() {
    FormFixture f;
    runStep(f, QStringLiteral("appvid 040B"));
    runStep(f, QStringLiteral("plug 0 040B 5865"));
    QVERIFY(state().AppDevice);
    QCOMPARE(state().AppDevice, state().IspDevice);
    QCOMPARE(f.form->lConnect->text(), QStringLiteral(" ISP Connect"));
    QCOMPARE(state().IspArmed, -1);
    runStep(f, QStringLiteral("unplug 0"));
    QVERIFY(!state().AppDevice);
    QVERIFY(!state().IspDevice);
    QCOMPARE(f.form->lConnect->text(), QStringLiteral("ISP DisConnect"));
    QCOMPARE(f.devices().Count(), std::size_t{0});
    QCOMPARE(state().IspArmed, 0);
}

void DeviceDetectionTest::twoPadsOfOneVendor() {
    // Both orders run, each with a fresh fixture: losing the held pad first, and losing the other
    // pad first.
    for (const char* goes : {"unplug 0", "unplug 1"}) {
        FormFixture f;
        runStep(f, QStringLiteral("plug 0 11C0 4650"));
        runStep(f, QStringLiteral("plug 1 11C0 4651"));
        // The later pad, at hidraw1, is the one held, yet the controller keeps both checked out.
        QCOMPARE(slotPath(state().AppDevice), QStringLiteral("/dev/hidraw1"));
        QVERIFY(f.devices().At(0)->IsCheckedOut());
        QVERIFY(f.devices().At(1)->IsCheckedOut());
        runStep(f, QString::fromLatin1(goes));
        // Either one going releases the one held; the next enumeration takes
        // the one that is left.
        QCOMPARE(f.form->lConnect->text(), QStringLiteral("  Connect"));
        QVERIFY(state().AppDeviceConnected);
    }
}

void DeviceDetectionTest::padVersionReadAgainOnEveryEnumeration() {
    FormFixture f;
    runStep(f, QStringLiteral("plug 0 11C0 4650 ORVIK-PAD V105"));
    const core::HidDevice* held = state().AppDevice;
    runStep(f, QStringLiteral("label5"));
    // IspArmed is set back to 0 so the check below shows the enumeration sets it to -1 again.
    state().IspArmed = 0;
    f.hid.devices[0].strings[200] = u"ORVIK-PAD V107";
    // The count of string reads before the enumeration shows it reads string 200 exactly once
    // more, from the held device.
    const int reads = f.hid.calls(fakes::FakeHid::Op::GetIndexedString);
    runStep(f, QStringLiteral("enumerate"));
    QCOMPARE(state().AppDevice, held);
    QCOMPARE(f.form->Label5->text(), QString());
    QCOMPARE(state().IspArmed, -1);
    QCOMPARE(f.form->DevVer->text(), QStringLiteral("1.07"));
    QCOMPARE(f.hid.calls(fakes::FakeHid::Op::GetIndexedString), reads + 1);
    QVERIFY(state().AppDevice->IsCheckedOut());
}

QTEST_MAIN(DeviceDetectionTest)
#include "tst_device_detection.moc"
