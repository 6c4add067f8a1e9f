#pragma once
// Everything the window asks of the user goes through this seam: message
// boxes and file dialogs. The program answers with Qt's dialogs; tests answer
// with their own implementation.

#include "window_view.h"

#include <QString>

#include <memory>

class QMessageBox;
class QWidget;

namespace padflash {

// The caption of every message box and the application's name.
inline constexpr char AppTitle[] = "QD17 ISP";

using MessageKind = core::MessageKind;

// The box that showMessage shows: the caption AppTitle, the text, one OK
// button, the icon of its kind (none for Information), wide enough for the
// caption to show in full, and no maximise or minimise button.
inline constexpr int MessageBoxLeastWidth = 240;
inline constexpr int MessageBoxTitleBarRoom = 160;
std::unique_ptr<QMessageBox> makeMessageBox(const QString& text, MessageKind kind, QWidget* parent);

class UiPrompts {
public:
    virtual ~UiPrompts() = default;
    // A modal box with the text and one OK button; returns once dismissed.
    virtual void showMessage(const QString& text, MessageKind kind) = 0;
    // The chosen path, or an empty text when the user cancels.
    // `filter` uses Qt's syntax: "bin file (*.bin);;All file (*)".
    virtual QString getOpenFileName(const QString& filter, const QString& initialPath) = 0;
    virtual QString getSaveFileName(const QString& filter, const QString& initialPath) = 0;
    // A modal box with the question and Yes / No buttons; true for Yes.
    virtual bool askYesNo(const QString& question) = 0;
};

// QMessageBox and QFileDialog, parented to `parent` (may be null).
class QtUiPrompts final : public UiPrompts {
public:
    explicit QtUiPrompts(QWidget* parent = nullptr) : parent_(parent) {}
    void setParent(QWidget* parent) { parent_ = parent; }

    void showMessage(const QString& text, MessageKind kind) override;
    QString getOpenFileName(const QString& filter, const QString& initialPath) override;
    QString getSaveFileName(const QString& filter, const QString& initialPath) override;
    bool askYesNo(const QString& question) override;

private:
    QWidget* parent_;
};

} // namespace padflash
