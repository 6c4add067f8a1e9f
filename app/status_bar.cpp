#include "status_bar.h"

#include <QLabel>

namespace padflash {

StatusBar::StatusBar(std::initializer_list<int> panelWidths, QWidget* parent) : QStatusBar(parent) {
    setSizeGripEnabled(false);
    int index = 0;
    for (int width : panelWidths) {
        auto* panel = new QLabel(this);
        panel->setObjectName(QStringLiteral("Panel%1").arg(index++));
        panel->setFrameStyle(QFrame::Panel | QFrame::Sunken);
        panel->setFixedWidth(width);
        panel->setTextFormat(Qt::PlainText);
        addWidget(panel);
        panels_.push_back(panel);
    }
}

int StatusBar::panelWidth(int index) const {
    return index >= 0 && index < panelCount() ? panels_[index]->width() : 0;
}

QString StatusBar::panelText(int index) const {
    return index >= 0 && index < panelCount() ? panels_[index]->text() : QString();
}

void StatusBar::setPanelText(int index, const QString& text) {
    if (index < 0 || index >= panelCount()) return;
    panels_[index]->setText(text);
    emit panelTextSet(index, text);
}

} // namespace padflash
