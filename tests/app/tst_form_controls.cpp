// Every control of the main window: name, kind, caption, place, size,
// visibility, enabled state, font, creation order and tab order.

#include "edit_box.h"
#include "file_dialog_settings.h"
#include "hid_device_controller.h"
#include "label.h"
#include "lamp_shape.h"
#include "radio_group.h"
#include "status_bar.h"
#include "test_support.h"

#include <QCheckBox>
#include <QGuiApplication>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

using namespace padflash;
using namespace padflash::test;

namespace {

// Checks every control of the main form against the table of ControlRow entries, plus the window's
// own settings. control_data turns each table entry into one data row named after the control, and
// control looks up that direct child, using captionOf to read its text by widget type.
// creationOrder relies on the table order being the creation order, followed by six components
// that have no place on screen. The other slots cover tab order, settings the table lacks, the
// dialog filters, the Load File binding and the edit boxes' key hook, each against a FormFixture
// made fresh in init.
struct ControlRow {
    const char* name;
    const char* kind; // class name
    QString caption;
    // The top-left corner is always compared exactly; the size is compared exactly only when
    // autoSize is false.
    QRect place;
    // Compared with !isHidden(), the widget's own hide flag, because the form is never shown in
    // this test and isVisible() would be false everywhere.
    bool visible;
    bool enabled;
    int fontPixels; // 11: the window's font
    bool autoSize;  // labels: the placed size is the least size
};

// A single space is the start-up caption of the value labels that are filled in later.
const QString Blank = QStringLiteral(" ");

// Captions are those right after start-up.
const std::vector<ControlRow> Controls = {
    {"Shape1", "padflash::LampShape", {}, {504, 228, 49, 41}, true, true, 11, false},
    {"Label1", "padflash::Label", QStringLiteral("File："), {43, 74, 37, 18}, true, true, 13, false},
    {"lConnect", "padflash::Label", QStringLiteral("DisConnect"), {356, 237, 109, 24}, true, true, 21, true},
    {"Label2", "padflash::Label", QStringLiteral("ISP File Version："), {64, 32, 86, 13}, true, true, 11, true},
    {"Label3", "padflash::Label", QStringLiteral("Device Version："), {280, 32, 84, 13}, true, true, 11, true},
    {"DevVer", "padflash::Label", Blank, {363, 32, 36, 13}, true, true, 11, true},
    {"ISPVer", "padflash::Label", Blank, {151, 33, 36, 13}, true, true, 11, true},
    {"Label6", "padflash::Label", QStringLiteral("CheckSum："), {88, 105, 64, 13}, true, true, 11, true},
    {"Label7", "padflash::Label", QStringLiteral("0000"), {161, 105, 24, 13}, true, true, 11, true},
    {"Label5", "padflash::Label", QString(16, QLatin1Char(' ')), {200, 152, 153, 57}, true, true, 27, false},
    {"Button1", "QPushButton", QStringLiteral("Load File"), {467, 71, 101, 23}, true, true, 13, false},
    {"Edit1", "padflash::EditBox", {}, {80, 73, 352, 21}, true, true, 11, false},
    {"BeginISP", "QPushButton", QStringLiteral("Run"), {465, 105, 104, 89}, true, true, 21, false},
    {"ProgressBar1", "QProgressBar", {}, {88, 281, 353, 16}, true, true, 11, false},
    {"StatusBar1", "padflash::StatusBar", {}, {0, 310, 597, 19}, true, true, 11, false},
    {"Label8", "padflash::Label", QStringLiteral("VID："), {88, 129, 30, 13}, false, true, 11, true},
    {"Label9", "padflash::Label", QStringLiteral("PID："), {88, 161, 30, 13}, false, true, 11, true},
    {"Label10", "padflash::Label", QStringLiteral("ISP File IC Type："), {608, 138, 83, 13}, false, true, 11, false},
    {"ISPICType", "padflash::Label", Blank, {695, 138, 57, 13}, false, true, 11, true},
    {"Label11", "padflash::Label", QStringLiteral("Device IC Type："), {824, 137, 81, 13}, false, true, 11, false},
    {"DevICType", "padflash::Label", Blank, {907, 138, 54, 13}, false, true, 11, true},
    {"Label4", "padflash::Label", QStringLiteral("ISP File Type："), {608, 154, 97, 13}, false, true, 11, false},
    {"ISPDevType", "padflash::Label", Blank, {695, 154, 61, 13}, false, true, 11, true},
    {"DevType1", "padflash::Label", QStringLiteral("Device  Type："), {825, 153, 77, 13}, false, true, 11, false},
    {"DevType", "padflash::Label", Blank, {907, 153, 44, 13}, false, true, 11, true},
    {"Edit2", "padflash::EditBox", QStringLiteral("11C0"), {121, 129, 41, 21}, false, true, 11, false},
    {"Edit3", "padflash::EditBox", {}, {122, 158, 41, 21}, false, false, 11, false},
    {"btSaveVID", "QPushButton", QStringLiteral("Save VID"), {89, 197, 73, 21}, false, true, 11, false},
    {"CheckBox1", "QCheckBox", QStringLiteral("加密"), {472, 281, 97, 17}, false, true, 11, false},
    {"Install", "QPushButton", QStringLiteral("Install"), {112, 225, 75, 25}, false, true, 11, false},
    {"EnterISP", "QPushButton", QStringLiteral("Enter ISP"), {8, 97, 75, 25}, false, true, 11, false},
    {"ExitISP", "QPushButton", QStringLiteral("ReadFlash"), {8, 193, 75, 25}, false, true, 11, false},
    {"InstallDriver", "QPushButton", QStringLiteral("Install Driver"), {468, 24, 100, 23}, false, true, 11, false},
    {"DownLoad", "QPushButton", QStringLiteral("DownLoad"), {8, 161, 75, 25}, false, true, 11, false},
    {"MassErase", "QPushButton", QStringLiteral("MassErase"), {8, 129, 75, 25}, false, true, 11, false},
    {"CheckBox2", "QCheckBox", QStringLiteral("Auto check IC type"), {576, 24, 153, 17}, false, true, 11, false},
    {"rgDevType",
     "padflash::RadioGroup",
     QStringLiteral("Select IC Type"),
     {592, 265, 137, 74},
     false,
     true,
     11,
     false},
    {"Button2", "QPushButton", QStringLiteral("Button2"), {312, 225, 75, 25}, false, true, 11, false},
    {"CheckBox3", "QCheckBox", QStringLiteral("Ignore type judgment"), {576, 48, 129, 17}, false, true, 11, false},
    {"Memo1", "QPlainTextEdit", {}, {608, 176, 217, 89}, false, true, 11, false},
    {"ExitISP2", "QPushButton", QStringLiteral("ExitISP"), {8, 224, 75, 25}, false, true, 11, false},
};

// Tries the casts in order, so push buttons and check boxes both go through QAbstractButton.
QString captionOf(const QWidget* w) {
    if (auto* l = qobject_cast<const QLabel*>(w)) return l->text();
    if (auto* b = qobject_cast<const QAbstractButton*>(w)) return b->text();
    if (auto* e = qobject_cast<const QLineEdit*>(w)) return e->text();
    if (auto* g = qobject_cast<const QGroupBox*>(w)) return g->title();
    if (auto* m = qobject_cast<const QPlainTextEdit*>(w)) return m->toPlainText();
    // Widgets that match none of the casts, such as the lamp shape and the progress bar, give an
    // empty string, which is what their rows hold.
    return {};
}

} // namespace

