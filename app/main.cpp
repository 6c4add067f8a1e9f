// The flasher's entry: the application named "QD17 ISP" (the caption of
// every message box) and its one window.

#include "form1.h"
#include "state.h"
#include "ui_prompts.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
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
