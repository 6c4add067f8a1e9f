// How the window draws and takes keys, without a screenshot: the message
// boxes' width, title-bar buttons and icons; Enter on a focused button;
// captions that keep to their place; the status panel's room; the window's
// icon. Texts, places and sizes of the controls are tst_form_controls'.

#include "edit_box.h"
#include "label.h"
#include "status_bar.h"
#include "test_support.h"
#include "ui_prompts.h"

#include <QFontMetrics>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

using namespace padflash;
using namespace padflash::test;

Q_DECLARE_METATYPE(padflash::MessageKind)
Q_DECLARE_METATYPE(QMessageBox::Icon)

class WindowRenderingTest final : public QObject {
    Q_OBJECT

private slots:
    void init() { fixture_ = std::make_unique<FormFixture>(); }
    void cleanup() { fixture_.reset(); }

    void messageBox_data();
    void messageBox();
    void enterPressesTheFocusedButton_data();
    void enterPressesTheFocusedButton();
    void captionsKeepToTheirPlace();
    void captionInAWideFallbackFont_data();
    void captionInAWideFallbackFont();
    void rightStatusPanelShowsAWholeStep();
    void windowHasItsIcon();

private:
    TForm1& form() { return *fixture_->form; }
    std::unique_ptr<FormFixture> fixture_;
};

void WindowRenderingTest::messageBox_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<MessageKind>("kind");
    QTest::addColumn<QMessageBox::Icon>("icon");
    QTest::newRow("ISP OK") << "ISP OK" << MessageKind::Success << QMessageBox::Information;
    QTest::newRow("ISP Faile") << "ISP Faile" << MessageKind::Failure << QMessageBox::Warning;
    QTest::newRow("file error") << "Cannot open file /tmp/x.bin" << MessageKind::Error << QMessageBox::Critical;
    QTest::newRow("a handler's message") << "waiting install driver" << MessageKind::Information << QMessageBox::NoIcon;
}

void WindowRenderingTest::messageBox() {
    QFETCH(QString, text);
    QFETCH(MessageKind, kind);
    QFETCH(QMessageBox::Icon, icon);
    const auto box = makeMessageBox(text, kind, &form());
    box->show();
    QVERIFY(QTest::qWaitForWindowExposed(box.get()));

    QCOMPARE(box->windowTitle(), QStringLiteral("QD17 ISP"));
    QCOMPARE(box->text(), text);
    QCOMPARE(box->icon(), icon);
    // Wide enough for the caption and the title bar's icon and buttons
    // (before: 106 pixels for "ISP OK").
    const int titleWidth = QFontMetrics(box->font()).horizontalAdvance(box->windowTitle());
    QVERIFY2(box->width() >= titleWidth + MessageBoxTitleBarRoom,
             qPrintable(QStringLiteral("%1 pixels wide").arg(box->width())));
    QVERIFY(box->width() >= MessageBoxLeastWidth);
    // A close button, nothing to maximise or minimise.
    const Qt::WindowFlags flags = box->windowFlags();
    QVERIFY(flags & Qt::CustomizeWindowHint);
    QVERIFY(flags & Qt::WindowTitleHint);
    QVERIFY(flags & Qt::WindowCloseButtonHint);
    QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));
    QVERIFY(!(flags & Qt::WindowMinimizeButtonHint));
    QCOMPARE(box->buttons().size(), 1);
}

void WindowRenderingTest::enterPressesTheFocusedButton_data() {
    QTest::addColumn<int>("key");
    QTest::newRow("Return") << int(Qt::Key_Return);
    QTest::newRow("Enter (keypad)") << int(Qt::Key_Enter);
}

void WindowRenderingTest::enterPressesTheFocusedButton() {
    QFETCH(int, key);
    form().show();
    QVERIFY(QTest::qWaitForWindowActive(&form()));
    // "Load File" asks for a file: the dialog's showing is the press.
    form().Button1->setFocus(Qt::TabFocusReason);
    QVERIFY(form().Button1->hasFocus());
    QTest::keyClick(form().Button1, Qt::Key(key));
    QCOMPARE(fixture_->prompts.openFilters.size(), 1);
    // Every button of the window takes Enter, the hidden ones too.
    for (QPushButton* button : form().findChildren<QPushButton*>(Qt::FindDirectChildrenOnly))
        QVERIFY2(button->autoDefault(), qPrintable(button->objectName()));
    // Enter in the file box stays the box's own (the access code).
    form().Edit1->setFocus(Qt::TabFocusReason);
    QTest::keyClick(form().Edit1, Qt::Key(key));
    QCOMPARE(fixture_->prompts.openFilters.size(), 1);
}

