#include "label.h"

#include <QPainter>

#include <algorithm>

namespace padflash {
namespace {

// Full-width punctuation of the captions and its narrow form.
QString narrowPunctuation(QString text) {
    text.replace(QChar(0xFF1A), QLatin1Char(':'));
    text.replace(QChar(0xFF08), QLatin1Char('('));
    text.replace(QChar(0xFF09), QLatin1Char(')'));
    text.replace(QChar(0xFF0C), QLatin1Char(','));
    return text;
}

} // namespace

Label::Label(const QString& caption, bool autoSize, QWidget* parent) : QLabel(caption, parent), autoSize_(autoSize) {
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

// The least stretch a caption is drawn with: more would be hard to read.
constexpr int LeastStretch = 80;

QFont Label::fontFor(const Drawing& drawing) const {
    QFont condensed = font();
    if (drawing.stretch != 100) condensed.setStretch(drawing.stretch);
    return condensed;
}

Label::Drawing Label::drawing(int room, bool* fits) const {
    const QString caption = text();
    const QFontMetrics metrics = fontMetrics();
    if (fits) *fits = true;
    if (metrics.horizontalAdvance(caption) <= room) return {caption, 100};
    const QString narrow = narrowPunctuation(caption);
    // Only a caption ending in full-width punctuation ("Version：") sits
    // right before another control; any other grows as it always did.
    if (narrow == caption) {
        if (fits) *fits = false;
        return {caption, 100};
    }
    if (metrics.horizontalAdvance(narrow) <= room) return {narrow, 100};
    // The widest condensed drawing that fits.
    for (int stretch = 99; stretch >= LeastStretch; --stretch) {
        const Drawing condensed{narrow, stretch};
        if (QFontMetrics(fontFor(condensed)).horizontalAdvance(narrow) <= room) return condensed;
    }
    if (fits) *fits = false;
    return {metrics.elidedText(narrow, Qt::ElideRight, room), 100};
}

void Label::fit() {
    if (!autoSize_ || placedSize_.isEmpty()) return;
    const QSize needed = sizeHint();
    // Grows only for a caption that no drawing fits into the placed width.
    const int margins = needed.width() - fontMetrics().horizontalAdvance(text());
    bool fits = false;
    drawing(placedSize_.width() - margins, &fits);
    const int width = fits ? placedSize_.width() : std::max(placedSize_.width(), needed.width());
    resize(width, std::max(placedSize_.height(), needed.height()));
}

QString Label::shownText() const { return drawing(contentsRect().width()).text; }

int Label::shownWidth() const {
    const Drawing shown = drawing(contentsRect().width());
    return QFontMetrics(fontFor(shown)).horizontalAdvance(shown.text);
}

void Label::paintEvent(QPaintEvent* event) {
    const Drawing shown = drawing(contentsRect().width());
    if (shown.text == text() && shown.stretch == 100) {
        QLabel::paintEvent(event);
        return;
    }
    QPainter painter(this);
    painter.setFont(fontFor(shown));
    painter.setPen(palette().color(foregroundRole()));
    painter.drawText(contentsRect(), static_cast<int>(alignment()), shown.text);
}

} // namespace padflash
