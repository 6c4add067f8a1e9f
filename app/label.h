#pragma once
// A caption label. With auto-size on, a caption that needs more room widens
// (or heightens) the label from its top-left corner instead of being clipped;
// it never shrinks below its placed size.

#include <QLabel>

namespace padflash {

class Label final : public QLabel {
    Q_OBJECT
public:
    Label(const QString& caption, bool autoSize, QWidget* parent);

    bool autoSize() const { return autoSize_; }
    // Shadows QLabel::setText so that captions set through this class fit.
    void setText(const QString& caption);
    // The colour the caption is drawn in.
    void setTextColour(const QColor& colour);
    // Places the label; this size is the least it keeps.
    void place(int left, int top, int width, int height);

private:
    void fit();

    bool autoSize_;
    QSize placedSize_;
};

} // namespace padflash
