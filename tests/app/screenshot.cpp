// Draws the flasher window into a PNG file: padflash_screenshot FILE [--all]
// With --all the controls that start hidden are shown too.

#include "form1.h"

#include <QApplication>
#include <QPixmap>
#include <QTemporaryDir>
#include <QTimer>

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    const QStringList args = QApplication::arguments();
    if (args.size() < 2) return 2;

    QTemporaryDir programDir;
    padflash::FormEnvironment environment;
    environment.exeDir = programDir.path();
    padflash::TForm1 window(environment);
    if (args.contains(QStringLiteral("--all")))
        for (QWidget* child : window.findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) child->show();
    window.show();
    bool saved = false;
    QTimer::singleShot(300, [&] {
        saved = window.grab().save(args[1]);
        window.close();
    });
    QApplication::exec();
    return saved ? 0 : 1;
}
