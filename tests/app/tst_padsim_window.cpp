// The window inside padsim: its device controller on the real Linux layers
// and udev notices, following the virtual pad through a mode change and back.
// Each test function runs in a fresh padsim (see CMakeLists.txt).

#include "hid_controller.h"
#include "label.h"
#include "library_file.h"
#include "test_support.h"

#include "isp_exports.h"

#include <QElapsedTimer>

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

} // namespace

class PadsimWindowTest : public QObject {
    Q_OBJECT
private slots:
    void displayFollowsTheModeChanges();
};

void PadsimWindowTest::displayFollowsTheModeChanges() {
    FormFixture f(std::nullopt, true);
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

    QCOMPARE(callExport("USBReconnect"), 0);
    QTRY_COMPARE_WITH_TIMEOUT(f.form->lConnect->text(), QStringLiteral(" ISP Connect"), DeviceTimeoutMs);
    QVERIFY(IspDeviceConnected);
    QVERIFY(!AppDeviceConnected);
    QVERIFY(!AppDevice);
    QCOMPARE(IspDevice->VendorID(), std::uint16_t{0x040B});
    QCOMPARE(recorder.texts.mid(recorder.texts.size() - 2),
             (QStringList{QStringLiteral("DisConnect"), QStringLiteral(" ISP Connect")}));

    QVERIFY(writeAll(f.tempImage(), imageWithVersion(0x01, 0x06)));
    QCOMPARE(callExport("USBMassErase165"), 0);
    QCOMPARE(callExport("USBDownload165"), 0);
    QCOMPARE(callExport("USBExitIsp"), 0);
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

QTEST_MAIN(PadsimWindowTest)
#include "tst_padsim_window.moc"