class FormControlsTest : public QObject {
    Q_OBJECT
private slots:
    void init() { fixture_ = std::make_unique<FormFixture>(); }
    void cleanup() { fixture_.reset(); }

    void window();
    void control_data();
    void control();
    void creationOrder();
    void tabOrder();
    void settingsBeyondTheTable();
    void componentsWithoutPlace();
    void dialogFiltersMatch_data();
    void dialogFiltersMatch();
    void eventBindings();
    void editKeyPressHook();

private:
    TForm1& form() { return *fixture_->form; }
    std::unique_ptr<FormFixture> fixture_;
};

void FormControlsTest::window() {
    QCOMPARE(form().objectName(), QStringLiteral("Form1"));
    QCOMPARE(form().metaObject()->className(), "padflash::TForm1");
    QCOMPARE(Form1, &form());
    QCOMPARE(form().windowTitle(), QStringLiteral("Orvik 71K4600S ISP V04"));
    // With minimum and maximum equal to the size, the window cannot be resized.
    QCOMPARE(form().size(), QSize(597, 329));
    QCOMPARE(form().minimumSize(), QSize(597, 329));
    QCOMPARE(form().maximumSize(), QSize(597, 329));
    const Qt::WindowFlags flags = form().windowFlags();
    QVERIFY(flags.testFlag(Qt::WindowCloseButtonHint));
    QVERIFY(flags.testFlag(Qt::WindowSystemMenuHint));
    QVERIFY(!flags.testFlag(Qt::WindowMinimizeButtonHint));
    QVERIFY(!flags.testFlag(Qt::WindowMaximizeButtonHint));
    QCOMPARE(form().font().families().value(0), QStringLiteral("MS Sans Serif"));
    QCOMPARE(form().font().pixelSize(), 11);
    QVERIFY(form().autoFillBackground());
    // The window background takes the application's Button colour, not its Window colour.
    QCOMPARE(form().palette().color(QPalette::Window), QGuiApplication::palette().color(QPalette::Button));

    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    // One pixel of slack allows for integer rounding when centring, for example the odd width of
    // 597.
    QVERIFY(qAbs(form().geometry().center().x() - screen.center().x()) <= 1);
    QVERIFY(qAbs(form().geometry().center().y() - screen.center().y()) <= 1);
}

