/*
 * Paints the lamp as an antialiased circle; setting the colour it already has skips the repaint.
 */
#include "lamp_shape.h"

#include <QPainter>

#include <algorithm>

namespace padflash {

LampShape::LampShape(QWidget* parent) : QWidget(parent) { setAttribute(Qt::WA_TranslucentBackground); }

void LampShape::setBrushColor(const QColor& color) {
    if (brush_ == color) return;
    brush_ = color;
    update();
}

void LampShape::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(Qt::black, 1));
    painter.setBrush(brush_);
    const int diameter = std::min(width(), height()) - 1;
    // Example: a 20 by 16 widget gives diameter 15, so the circle sits at (2.5, 0.5) and is 14
    // wide.
    const QRectF circle((width() - 1 - diameter) / 2.0 + 0.5, (height() - 1 - diameter) / 2.0 + 0.5, diameter - 1,
                        diameter - 1);
    painter.drawEllipse(circle);
}

} // namespace padflash
