#pragma once
// Shared by the window tests: prompts that tests answer, and a program
// directory and temporary directory of their own for each window.

#include "form1.h"
#include "state.h"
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

namespace padflash::test {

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

// A program the window started detached.
struct Launch {
    QString program;
    QString workingDirectory;
};

// A window with its own program directory and "Temp" directory, an in-memory
// registry, and a record of the programs it starts. The process
// state starts fresh for each fixture; the current directory is restored.
class FormFixture {
public:
    // Without recordLaunches the window starts programs for real.
    explicit FormFixture(std::optional<QString> exeDir = std::nullopt, bool recordLaunches = true)
        : previousCwd_(QDir::currentPath()) {
        resetProcessState();
        previousTemp_ = qgetenv("Temp");
        hadTemp_ = qEnvironmentVariableIsSet("Temp");
        qputenv("Temp", tempDir.path().toLocal8Bit());
        FormEnvironment environment;
        environment.exeDir = exeDir.value_or(programDir.path());
        environment.prompts = &prompts;
        environment.registry = &registry;
        if (recordLaunches)
            environment.startDetached = [this](const QString& program, const QString& workingDirectory) {
                launches.push_back({program, workingDirectory});
                return true;
            };
        form = std::make_unique<TForm1>(environment);
    }
    ~FormFixture() {
        form.reset();
        QDir::setCurrent(previousCwd_);
        if (hadTemp_)
            qputenv("Temp", previousTemp_);
        else
            qunsetenv("Temp");
    }
    FormFixture(const FormFixture&) = delete;
    FormFixture& operator=(const FormFixture&) = delete;

    QString tempImage() const { return tempDir.filePath(QStringLiteral("~Ace.tmp")); }

    QTemporaryDir programDir;
    QTemporaryDir tempDir;
    QTemporaryDir filesDir;
    FakePrompts prompts;
    platform::MemoryRegistry registry;
    std::vector<Launch> launches;
    std::unique_ptr<TForm1> form;

private:
    QString previousCwd_;
    QByteArray previousTemp_;
    bool hadTemp_ = false;
};

} // namespace padflash::test