// A caption never runs into the control placed to its right: "Device
// Version：" ended over the first digit of the version beside it.
void WindowRenderingTest::captionsKeepToTheirPlace() {
    form().show();
    const struct {
        Label* caption;
        int placedWidth;
    } captions[] = {{form().Label3, 84}, {form().Label2, 86}, {form().Label6, 64}, {form().Label1, 37}};
    for (const auto& c : captions) {
        const QString name = c.caption->objectName();
        const QString shown = c.caption->shownText();
        QCOMPARE(c.caption->width(), c.placedWidth); // not widened over its neighbour
        QVERIFY2(c.caption->shownWidth() <= c.caption->contentsRect().width(), qPrintable(name));
        QVERIFY2(!shown.contains(QChar(0x2026)), qPrintable(name + QStringLiteral(": ") + shown)); // not elided
        QCOMPARE(shown.chopped(1), c.caption->text().chopped(1)); // the caption itself stays
    }
    // The version beside it is drawn in full, from its own left edge.
    form().DevVer->setText(QStringLiteral("1.05"));
    QCOMPARE(form().DevVer->shownText(), QStringLiteral("1.05"));
    QCOMPARE(form().Label3->width(), 84); // not widened over it
}

// Whatever font the system falls back to: with DejaVu Sans, wider than the
// fonts the captions were laid out for, "Device Version：" took 93 pixels of
// its 84 and covered the version beside it.
void WindowRenderingTest::captionInAWideFallbackFont_data() {
    QTest::addColumn<QString>("family");
    QTest::newRow("DejaVu Sans") << "DejaVu Sans";
    QTest::newRow("Liberation Sans") << "Liberation Sans";
    QTest::newRow("WenQuanYi Micro Hei") << "WenQuanYi Micro Hei";
}

void WindowRenderingTest::captionInAWideFallbackFont() {
    QFETCH(QString, family);
    QWidget parent;
    Label caption(QStringLiteral("Device Version："), true, &parent);
    QFont font(family);
    font.setPixelSize(11);
    caption.setFont(font);
    caption.place(280, 32, 84, 13);
    QCOMPARE(caption.width(), 84);
    QVERIFY2(caption.shownWidth() <= 84, qPrintable(QString::number(caption.shownWidth())));
    QVERIFY(caption.shownText().startsWith(QStringLiteral("Device Version")));
    // A caption without full-width punctuation still widens as it always did.
    Label connection(QStringLiteral("ISP DisConnect and more"), true, &parent);
    connection.setFont(font);
    connection.place(356, 237, 60, 24);
    QVERIFY(connection.width() > 60);
    QCOMPARE(connection.shownText(), connection.text());
}

// The right panel reaches to the bar's end, as in a Windows status bar.
void WindowRenderingTest::rightStatusPanelShowsAWholeStep() {
    form().show();
    StatusBar* bar = form().StatusBar1;
    bar->setPanelText(1, QStringLiteral("Mass Erase ..."));
    QApplication::processEvents();
    auto* panel = bar->findChild<QLabel*>(QStringLiteral("Panel1"));
    QVERIFY(panel);
    QVERIFY2(panel->contentsRect().width() >= panel->fontMetrics().horizontalAdvance(panel->text()),
             qPrintable(QStringLiteral("%1 pixels").arg(panel->width())));
    auto* left = bar->findChild<QLabel*>(QStringLiteral("Panel0"));
    QCOMPARE(left->width(), 200);
    QCOMPARE(bar->geometry(), QRect(0, 310, 597, 19));
}

void WindowRenderingTest::windowHasItsIcon() {
    const QIcon icon = form().windowIcon();
    QVERIFY(!icon.isNull());
    QVERIFY(!icon.pixmap(32, 32).isNull());
}

QTEST_MAIN(WindowRenderingTest)
#include "tst_window_rendering.moc"
