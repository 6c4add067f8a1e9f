#include "ui_prompts.h"

#include <QFileDialog>
#include <QMessageBox>

namespace padflash {

void QtUiPrompts::showMessage(const QString& text, MessageKind kind) {
    QMessageBox box(kind == MessageKind::Error ? QMessageBox::Critical : QMessageBox::NoIcon,
                    QString::fromLatin1(AppTitle), text, QMessageBox::Ok, parent_);
    box.exec();
}

QString QtUiPrompts::getOpenFileName(const QString& filter, const QString& initialPath) {
    return QFileDialog::getOpenFileName(parent_, QString(), initialPath, filter);
}

QString QtUiPrompts::getSaveFileName(const QString& filter, const QString& initialPath) {
    return QFileDialog::getSaveFileName(parent_, QString(), initialPath, filter);
}

bool QtUiPrompts::askYesNo(const QString& question) {
    return QMessageBox::question(parent_, QString::fromLatin1(AppTitle), question, QMessageBox::Yes | QMessageBox::No,
                                 QMessageBox::No) == QMessageBox::Yes;
}

} // namespace padflash
