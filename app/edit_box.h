#pragma once
// A one-line edit box with the two things the window's edit boxes need
// beyond QLineEdit: a password character of its own (shown as that very
// character, not the style's bullet; none = clear text) and a key-press hook
// that sees each typed character first and may replace or swallow it.

#include <QLineEdit>

#include <functional>
#include <memory>

namespace padflash {

class PasswordCharStyle;

class EditBox final : public QLineEdit {
    Q_OBJECT
public:
    // `key` may be changed; a null character swallows the key.
    using KeyPressHandler = std::function<void(QObject* sender, QChar& key)>;

    explicit EditBox(QWidget* parent = nullptr);
    ~EditBox() override;

    QChar passwordChar() const { return passwordChar_; }
    // A null character switches the mask off.
    void setPasswordChar(QChar c);

    void setKeyPressHandler(KeyPressHandler handler) { onKeyPress_ = std::move(handler); }

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    QChar passwordChar_;
    std::unique_ptr<PasswordCharStyle> style_;
    KeyPressHandler onKeyPress_;
};

} // namespace padflash
