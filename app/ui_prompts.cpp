#include "ui_prompts.h"

#include <QFileDialog>
#include <QFontMetrics>
#include <QGridLayout>
#include <QMessageBox>
#include <QSpacerItem>

#include <algorithm>

namespace padflash {
namespace {

QMessageBox::Icon iconOf(MessageKind kind) {
    switch (kind) {
    case MessageKind::Information: return QMessageBox::NoIcon;
    case MessageKind::Success: return QMessageBox::Information;
    case MessageKind::Failure: return QMessageBox::Warning;
    case MessageKind::Error: return QMessageBox::Critical;
    }
    return QMessageBox::NoIcon;
}

} // namespace

std::unique_ptr<QMessageBox> makeMessageBox(const QString& text, MessageKind kind, QWidget* parent) {
    const QString title = QString::fromLatin1(AppTitle);
    auto box = std::make_unique<QMessageBox>(iconOf(kind), title, text, QMessageBox::Ok, parent);
    // A dialog's frame with a close button only: a box of fixed size has
    // nothing to maximise.
    box->setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                        Qt::WindowCloseButtonHint);
    // QMessageBox sizes itself to its layout's least width, which for a short
    // text like "ISP OK" leaves the caption cut in the title bar. A spacer
    // across the layout holds it open: the caption's width and room for the
    // title bar's icon and buttons.
    const int titleWidth = QFontMetrics(box->font()).horizontalAdvance(title);
    const int least = std::max(MessageBoxLeastWidth, titleWidth + MessageBoxTitleBarRoom);
    if (auto* grid = qobject_cast<QGridLayout*>(box->layout()))
        grid->addItem(new QSpacerItem(least, 0, QSizePolicy::Minimum, QSizePolicy::Fixed), grid->rowCount(), 0, 1,
                      grid->columnCount());
    return box;
}

void QtUiPrompts::showMessage(const QString& text, MessageKind kind) { makeMessageBox(text, kind, parent_)->exec(); }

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
