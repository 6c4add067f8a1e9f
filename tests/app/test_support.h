#pragma once
// Shared by the window tests: prompts that tests answer, and a program
// directory and temporary directory of their own for each window.

#include "fake_hid.h"
#include "form1.h"
#include "hid_device_controller.h"
#include "isp_library.h"
#include "window_logic.h"
#include "ui_prompts.h"

#include "padflash/memory_registry.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>
#include <QPushButton>
#include <QThread>
#include <QtTest>

#include <deque>
#include <memory>
#include <optional>

namespace padflash {
using core::IspLibrary;
using core::ispLibraryLoaded;
using core::libraryGate;
using core::RunFailed;
using core::RunIdle;
using core::RunRunning;
using core::RunSucceeded;
using core::StepTexts;
} // namespace padflash

namespace padflash::test {

// The state of the window that the test made (the first one, while it exists).
inline core::WindowState& state() { return Form1->state(); }

struct ShownMessage {
    QString text;
    MessageKind kind;
    QThread* thread;
};

// Records every message and answers the file dialogs from a queue
// (an empty answer is a cancel).
class FakePrompts final : public UiPrompts {
public:
    void showMessage(const QString& text, MessageKind kind) override {
        messages.push_back({text, kind, QThread::currentThread()});
        if (onMessage) onMessage(text);
    }
    QString getOpenFileName(const QString& filter, const QString& initialPath) override {
        openFilters << filter;
        openInitialPaths << initialPath;
        return next();
    }
    QString getSaveFileName(const QString& filter, const QString&) override {
        saveFilters << filter;
        return next();
    }
    bool askYesNo(const QString& question) override {
        questions << question;
        if (onQuestion) onQuestion(question);
        return yes;
    }

    QStringList texts() const {
        QStringList out;
        for (const auto& m : messages) out << m.text;
        return out;
    }

    std::deque<QString> answers;
    std::vector<ShownMessage> messages;
    QStringList openFilters;
    QStringList openInitialPaths;
    QStringList saveFilters;
    std::function<void(const QString&)> onMessage;
    QStringList questions;
    // The answer to every question.
    bool yes = false;
    std::function<void(const QString&)> onQuestion;

private:
    QString next() {
        if (answers.empty()) return {};
        QString answer = answers.front();
        answers.pop_front();
        return answer;
    }
};

inline QByteArray readAll(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return file.readAll();
}

inline bool writeAll(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// Waits for a flash worker to end while the window's thread goes on taking
// events: the library's messages reach the window through it.
inline void awaitWorkerEnd() {
    if (!QTest::qWaitFor([] { return !libraryGate().workerAlive(); }, 60000)) qFatal("the flash worker never ended");
}

// A fake HID device as the window's controller sees it.
inline fakes::FakeHidDevice hidDevice(std::string path, std::uint16_t vendor, std::uint16_t product,
                                      std::u16string string200 = {}) {
    fakes::FakeHidDevice device;
    device.path = std::move(path);
    device.attributes = {vendor, product, 0x0100};
    if (!string200.empty()) device.strings[200] = std::move(string200);
    if (!(product == 0x5865 && (vendor == 0x040B || vendor == 0x11CF))) device.loader = false;
    return device;
}

// A program the window started detached.
struct Launch {
    QString program;
    QString workingDirectory;
};

struct FixtureOptions {
    // The window sees the system's HID devices and their notices (inside
    // padsim: the virtual pad) instead of the fixture's fake set.
    bool systemDevices = false;
    // Put next to the program first, so the window loads it instead of the
    // library it carries.
    QString libraryFile;
    // Without it the window starts programs for real.
    bool recordLaunches = true;

    static FixtureOptions systemHid() {
        FixtureOptions options;
        options.systemDevices = true;
        return options;
    }
    static FixtureOptions library(const QString& file) {
        FixtureOptions options;
        options.libraryFile = file;
        return options;
    }
    static FixtureOptions realLaunches() {
        FixtureOptions options;
        options.recordLaunches = false;
        return options;
    }
};

// A window with its own program directory and "Temp" directory, a fake HID
// device set whose passes the test runs, an in-memory registry, and a record
// of the programs it starts. The process state starts fresh for each
// fixture, as each window makes its own; the current directory is restored.
class FormFixture {
public:
    explicit FormFixture(std::optional<QString> exeDir = std::nullopt, const FixtureOptions& options = {})
        : previousCwd_(QDir::currentPath()) {
        // An earlier window's worker may still be inside its library.
        awaitWorkerEnd();
        previousTemp_ = qgetenv("Temp");
        hadTemp_ = qEnvironmentVariableIsSet("Temp");
        qputenv("Temp", tempDir.path().toLocal8Bit());
        // The user's run lock lives here: windows of tests running side by
        // side do not hold each other off.
        previousRuntimeDir_ = qgetenv("XDG_RUNTIME_DIR");
        hadRuntimeDir_ = qEnvironmentVariableIsSet("XDG_RUNTIME_DIR");
        qputenv("XDG_RUNTIME_DIR", runtimeDir.path().toLocal8Bit());
        FormEnvironment environment;
        environment.exeDir = exeDir.value_or(programDir.path());
        if (!options.libraryFile.isEmpty())
            QFile::copy(options.libraryFile, QDir(environment.exeDir).filePath(QStringLiteral("71K4600S.so")));
        environment.prompts = &prompts;
        if (!options.systemDevices) environment.hid = &hid;
        environment.registry = &registry;
        if (options.recordLaunches)
            environment.startDetached = [this](const QString& program, const QString& workingDirectory) {
                launches.push_back({program, workingDirectory});
                return true;
            };
        form = std::make_unique<TForm1>(environment);
    }
    ~FormFixture() {
        form.reset();
        awaitWorkerEnd();
        QDir::setCurrent(previousCwd_);
        if (hadTemp_) qputenv("Temp", previousTemp_);
        else qunsetenv("Temp");
        if (hadRuntimeDir_) qputenv("XDG_RUNTIME_DIR", previousRuntimeDir_);
        else qunsetenv("XDG_RUNTIME_DIR");
    }
    FormFixture(const FormFixture&) = delete;
    FormFixture& operator=(const FormFixture&) = delete;

    QString tempImage() const { return tempDir.filePath(QStringLiteral("~Ace.tmp")); }

    // One device pass over the fake device set, as a system notice would run it.
    void devicePass() { form->HidCtl->devices().DeviceChange(); }
    core::HidController& devices() { return form->HidCtl->devices(); }

    QTemporaryDir programDir;
    QTemporaryDir tempDir;
    QTemporaryDir filesDir;
    QTemporaryDir runtimeDir;
    FakePrompts prompts;
    fakes::FakeHid hid;
    platform::MemoryRegistry registry;
    std::vector<Launch> launches;
    std::unique_ptr<TForm1> form;

private:
    QString previousCwd_;
    QByteArray previousTemp_;
    bool hadTemp_ = false;
    QByteArray previousRuntimeDir_;
    bool hadRuntimeDir_ = false;
};

} // namespace padflash::test
