// Not a test: figures of the window inside padsim, printed one per line.
//   padflash_measure detection  how long after the pad's hidraw node is added
//                               the display changes, and the processor time
//                               of two idle seconds
//   padflash_measure run FILE   the wall time of a successful run of FILE,
//                               from "Run" to the "ISP OK" box
//   padflash_measure wait       the processor time of the window's 20-second
//                               enter-ISP wait when no ISP-mode device comes
// scripts/measure-window runs each inside padsim and prints the floors.

#include "edit_box.h"
#include "form1.h"
#include "hid_device_controller.h"
#include "label.h"
#include "isp_library.h"
#include "status_bar.h"
#include "test_support.h"
#include "ui_prompts.h"

#include <QPushButton>

#include "isp_exports.h"
#include "padflash/loader_protocol.h"

#include <libudev.h>
#include <sys/resource.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>
#include <deque>

using namespace padflash;

namespace {

double processorMs() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto ms = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
    };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

bool waitFor(const std::function<bool()>& condition, int ms) { return QTest::qWaitFor(condition, ms); }

std::int32_t callExport(const char* name) {
    auto fn = reinterpret_cast<IspCommandFn>(core::IspLibrary->resolve(name));
    return fn ? fn() : -1;
}

int detection(TForm1& form) {
    if (!waitFor([&] { return form.lConnect->text() == QLatin1String("  Connect"); }, 15000)) return 1;

    // Idle: nothing changes, nothing should run.
    const double idleStart = processorMs();
    QTest::qWait(2000);
    std::printf("idle processor time: %.1f ms in 2000 ms\n", processorMs() - idleStart);

    // Our own monitor sees the node's add event when the window's does.
    udev* u = udev_new();
    udev_monitor* monitor = udev_monitor_new_from_netlink(u, "udev");
    udev_monitor_filter_add_match_subsystem_devtype(monitor, "hidraw", nullptr);
    udev_monitor_enable_receiving(monitor);
    QElapsedTimer clock;
    qint64 added = -1;
    QSocketNotifier notifier(udev_monitor_get_fd(monitor), QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, [&] {
        while (udev_device* d = udev_monitor_receive_device(monitor)) {
            if (added < 0 && QLatin1String(udev_device_get_action(d)) == QLatin1String("add"))
                added = clock.nsecsElapsed();
            udev_device_unref(d);
        }
    });
    qint64 shown = -1;
    auto change = form.HidCtl->devices().OnDeviceChange;
    form.HidCtl->devices().OnDeviceChange = [&] {
        change();
        if (shown < 0 && form.lConnect->text() == QLatin1String(" ISP Connect")) shown = clock.nsecsElapsed();
    };
    clock.start();
    if (callExport(isp_export::USBReconnect) != 0) return 1;
    // The add event waits in both sockets while the library call blocks:
    // the figure is from the event reaching the loop to the display.
    if (!waitFor([&] { return shown >= 0; }, 15000)) return 1;
    std::printf("display after the add event: %.2f ms\n", static_cast<double>(shown - added) / 1e6);
    udev_monitor_unref(monitor);
    udev_unref(u);
    return 0;
}

int run(TForm1& form, test::FakePrompts& prompts, const QString& file) {
    if (!waitFor([&] { return form.lConnect->text() == QLatin1String("  Connect"); }, 15000)) return 1;
    prompts.answers.push_back(file);
    form.Button1Click(form.Button1);
    QElapsedTimer clock;
    clock.start();
    const double cpu = processorMs();
    form.BeginISPClick(form.BeginISP);
    if (!waitFor([&] { return !prompts.messages.empty(); }, 60000)) return 1;
    // The physical floor: padsim's default mode change (300 ms) and the
    // run's reports of 278 us each at USB full speed: the erase, a write per
    // page, the verify's read request and reply per page, and the exit.
    constexpr int reports = 1 + 3 * static_cast<int>(loader::PageCount) + 1;
    constexpr double floorMs = 300 + reports * 0.278;
    const qint64 wall = clock.elapsed();
    std::printf("run: %lld ms wall (%.2fx the physical floor of %.0f ms), %.0f ms processor, result \"%s\"\n",
                static_cast<long long>(wall), static_cast<double>(wall) / floorMs, floorMs, processorMs() - cpu,
                qPrintable(prompts.texts().join(QLatin1Char(','))));
    return prompts.texts() == QStringList{QStringLiteral("ISP OK")} ? 0 : 1;
}

int wait(TForm1& form, test::FakePrompts& prompts) {
    if (!waitFor([&] { return form.lConnect->text() == QLatin1String("  Connect"); }, 15000)) return 1;
    double waitStart = -1;
    QElapsedTimer clock;
    QObject::connect(form.StatusBar1, &StatusBar::panelTextSet, [&](int panel, const QString& text) {
        if (panel == 0 && text == QLatin1String("installing driver") && waitStart < 0) {
            waitStart = processorMs();
            clock.start();
        }
    });
    // Run needs a loaded image: any will do, nothing is written.
    QTemporaryDir files;
    const QString file = QDir(files.path()).filePath(QStringLiteral("any.bin"));
    if (!test::writeAll(file, QByteArray(65536, '\0'))) return 1;
    prompts.answers.push_back(file);
    form.Button1Click(form.Button1);
    form.BeginISPClick(form.BeginISP);
    std::printf("enter-ISP wait: %lld ms wall, %.1f ms processor, result \"%s\"\n", clock.elapsed(),
                processorMs() - waitStart, qPrintable(prompts.texts().join(QLatin1Char(','))));
    return 0;
}

} // namespace

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    const QStringList args = QApplication::arguments();
    if (args.size() < 2) return 2;
    QTemporaryDir programDir;
    QTemporaryDir tempDir;
    qputenv("Temp", tempDir.path().toLocal8Bit());
    test::FakePrompts prompts;
    FormEnvironment environment;
    environment.exeDir = programDir.path();
    environment.prompts = &prompts;
    TForm1 form(environment);
    if (args[1] == QLatin1String("detection")) return detection(form);
    if (args[1] == QLatin1String("run") && args.size() > 2) return run(form, prompts, args[2]);
    if (args[1] == QLatin1String("wait")) return wait(form, prompts);
    return 2;
}
