#pragma once
// A round lamp: a circle, as large as fits the widget and centred in it,
// filled with the brush colour and outlined in black.

#include <QColor>
#include <QWidget>

namespace padflash {

class LampShape final : public QWidget {
    Q_OBJECT
    Q_PROPERTY(QColor brushColor READ brushColor WRITE setBrushColor)
public:
    explicit LampShape(QWidget* parent = nullptr);

    QColor brushColor() const { return brush_; }
    void setBrushColor(const QColor& color);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor brush_ = Qt::white;
};

} // namespace padflash
