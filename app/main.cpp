// The flasher's entry: the application named "QD17 ISP" (the caption of
// every message box) and its one window.

#include "form1.h"
#include "state.h"
#include "ui_prompts.h"

#include "padflash_version.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <string_view>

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

} // namespace

int main(int argc, char* argv[]) {
    if (const int answered = answerWithoutDisplay(argc, argv); answered >= 0) return answered;
    QApplication app(argc, argv);
    QApplication::setApplicationVersion(QStringLiteral(PADFLASH_VERSION));
    QApplication::setApplicationName(QString::fromLatin1(padflash::AppTitle));
    // Lets the desktop match the window to its desktop entry and icon.
    QGuiApplication::setDesktopFileName(QStringLiteral("org.padflash.padflash"));

    padflash::TForm1 window;
    window.show();
    const int status = QApplication::exec();
    // A worker still inside a library call is not waited for: the process
    // ends with the window, before anything the worker uses is torn down.
    if (padflash::libraryGate().workerAlive()) {
        std::fflush(nullptr);
        std::_Exit(status);
    }
    return status;
}