void FormControlsTest::control_data() {
    QTest::addColumn<int>("row");
    // Each row carries only the index into Controls, and its tag is the control name, so a failure
    // names the control.
    for (int i = 0; i < static_cast<int>(Controls.size()); ++i) QTest::newRow(Controls[i].name) << i;
}

void FormControlsTest::control() {
    QFETCH(int, row);
    const ControlRow& c = Controls[row];
    // Only direct children count, so a control moved inside a container would fail here.
    auto* w = form().findChild<QWidget*>(QString::fromLatin1(c.name), Qt::FindDirectChildrenOnly);
    QVERIFY(w);
    // Both sides are C strings, and QCOMPARE compares their contents, including the namespace
    // prefix.
    QCOMPARE(w->metaObject()->className(), c.kind);
    QCOMPARE(captionOf(w), c.caption);
    QCOMPARE(w->pos(), c.place.topLeft());
    // Auto-sized controls may grow past the table size but not shrink below it, and their caption
    // must still fit.
    if (c.autoSize) {
        QVERIFY(w->width() >= c.place.width());
        QVERIFY(w->height() >= c.place.height());
        // The caption fits as drawn (full-width punctuation may be drawn narrow).
        if (auto* label = qobject_cast<Label*>(w)) QVERIFY(label->shownWidth() <= label->contentsRect().width());
        else QVERIFY(w->width() >= w->sizeHint().width());
    } else {
        QCOMPARE(w->size(), c.place.size());
    }
    QCOMPARE(!w->isHidden(), c.visible);
    QCOMPARE(w->isEnabled(), c.enabled);
    // A value of 11 means the control kept the window's 11-pixel font.
    QCOMPARE(w->font().pixelSize(), c.fontPixels);
    // Only labels carry an autoSize property; for other widgets the flag just picks which size
    // check runs.
    if (auto* label = qobject_cast<Label*>(w)) QCOMPARE(label->autoSize(), c.autoSize);
}

