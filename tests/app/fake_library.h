#pragma once
// The run's and the panel's tests: a window whose library is the stand-in
// built by the tests (its exports count their calls and answer from a
// script), with its status panel texts recorded.

#include "edit_box.h"
#include "label.h"
#include "status_bar.h"
#include "test_support.h"

#include <QProgressBar>
#include <QTimer>

namespace padflash::test {

inline const QString FakeLibraryFile = QStringLiteral(FAKE_ISP_LIBRARY);
// The same without USBMassErase165, USBDownload165 and USBExitIsp.
inline const QString FakeLibraryWithoutStepsFile = QStringLiteral(FAKE_ISP_LIBRARY_PARTIAL);
inline const QColor Red(255, 0, 0);
inline const QColor Green(0, 128, 0);

// The stand-in library's controls, found in the library the window loaded.
class FakeLibrary {
public:
    FakeLibrary() {
        reset_ = resolve<void (*)()>("FakeReset");
        script_ = resolve<void (*)(const char*, const std::int32_t*, int)>("FakeScript");
        calls_ = resolve<int (*)(const char*)>("FakeCalls");
        await_ = resolve<bool (*)(const char*, int)>("FakeAwaitCalls");
        hold_ = resolve<void (*)(const char*, bool)>("FakeHold");
        overlap_ = resolve<bool (*)()>("FakeOverlapSeen");
        stops_ = reinterpret_cast<int (*)(int)>(IspLibrary->resolve("FakeStops"));
        reset_();
    }
    void script(const char* name, std::vector<std::int32_t> results) {
        script_(name, results.data(), static_cast<int>(results.size()));
    }
    int calls(const char* name) const { return calls_(name); }
    bool await(const char* name, int count) const { return await_(name, count); }
    void hold(const char* name, bool on) { hold_(name, on); }
    bool overlapSeen() const { return overlap_(); }
    // How often the stop export was called with `value` (0 or 1); -1 for the
    // stand-in without it.
    int stops(int value) const { return stops_ ? stops_(value) : -1; }

private:
    template <typename Fn>
    static Fn resolve(const char* name) {
        auto fn = reinterpret_cast<Fn>(IspLibrary->resolve(name));
        if (!fn) qFatal("the stand-in library has no %s", name);
        return fn;
    }
    void (*reset_)();
    void (*script_)(const char*, const std::int32_t*, int);
    int (*calls_)(const char*);
    bool (*await_)(const char*, int);
    void (*hold_)(const char*, bool);
    bool (*overlap_)();
    int (*stops_)(int) = nullptr;
};

class RunFixture : public FormFixture {
public:
    // `load`: a firmware file is loaded, as Run needs.
    explicit RunFixture(const QString& library = FakeLibraryFile, bool load = true)
        : FormFixture(std::nullopt, FixtureOptions::library(library)) {
        QObject::connect(form->StatusBar1, &StatusBar::panelTextSet, form->StatusBar1,
                         [this](int panel, const QString& text) {
                             QStringList& list = panel == 0 ? panel0 : panel1;
                             if (list.isEmpty() || list.back() != text) list << text;
                             if (panel == 0 && text == QLatin1String("installing driver") && onWait) {
                                 // Runs inside the wait's event processing.
                                 QTimer::singleShot(0, form.get(), std::exchange(onWait, {}));
                             }
                         });
        firmwarePath = QDir(filesDir.path()).filePath(QStringLiteral("firmware.bin"));
        QByteArray image(65536, '\0');
        for (int i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 13 + 1);
        image[0xFFF0] = image[0xFFF1] = image[0xFFF2] = 0;
        if (!writeAll(firmwarePath, image)) qFatal("cannot write %s", qPrintable(firmwarePath));
        if (load) loadFile(firmwarePath);
    }

    // Load File with `path` chosen in the dialog.
    void loadFile(const QString& path) {
        prompts.answers.push_back(path);
        form->Button1Click(form->Button1);
    }

    void plugPad() {
        hid.devices.push_back(hidDevice("/dev/hidraw0", 0x11C0, 0x4650));
        devicePass();
    }
    void plugIspDevice() {
        hid.devices.push_back(hidDevice("/dev/hidraw1", 0x11CF, 0x5865));
        devicePass();
    }
    // The pad re-attaches as the ISP-mode device.
    void modeChange() {
        hid.devices.clear();
        devicePass();
        hid.devices.push_back(hidDevice("/dev/hidraw2", 0x040B, 0x5865));
        devicePass();
    }
    void run() { form->BeginISPClick(form->BeginISP); }
    void tick(int times = 1) {
        for (int i = 0; i < times; ++i) form->Timer1Timer(form->Timer1);
    }
    // Ticks until the run's result is shown: after a give-up it waits for
    // the worker's call under way to return.
    bool tickUntilResult() {
        const std::size_t before = prompts.messages.size();
        return QTest::qWaitFor([this, before] {
            tick();
            return prompts.messages.size() > before;
        });
    }
    QString panel(int index) const { return form->StatusBar1->panelText(index); }
    int progress() const { return form->ProgressBar1->value(); }
    QColor label5Colour() const { return form->Label5->palette().color(QPalette::WindowText); }

    QStringList panel0;
    QStringList panel1;
    std::function<void()> onWait;
    QString firmwarePath;
};

} // namespace padflash::test
