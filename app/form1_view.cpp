/*
 * Carries out the window-neutral requests of the core logic on TForm1's Qt widgets. widget() turns
 * each Control into the form's member. Text, colour, mask and index calls then choose what to do
 * by casting that widget to its actual class, so a control of another class is left unchanged or
 * reads as empty or -1. Text crosses as UTF-8 std::string. Messages and file dialogs go through
 * the form's prompts(), hints through SetHintStr, and the two WindowTimer values map onto Timer1
 * and Timer2.
 */
#include "form1_view.h"

#include "edit_box.h"
#include "file_dialog_settings.h"
#include "form1.h"
#include "label.h"
#include "lamp_shape.h"
#include "radio_group.h"
#include "status_bar.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QEventLoop>
#include <QGuiApplication>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

namespace padflash {
namespace {

using core::Control;

// The size is passed, so the whole std::string is converted, including any embedded NUL
// characters.
QString fromUtf8(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

QColor qtColour(core::Colour colour) {
    switch (colour) {
    case core::Colour::Black: return Qt::black;
    case core::Colour::Blue: return Qt::blue;
    case core::Colour::Green: return QColor(0, 128, 0);
    case core::Colour::Red: return QColor(255, 0, 0);
    // Breaking out instead of returning lets the palette lookup below serve both WindowText and
    // any value outside the enum.
    case core::Colour::WindowText: break;
    }
    // WindowText follows the application palette's current text colour, not a fixed one.
    return QGuiApplication::palette().color(QPalette::WindowText);
}

} // namespace

QWidget* QtWindowView::widget(Control control) const {
    TForm1& f = form_;
    switch (control) {
    case Control::Shape1: return f.Shape1;
    case Control::lConnect: return f.lConnect;
    case Control::DevVer: return f.DevVer;
    case Control::ISPVer: return f.ISPVer;
    case Control::Label5: return f.Label5;
    case Control::Label7: return f.Label7;
    case Control::Edit1: return f.Edit1;
    case Control::Edit2: return f.Edit2;
    case Control::BeginISP: return f.BeginISP;
    case Control::InstallDriver: return f.InstallDriver;
    case Control::EnterISP: return f.EnterISP;
    case Control::MassErase: return f.MassErase;
    case Control::DownLoad: return f.DownLoad;
    case Control::ExitISP: return f.ExitISP;
    case Control::ExitISP2: return f.ExitISP2;
    case Control::ISPICType: return f.ISPICType;
    case Control::ISPDevType: return f.ISPDevType;
    case Control::DevICType: return f.DevICType;
    case Control::DevType: return f.DevType;
    case Control::Memo1: return f.Memo1;
    case Control::rgDevType: return f.rgDevType;
    case Control::CheckBox2: return f.CheckBox2;
    }
    // Reached only for a value outside the enum.
    return nullptr;
}

void QtWindowView::setText(Control control, const std::string& text) {
    QWidget* w = widget(control);
    // The first cast that matches decides. A widget of none of these classes, or a null one, is
    // left unchanged, since qobject_cast of nullptr gives nullptr.
    if (auto* label = qobject_cast<Label*>(w)) label->setText(fromUtf8(text));
    else if (auto* edit = qobject_cast<EditBox*>(w)) edit->setText(fromUtf8(text));
    else if (auto* memo = qobject_cast<QPlainTextEdit*>(w)) memo->setPlainText(fromUtf8(text));
    else if (auto* button = qobject_cast<QAbstractButton*>(w)) button->setText(fromUtf8(text));
}

std::string QtWindowView::text(Control control) const {
    QWidget* w = widget(control);
    // Each branch converts to UTF-8 through toStdString. An unmatched control reads as an empty
    // string.
    if (auto* label = qobject_cast<Label*>(w)) return label->text().toStdString();
    if (auto* edit = qobject_cast<EditBox*>(w)) return edit->text().toStdString();
    if (auto* memo = qobject_cast<QPlainTextEdit*>(w)) return memo->toPlainText().toStdString();
    if (auto* button = qobject_cast<QAbstractButton*>(w)) return button->text().toStdString();
    return {};
}

// Only QWidget members are used here, so any control's widget will do.
void QtWindowView::setEnabled(Control control, bool enabled) { widget(control)->setEnabled(enabled); }

void QtWindowView::setVisible(Control control, bool visible) { widget(control)->setVisible(visible); }

void QtWindowView::setColour(Control control, core::Colour colour) {
    QWidget* w = widget(control);
    // The lamp is tried before the label: a lamp gets a fill colour, a label a text colour, and
    // other controls ignore the call.
    if (auto* lamp = qobject_cast<LampShape*>(w)) lamp->setBrushColor(qtColour(colour));
    else if (auto* label = qobject_cast<Label*>(w)) label->setTextColour(qtColour(colour));
}

void QtWindowView::setMasked(Control control, bool masked) {
    // Unmasking sets a null QChar, which shows the text in clear.
    if (auto* edit = qobject_cast<EditBox*>(widget(control))) edit->setPasswordChar(masked ? QChar(u'*') : QChar());
}

bool QtWindowView::masked(Control control) const {
    const auto* edit = qobject_cast<EditBox*>(widget(control));
    // A mask character other than '*' reads as unmasked.
    return edit && edit->passwordChar() == u'*';
}

int QtWindowView::itemIndex(Control control) const {
    QWidget* w = widget(control);
    if (auto* group = qobject_cast<RadioGroup*>(w)) return group->itemIndex();
    // This lets the logic read CheckBox2 through the same call as the radio group.
    if (auto* box = qobject_cast<QCheckBox*>(w)) return box->isChecked() ? 1 : 0;
    return -1;
}

// Unlike TForm1::setProgress, nothing is clamped here. QProgressBar ignores a value outside its
// range, so with a maximum of 100, setProgress(150) leaves the bar where it was.
void QtWindowView::setProgress(int value) { form_.ProgressBar1->setValue(value); }

int QtWindowView::progress() const { return form_.ProgressBar1->value(); }

void QtWindowView::setHint(int panel, const std::string& text) { form_.SetHintStr(fromUtf8(text), panel); }

void QtWindowView::showMessage(const std::string& text, core::MessageKind kind) {
    form_.prompts().showMessage(fromUtf8(text), kind);
}

bool QtWindowView::askYesNo(const std::string& question) { return form_.prompts().askYesNo(fromUtf8(question)); }

// An empty path leaves the dialog's remembered name as it was and comes back as an empty string.
std::string QtWindowView::openFirmwareFile() {
    const QString path = form_.prompts().getOpenFileName(form_.OpenDialog1->filter(), form_.OpenDialog1->startPath());
    if (!path.isEmpty()) form_.OpenDialog1->setFileName(path);
    return path.toStdString();
}

std::string QtWindowView::saveDumpFile() {
    const QString path = form_.prompts().getSaveFileName(form_.SaveDialog1->filter(), form_.SaveDialog1->startPath());
    if (!path.isEmpty()) form_.SaveDialog1->setFileName(path);
    return path.toStdString();
}

void QtWindowView::processPendingEvents() { QCoreApplication::processEvents(); }

// WaitForMoreEvents blocks until some event arrives. The single-shot timer makes sure one comes
// after timeoutMs, and a negative timeout waits with no limit. The timer is destroyed on return,
// so a wake that has not fired yet never fires.
void QtWindowView::waitForEvents(int timeoutMs) {
    // A timer of its own wakes the wait when nothing else comes.
    QTimer wake;
    wake.setSingleShot(true);
    if (timeoutMs >= 0) wake.start(timeoutMs);
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

namespace {
// Any value other than Timer1 maps to Timer2.
QTimer* timerOf(TForm1& form, core::WindowTimer timer) {
    return timer == core::WindowTimer::Timer1 ? form.Timer1 : form.Timer2;
}
} // namespace

void QtWindowView::start(core::WindowTimer timer) { timerOf(form_, timer)->start(); }

void QtWindowView::stop(core::WindowTimer timer) { timerOf(form_, timer)->stop(); }

bool QtWindowView::isActive(core::WindowTimer timer) const { return timerOf(form_, timer)->isActive(); }

} // namespace padflash
