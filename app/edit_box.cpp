#include "edit_box.h"

#include <QKeyEvent>
#include <QProxyStyle>

namespace padflash {

// Answers the password character hint with the box's own character.
class PasswordCharStyle final : public QProxyStyle {
public:
    explicit PasswordCharStyle(QChar c) : c_(c) {}
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returnData) const override {
        if (hint == SH_LineEdit_PasswordCharacter) return c_.unicode();
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }

private:
    QChar c_;
};

EditBox::EditBox(QWidget* parent) : QLineEdit(parent) {}

EditBox::~EditBox() {
    // Detach the own style while it still exists.
    if (style_) setStyle(nullptr);
}

void EditBox::setPasswordChar(QChar c) {
    passwordChar_ = c;
    if (c.isNull()) {
        setEchoMode(Normal);
        return;
    }
    // QLineEdit reads the character from its style when the style changes,
    // so a new style per character keeps the mask exact.
    auto style = std::make_unique<PasswordCharStyle>(c);
    setStyle(style.get());
    style_ = std::move(style);
    setEchoMode(Password);
}

void EditBox::keyPressEvent(QKeyEvent* event) {
    const QString text = event->text();
    if (!onKeyPress_ || text.isEmpty()) {
        QLineEdit::keyPressEvent(event);
        return;
    }
    QChar key = text.front();
    onKeyPress_(this, key);
    if (key.isNull()) {
        event->accept();
        return;
    }
    if (key == text.front()) {
        QLineEdit::keyPressEvent(event);
        return;
    }
    QKeyEvent replaced(event->type(), event->key(), event->modifiers(), QString(key), event->isAutoRepeat(),
                       static_cast<quint16>(event->count()));
    QLineEdit::keyPressEvent(&replaced);
    event->setAccepted(replaced.isAccepted());
}

} // namespace padflash