void FormControlsTest::creationOrder() {
    QStringList created;
    for (QObject* child : form().children())
        if (!child->objectName().isEmpty()) created << child->objectName();
    QStringList expected;
    for (const auto& c : Controls) expected << QString::fromLatin1(c.name);
    expected << QStringLiteral("OpenDialog1") << QStringLiteral("SaveDialog1") << QStringLiteral("Timer1")
             << QStringLiteral("Timer2") << QStringLiteral("Timer3") << QStringLiteral("HidCtl");
    QCOMPARE(created, expected);
}

void FormControlsTest::tabOrder() {
    const QStringList expected = {"Button1",   "Edit1",         "BeginISP",  "ProgressBar1", "Edit2",
                                  "Edit3",     "btSaveVID",     "CheckBox1", "Install",      "EnterISP",
                                  "ExitISP",   "InstallDriver", "DownLoad",  "MassErase",    "CheckBox2",
                                  "rgDevType", "Button2",       "CheckBox3", "Memo1",        "ExitISP2"};
    QStringList chain;
    QWidget* w = form().Button1;
    // Walks the focus chain once around, back to Button1. It keeps only listed names, each the
    // first time it is seen, because the chain also holds other widgets.
    do {
        if (expected.contains(w->objectName()) && !chain.contains(w->objectName())) chain << w->objectName();
        w = w->nextInFocusChain();
    } while (w != form().Button1);
    QCOMPARE(chain, expected);
    // Not tab stops.
    QCOMPARE(form().Edit2->focusPolicy() & Qt::TabFocus, 0);
    QCOMPARE(form().Edit3->focusPolicy() & Qt::TabFocus, 0);
    QVERIFY(form().Edit1->focusPolicy() & Qt::TabFocus);
}

