// The flasher's entry: the application named "QD17 ISP" (the caption of
// every message box) and its one window.

#include "display_check.h"
#include "form1.h"
#include "isp_library.h"
#include "ui_prompts.h"

#include "padflash_version.h"

#include <QApplication>
#include <QSysInfo>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

// --version and --help are answered before Qt starts: they need no display,
// and without one QApplication would abort.
int answerWithoutDisplay(int argc, char* argv[]) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--version" || arg == "-V") {
            std::printf("padflash %s\n", PADFLASH_VERSION);
            return 0;
        }
        if (arg == "--help" || arg == "-h") {
            std::printf("usage: padflash [--version] [--help] [Qt options]\n"
                        "Opens the flasher window \"Orvik 71K4600S ISP V04\": load a 64 KiB firmware file\n"
                        "(.bin) with Load File, plug in the pad and press Run.\n"
                        "\n"
                        "  --version, -V   prints the version\n"
                        "  --help, -h      this text\n"
                        "\n"
                        "Without a display, padflash-cli flashes the same files. See padflash(1) and\n"
                        "padflash-cli(1).\n");
            return 0;
        }
    }
    return -1;
}

// Exits with 1 and one line when the window system has no display to
// talk to, as far as the surroundings tell.
void refuseWithoutDisplay(int argc, char* argv[]) {
    const auto kernel = QSysInfo::kernelType();
    const padflash::DisplaySurroundings surroundings{std::span<char* const>(argv, static_cast<std::size_t>(argc)),
                                                     [](const char* name) -> const char* { return std::getenv(name); },
                                                     [](const std::string& path) {
                                                         std::error_code ignored;
                                                         return std::filesystem::exists(path, ignored);
                                                     },
                                                     kernel != QLatin1String("winnt") &&
                                                         kernel != QLatin1String("darwin")};
    if (const auto reason = padflash::missingDisplay(surroundings)) {
        std::fprintf(stderr, "%s\n", padflash::noDisplayLine(*reason).c_str());
        std::exit(1);
    }
}

// While the application object starts: a display named but not reached
// (DISPLAY of a server that is gone) makes Qt give up with a fatal message
// and an abort. That becomes the same one line and exit status 1; what Qt
// said meanwhile is held back, and passed on when the start succeeds.
struct HeldMessage {
    QtMsgType type;
    QByteArray category;
    QString text;
};
std::vector<HeldMessage> heldMessages;
QString lastStartWarning;

void startMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (type != QtFatalMsg) {
        if (type == QtWarningMsg || type == QtCriticalMsg) lastStartWarning = text;
        heldMessages.push_back({type, QByteArray(context.category), text});
        return;
    }
    const QString reason = lastStartWarning.isEmpty() ? text.section(QLatin1Char('\n'), 0, 0) : lastStartWarning;
    std::fprintf(stderr, "%s\n", padflash::noDisplayLine(reason.toStdString()).c_str());
    std::fflush(nullptr);
    std::_Exit(1);
}

} // namespace

int main(int argc, char* argv[]) {
    if (const int answered = answerWithoutDisplay(argc, argv); answered >= 0) return answered;
    refuseWithoutDisplay(argc, argv);
    const QtMessageHandler previous = qInstallMessageHandler(startMessageHandler);
    QApplication app(argc, argv);
    qInstallMessageHandler(previous);
    for (const HeldMessage& message : std::exchange(heldMessages, {})) {
        const QMessageLogContext context(nullptr, 0, nullptr,
                                         message.category.isEmpty() ? nullptr : message.category.constData());
        previous(message.type, context, message.text);
    }
    QApplication::setApplicationVersion(QStringLiteral(PADFLASH_VERSION));
    QApplication::setApplicationName(QString::fromLatin1(padflash::AppTitle));
    // Lets the desktop match the window to its desktop entry and icon.
    QGuiApplication::setDesktopFileName(QStringLiteral("org.padflash.padflash"));

    padflash::TForm1 window;
    window.show();
    const int status = QApplication::exec();
    // A worker still inside a library call is not waited for: the process
    // ends with the window, before anything the worker uses is torn down.
    if (padflash::core::libraryGate().workerAlive()) {
        std::fflush(nullptr);
        std::_Exit(status);
    }
    return status;
}
