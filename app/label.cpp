#include "label.h"

#include <algorithm>

namespace padflash {

Label::Label(const QString& caption, bool autoSize, QWidget* parent)
    : QLabel(caption, parent), autoSize_(autoSize) {
    setTextFormat(Qt::PlainText);
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
    setWordWrap(false);
}

void Label::setText(const QString& caption) {
    QLabel::setText(caption);
    fit();
}

void Label::setTextColour(const QColor& colour) {
    QPalette palette = this->palette();
    palette.setColor(QPalette::WindowText, colour);
    setPalette(palette);
}

void Label::place(int left, int top, int width, int height) {
    placedSize_ = QSize(width, height);
    setGeometry(left, top, width, height);
    fit();
}

void Label::fit() {
    if (!autoSize_ || placedSize_.isEmpty()) return;
    const QSize needed = sizeHint();
    resize(std::max(placedSize_.width(), needed.width()), std::max(placedSize_.height(), needed.height()));
}

} // namespace padflash