void FormControlsTest::settingsBeyondTheTable() {
    TForm1& f = form();
    QCOMPARE(f.Shape1->brushColor(), QColor(Qt::black));
    QCOMPARE(f.Edit1->passwordChar(), QChar(u'*'));
    QCOMPARE(f.ProgressBar1->minimum(), 0);
    QCOMPARE(f.ProgressBar1->maximum(), 500);
    QCOMPARE(f.ProgressBar1->value(), 0);
    QCOMPARE(f.StatusBar1->panelCount(), 2);
    QCOMPARE(f.StatusBar1->panelWidth(0), 200);
    QCOMPARE(f.StatusBar1->panelWidth(1), 50);
    QCOMPARE(f.Label5->palette().color(QPalette::WindowText), QGuiApplication::palette().color(QPalette::WindowText));
    for (EditBox* vid : {f.Edit2, f.Edit3}) {
        // Four characters fits one hexadecimal ID such as "11C0".
        QCOMPARE(vid->maxLength(), 4);
        QVERIFY(!vid->hasFrame());
        QCOMPARE(vid->palette().color(QPalette::Base), QGuiApplication::palette().color(QPalette::Midlight));
    }
    QVERIFY(f.CheckBox1->isChecked());
    QVERIFY(!f.CheckBox2->isChecked());
    QVERIFY(f.CheckBox3->isChecked());
    QCOMPARE(f.rgDevType->items(), (QStringList{"6573F", "6573S", "71K4600"}));
    // Index 2 selects "71K4600".
    QCOMPARE(f.rgDevType->itemIndex(), 2);
    // An empty document still has one block, so this checks the memo starts empty.
    QCOMPARE(f.Memo1->document()->blockCount(), 1);
    QCOMPARE(f.Memo1->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    QCOMPARE(f.Memo1->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
}

void FormControlsTest::componentsWithoutPlace() {
    TForm1& f = form();
    QCOMPARE(f.OpenDialog1->objectName(), QStringLiteral("OpenDialog1"));
    QCOMPARE(f.OpenDialog1->filter(), QStringLiteral("bin file (*.bin);;All file (*)"));
    QCOMPARE(f.SaveDialog1->filter(), QStringLiteral("bin File (*.bin);;All file (*)"));
    const std::vector<std::pair<QTimer*, int>> timers = {{f.Timer1, 100}, {f.Timer2, 1000}, {f.Timer3, 1000}};
    // All three timers are stopped at start-up and repeat once they are started.
    for (auto [timer, interval] : timers) {
        QCOMPARE(timer->interval(), interval);
        QVERIFY(!timer->isActive());
        QVERIFY(!timer->isSingleShot());
    }
    QCOMPARE(f.HidCtl->objectName(), QStringLiteral("HidCtl"));
}

void FormControlsTest::dialogFiltersMatch_data() {
    QTest::addColumn<QString>("dialog");
    QTest::addColumn<int>("entry");
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<bool>("shown");
    // For each dialog: entry 0 is the .bin pattern, entry 1 the catch-all.
    for (const char* dialog : {"OpenDialog1", "SaveDialog1"}) {
        const QString d = QString::fromLatin1(dialog);
        QTest::addRow("%s firmware: a.bin", dialog) << d << 0 << "a.bin" << true;
        QTest::addRow("%s firmware: a.hex", dialog) << d << 0 << "a.hex" << false;
        QTest::addRow("%s all: a.bin", dialog) << d << 1 << "a.bin" << true;
        QTest::addRow("%s all: a.hex", dialog) << d << 1 << "a.hex" << true;
        // "All file" means every file, also one whose name has no dot.
        QTest::addRow("%s all: firmware", dialog) << d << 1 << "firmware" << true;
    }
}

void FormControlsTest::dialogFiltersMatch() {
    QFETCH(QString, dialog);
    QFETCH(int, entry);
    QFETCH(QString, fileName);
    QFETCH(bool, shown);
    auto* settings = form().findChild<FileDialogSettings*>(dialog);
    QVERIFY(settings);
    // The filter must split on ";;" into exactly two entries. For example, "bin file (*.bin)"
    // yields the patterns ["*.bin"], which reject "a.hex", while "All file (*)" yields ["*"],
    // which accepts "firmware".
    const QStringList entries = settings->filter().split(QStringLiteral(";;"));
    QCOMPARE(entries.size(), 2);
    // The patterns stand in parentheses after the entry's name, as the dialog reads them.
    const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("\\(([^)]*)\\)$")).match(entries[entry]);
    QVERIFY(m.hasMatch());
    // Several patterns inside one pair of parentheses are separated by spaces.
    const QStringList patterns = m.captured(1).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    QCOMPARE(QDir::match(patterns, fileName), shown);
}

void FormControlsTest::eventBindings() {
    // Load File is bound to Button1Click: a click shows the open dialog.
    fixture_->prompts.answers.push_back({}); // cancel
    form().Button1->click();
    // openFilters records the filter of each open prompt, so exactly one prompt was shown, with
    // OpenDialog1's filter.
    QCOMPARE(fixture_->prompts.openFilters, QStringList{form().OpenDialog1->filter()});
}

void FormControlsTest::editKeyPressHook() {
    // The edit boxes' key handler sees each typed character first and may
    // swallow it (a null character) or replace it.
    EditBox* edit = form().Edit1;
    QObject* seenSender = nullptr;
    // Traced through "axc": 'a' becomes 'b', 'x' becomes a null character and is dropped, and 'c'
    // passes unchanged, which gives "bc".
    edit->setKeyPressHandler([&](QObject* sender, QChar& key) {
        seenSender = sender;
        if (key == u'x') key = QChar();
        if (key == u'a') key = u'b';
    });
    form().show();
    // Key clicks need the window exposed and the edit focused to reach the handler.
    QVERIFY(QTest::qWaitForWindowExposed(&form()));
    edit->setFocus();
    QTest::keyClicks(edit, QStringLiteral("axc"));
    QCOMPARE(seenSender, edit);
    QCOMPARE(edit->text(), QStringLiteral("bc"));
    // A null password character shows the plain text; '#' masks each character, so the two
    // characters show as "##".
    edit->setPasswordChar(QChar());
    QCOMPARE(edit->displayText(), QStringLiteral("bc"));
    edit->setPasswordChar(u'#');
    QCOMPARE(edit->displayText(), QStringLiteral("##"));
}

QTEST_MAIN(FormControlsTest)
#include "tst_form_controls.moc"
