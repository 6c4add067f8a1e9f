#include "status_bar.h"

#include <QLabel>

namespace padflash {

StatusBar::StatusBar(std::initializer_list<int> panelWidths, QWidget* parent) : QStatusBar(parent) {
    setSizeGripEnabled(false);
    int index = 0;
    for (int width : panelWidths) {
        auto* panel = new QLabel(this);
        panel->setObjectName(QStringLiteral("Panel%1").arg(index));
        panel->setFrameStyle(QFrame::Panel | QFrame::Sunken);
        panel->setTextFormat(Qt::PlainText);
        // As in a Windows status bar, the last panel reaches to the bar's
        // right end ("Mass Erase ..." is wider than its 50 pixels); the
        // others keep their width.
        const bool last = index + 1 == static_cast<int>(panelWidths.size());
        if (last) panel->setMinimumWidth(width);
        else panel->setFixedWidth(width);
        addWidget(panel, last ? 1 : 0);
        panels_.push_back(panel);
        widths_.push_back(width);
        ++index;
    }
}

int StatusBar::panelWidth(int index) const {
    return index >= 0 && index < panelCount() ? widths_[static_cast<std::size_t>(index)] : 0;
}

QString StatusBar::panelText(int index) const {
    return index >= 0 && index < panelCount() ? panels_[index]->text() : QString();
}

void StatusBar::setPanelText(int index, const QString& text) {
    if (index < 0 || index >= panelCount()) return;
    panels_[index]->setText(text);
    // A text longer than its panel (a failure's reason) can be read whole.
    panels_[index]->setToolTip(text.trimmed().isEmpty() ? QString() : text);
    emit panelTextSet(index, text);
}

} // namespace padflash
