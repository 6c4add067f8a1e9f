// The flasher's entry: the application named "QD17 ISP" (the caption of
// every message box) and its one window.

#include "form1.h"
#include "ui_prompts.h"

#include <QApplication>

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QString::fromLatin1(padflash::AppTitle));

    padflash::TForm1 window;
    window.show();
    return QApplication::exec();
}
