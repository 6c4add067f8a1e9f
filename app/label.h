#pragma once
// A caption label. With auto-size on, a caption that needs more room widens
// (or heightens) the label from its top-left corner instead of being clipped;
// it never shrinks below its placed size.
//
// The captions end in full-width punctuation ("Device Version："), which the
// CJK fallback font draws a whole em wide, and a fallback for the Latin part
// may be wider than the font the captions were laid out for: the caption then
// ran into the control beside it. Where the caption does not fit its place,
// such punctuation is drawn in its narrow form, then the caption a little
// condensed (the text itself stays as it is); only what fits in no such way
// widens an auto-size label. Captions without such punctuation (the
// connection text, versions) widen as before.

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
    // The caption as it is drawn in the label's present width, and the width
    // it takes so drawn.
    QString shownText() const;
    int shownWidth() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    struct Drawing {
        QString text;
        int stretch = 100; // QFont::setStretch: 100 as it is, less condensed
    };
    // How the caption is drawn in `room` pixels; `fits` tells whether it does.
    Drawing drawing(int room, bool* fits = nullptr) const;
    QFont fontFor(const Drawing& drawing) const;
    void fit();

    bool autoSize_;
    QSize placedSize_;
};

} // namespace padflash
