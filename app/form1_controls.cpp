// Creation of the window's controls, in their fixed order, and the binding
// of their events to the window's handlers.

#include "edit_box.h"
#include "file_dialog_settings.h"
#include "hid_device_controller.h"
#include "form1.h"
#include "label.h"
#include "lamp_shape.h"
#include "radio_group.h"
#include "status_bar.h"

#include "padflash/device_notices.h"
#include "padflash/hid_access.h"

#include <QCheckBox>
#include <QGuiApplication>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

namespace padflash {
namespace {

// Sets the object name from a Latin-1 name and returns the same pointer with its type, so creating
// and naming fit in one assignment.
template <typename W>
W* named(W* widget, const char* name) {
    widget->setObjectName(QString::fromLatin1(name));
    return widget;
}

// Copies the widget's font, which it takes from the window's, and changes only the pixel size, so
// the window's family list stays.
void setPixelFont(QWidget* widget, int pixels) {
    QFont font = widget->font();
    font.setPixelSize(pixels);
    widget->setFont(font);
}

// Base is the palette role behind the text of entry fields, so this colours an edit box's
// background.
void setBaseColor(QWidget* widget, const QColor& color) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Base, color);
    widget->setPalette(palette);
}

// The system colour of light 3-D edges, used by the vendor ID boxes.
QColor light3DColor() { return QGuiApplication::palette().color(QPalette::Midlight); }

} // namespace

// Creates every control as a child of the window at a fixed pixel place in the 597×329 client
// area. The constructor runs this before it builds the behaviour, because the device controller
// and hid_ are made here.
void TForm1::createControls() {
    // Shown at start.
    Shape1 = named(new LampShape(this), "Shape1");
    Shape1->setGeometry(504, 228, 49, 41);
    // The lamp starts black.
    Shape1->setBrushColor(Qt::black);

    Label1 = named(new Label(QStringLiteral("File："), false, this), "Label1");
    setPixelFont(Label1, 13);
    Label1->place(43, 74, 37, 18);

    lConnect = named(new Label(QStringLiteral("DisConnect"), true, this), "lConnect");
    setPixelFont(lConnect, 21);
    lConnect->place(356, 237, 109, 24);

    Label2 = named(new Label(QStringLiteral("ISP File Version："), true, this), "Label2");
    Label2->place(64, 32, 86, 13);

    Label3 = named(new Label(QStringLiteral("Device Version："), true, this), "Label3");
    Label3->place(280, 32, 84, 13);

    DevVer = named(new Label(QStringLiteral("DevVer"), true, this), "DevVer");
    DevVer->place(363, 32, 36, 13);

    ISPVer = named(new Label(QStringLiteral("ISP Ver"), true, this), "ISPVer");
    ISPVer->place(151, 33, 36, 13);

    Label6 = named(new Label(QStringLiteral("CheckSum："), true, this), "Label6");
    Label6->place(88, 105, 64, 13);

    Label7 = named(new Label(QStringLiteral("0000"), true, this), "Label7");
    Label7->place(161, 105, 24, 13);

    Label5 = named(new Label(QString(16, QLatin1Char(' ')), false, this), "Label5");
    setPixelFont(Label5, 27);
    Label5->setTextColour(QGuiApplication::palette().color(QPalette::WindowText));
    Label5->place(200, 152, 153, 57);

    Button1 = named(new QPushButton(QStringLiteral("Load File"), this), "Button1");
    setPixelFont(Button1, 13);
    Button1->setGeometry(467, 71, 101, 23);

    Edit1 = named(new EditBox(this), "Edit1");
    Edit1->setGeometry(80, 73, 352, 21);
    // Masked with '*' from the start; typed keys also pass through Edit1KeyPress, which bindEvents
    // hooks in.
    Edit1->setPasswordChar(QLatin1Char('*'));

    BeginISP = named(new QPushButton(QStringLiteral("Run"), this), "BeginISP");
    setPixelFont(BeginISP, 21);
    BeginISP->setGeometry(465, 105, 104, 89);
    BeginISP->setEnabled(true);

    ProgressBar1 = named(new QProgressBar(this), "ProgressBar1");
    ProgressBar1->setGeometry(88, 281, 353, 16);
    // Counts from 0 to 500, shows no percentage text and starts empty.
    ProgressBar1->setRange(0, 500);
    ProgressBar1->setValue(0);
    ProgressBar1->setTextVisible(false);

    StatusBar1 = named(new StatusBar({200, 50}, this), "StatusBar1");
    // Runs full width along the bottom: y 310 plus height 19 reaches the window's height of 329.
    StatusBar1->setGeometry(0, 310, 597, 19);

    // Hidden at start; several lie outside the client area.
    Label8 = named(new Label(QStringLiteral("VID："), true, this), "Label8");
    // Places from x 608 on lie right of the 597-pixel width, so those labels and Memo1 would be
    // cut off even when shown.
    Label8->place(88, 129, 30, 13);

    Label9 = named(new Label(QStringLiteral("PID："), true, this), "Label9");
    Label9->place(88, 161, 30, 13);

    Label10 = named(new Label(QStringLiteral("ISP File IC Type："), false, this), "Label10");
    Label10->place(608, 138, 83, 13);

    ISPICType = named(new Label(QStringLiteral("ISPICType  "), true, this), "ISPICType");
    ISPICType->place(695, 138, 57, 13);

    Label11 = named(new Label(QStringLiteral("Device IC Type："), false, this), "Label11");
    Label11->place(824, 137, 81, 13);

    DevICType = named(new Label(QStringLiteral("DevICType"), true, this), "DevICType");
    DevICType->place(907, 138, 54, 13);

    Label4 = named(new Label(QStringLiteral("ISP File Type："), false, this), "Label4");
    Label4->place(608, 154, 97, 13);

    ISPDevType = named(new Label(QStringLiteral("ISPDevType"), true, this), "ISPDevType");
    ISPDevType->place(695, 154, 61, 13);

    DevType1 = named(new Label(QStringLiteral("Device  Type："), false, this), "DevType1");
    DevType1->place(825, 153, 77, 13);

    DevType = named(new Label(QStringLiteral("DevType"), true, this), "DevType");
    DevType->place(907, 153, 44, 13);

    Edit2 = named(new EditBox(this), "Edit2");
    Edit2->setGeometry(121, 129, 41, 21);
    // Four characters at most, without a frame, on the light 3-D edge colour.
    Edit2->setMaxLength(4);
    Edit2->setFrame(false);
    setBaseColor(Edit2, light3DColor());
    // Click focus only, so Tab skips it even though it is in the tab order set below.
    Edit2->setFocusPolicy(Qt::ClickFocus);

    Edit3 = named(new EditBox(this), "Edit3");
    Edit3->setGeometry(122, 158, 41, 21);
    Edit3->setMaxLength(4);
    Edit3->setFrame(false);
    setBaseColor(Edit3, light3DColor());
    Edit3->setFocusPolicy(Qt::ClickFocus);
    // Starts disabled and, unlike Edit2, gets no key hook in bindEvents.
    Edit3->setEnabled(false);

    btSaveVID = named(new QPushButton(QStringLiteral("Save VID"), this), "btSaveVID");
    btSaveVID->setGeometry(89, 197, 73, 21);

    CheckBox1 = named(new QCheckBox(QStringLiteral("加密"), this), "CheckBox1");
    CheckBox1->setGeometry(472, 281, 97, 17);
    // Checked at start, though hidden.
    CheckBox1->setChecked(true);

    Install = named(new QPushButton(QStringLiteral("Install"), this), "Install");
    Install->setGeometry(112, 225, 75, 25);

    EnterISP = named(new QPushButton(QStringLiteral("Enter ISP"), this), "EnterISP");
    EnterISP->setGeometry(8, 97, 75, 25);

    ExitISP = named(new QPushButton(QStringLiteral("ReadFlash"), this), "ExitISP");
    ExitISP->setGeometry(8, 193, 75, 25);

    InstallDriver = named(new QPushButton(QStringLiteral("Install Driver"), this), "InstallDriver");
    setPixelFont(InstallDriver, 11);
    InstallDriver->setGeometry(468, 24, 100, 23);

    DownLoad = named(new QPushButton(QStringLiteral("DownLoad"), this), "DownLoad");
    DownLoad->setGeometry(8, 161, 75, 25);

    MassErase = named(new QPushButton(QStringLiteral("MassErase"), this), "MassErase");
    MassErase->setGeometry(8, 129, 75, 25);

    CheckBox2 = named(new QCheckBox(QStringLiteral("Auto check IC type"), this), "CheckBox2");
    CheckBox2->setGeometry(576, 24, 153, 17);
    // Unchecked at start.
    CheckBox2->setChecked(false);

    rgDevType =
        named(new RadioGroup(QStringLiteral("Select IC Type"),
                             {QStringLiteral("6573F"), QStringLiteral("6573S"), QStringLiteral("71K4600")}, this),
              "rgDevType");
    // Starts at x 592, so most of its 137-pixel width lies past the window's right edge.
    rgDevType->setGeometry(592, 265, 137, 74);
    // Index 2, the third item "71K4600", is selected at start.
    rgDevType->setItemIndex(2);

    Button2 = named(new QPushButton(QStringLiteral("Button2"), this), "Button2");
    Button2->setGeometry(312, 225, 75, 25);

    CheckBox3 = named(new QCheckBox(QStringLiteral("Ignore type judgment"), this), "CheckBox3");
    CheckBox3->setGeometry(576, 48, 129, 17);
    // Checked at start.
    CheckBox3->setChecked(true);

    Memo1 = named(new QPlainTextEdit(this), "Memo1");
    Memo1->setGeometry(608, 176, 217, 89);
    Memo1->setLineWrapMode(QPlainTextEdit::NoWrap);
    Memo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Memo1->setPlainText(QString()); // one empty line

    ExitISP2 = named(new QPushButton(QStringLiteral("ExitISP"), this), "ExitISP2");
    ExitISP2->setGeometry(8, 224, 75, 25);

    // These 26 are hidden before the window is first shown, so showing the window leaves them
    // hidden until code shows each one.
    for (QWidget* hidden : std::initializer_list<QWidget*>{
             Label8,   Label9,    Label10,   ISPICType, Label11,   DevICType, Label4,   ISPDevType, DevType1,
             DevType,  Edit2,     Edit3,     btSaveVID, CheckBox1, Install,   EnterISP, ExitISP,    InstallDriver,
             DownLoad, MassErase, CheckBox2, rgDevType, Button2,   CheckBox3, Memo1,    ExitISP2})
        hidden->setVisible(false);

    // Without a place. "All file" lists every file: "*.*" would hide names
    // without a dot here, unlike on Windows.
    OpenDialog1 = named(new FileDialogSettings(QStringLiteral("bin file (*.bin);;All file (*)"), this), "OpenDialog1");
    // Both are children of the window and freed with it; the save filter differs from the open
    // filter only in the case of "File".
    SaveDialog1 = named(new FileDialogSettings(QStringLiteral("bin File (*.bin);;All file (*)"), this), "SaveDialog1");

    Timer1 = named(new QTimer(this), "Timer1");
    // Timer1 fires every 100 ms, Timer2 and Timer3 every second. None is started here, and
    // bindEvents connects their timeouts.
    Timer1->setInterval(100);
    Timer2 = named(new QTimer(this), "Timer2");
    Timer2->setInterval(1000);
    Timer3 = named(new QTimer(this), "Timer3");
    Timer3->setInterval(1000);

    // The device controller; it reports devices to the HidCtl handlers.
    platform::HidAccess* hid = environment_.hid;
    // Stays null when the environment gives an HID access.
    std::unique_ptr<platform::DeviceChangeNotices> notices;
    if (!hid) {
        // ownHid_ holds the system access for the window's life; the destructor deletes HidCtl
        // before this member goes.
        ownHid_ = platform::createSystemHidAccess();
        hid = ownHid_.get();
        notices = platform::createHidChangeNotices();
    }
    // Kept for the behaviour the constructor builds.
    hid_ = hid;
    // The controller takes the notices, if there are any, and reports to the handlers bound in
    // bindEvents.
    HidCtl = named(new HidDeviceController(*hid, std::move(notices), this), "HidCtl");

    // Enter presses the button that has the focus, as Space does (and as on
    // the platform the window comes from). Qt does that only for a button
    // marked auto-default; outside a dialog the mark changes nothing else.
    for (QPushButton* button : findChildren<QPushButton*>(Qt::FindDirectChildrenOnly)) button->setAutoDefault(true);

    // Tab order: the order of creation above (the visible controls come first there).
    QWidget* previous = nullptr;
    // Chains each control to the next: setTabOrder(Button1, Edit1), then (Edit1, BeginISP), and so
    // on through ExitISP2. Labels, the lamp and the status bar take no focus and are left out.
    for (QWidget* w : std::initializer_list<QWidget*>{Button1,   Edit1,         BeginISP,  ProgressBar1, Edit2,
                                                      Edit3,     btSaveVID,     CheckBox1, Install,      EnterISP,
                                                      ExitISP,   InstallDriver, DownLoad,  MassErase,    CheckBox2,
                                                      rgDevType, Button2,       CheckBox3, Memo1,        ExitISP2}) {
        // The first control has no predecessor to chain from.
        if (previous) setTabOrder(previous, w);
        previous = w;
    }
}

// Connects each event to its handler with this window as the context object, so the connections
// end with the window; each handler gets the control or timer itself as Sender.
void TForm1::bindEvents() {
    // Calls the handler through its member pointer with the clicked button as Sender.
    auto click = [this](QPushButton* button, void (TForm1::*handler)(QObject*)) {
        connect(button, &QPushButton::clicked, this, [this, button, handler] { (this->*handler)(button); });
    };
    click(Button1, &TForm1::Button1Click);
    click(BeginISP, &TForm1::BeginISPClick);
    click(btSaveVID, &TForm1::btSaveVIDClick);
    click(Install, &TForm1::InstallClick);
    click(EnterISP, &TForm1::EnterISPClick);
    click(ExitISP, &TForm1::ExitISPClick);
    click(InstallDriver, &TForm1::InstallDriverClick);
    click(DownLoad, &TForm1::DownLoadClick);
    click(MassErase, &TForm1::MassEraseClick);
    click(Button2, &TForm1::Button2Click);
    click(ExitISP2, &TForm1::ExitISP2Click);

    // clicked, unlike toggled, fires on a user click or click() and not on setChecked, so code
    // that sets the box does not run the handler.
    connect(CheckBox2, &QCheckBox::clicked, this, [this] { CheckBox2Click(CheckBox2); });
    connect(rgDevType, &RadioGroup::clicked, this, [this] { rgDevTypeClick(rgDevType); });

    // Edit3 gets no hook, so its keys go straight to QLineEdit.
    Edit1->setKeyPressHandler([this](QObject* sender, QChar& key) { Edit1KeyPress(sender, key); });
    Edit2->setKeyPressHandler([this](QObject* sender, QChar& key) { Edit2KeyPress(sender, key); });

    connect(Timer1, &QTimer::timeout, this, [this] { Timer1Timer(Timer1); });
    connect(Timer2, &QTimer::timeout, this, [this] { Timer2Timer(Timer2); });
    connect(Timer3, &QTimer::timeout, this, [this] { Timer3Timer(Timer3); });

    // The controller reports through std::function members rather than Qt signals; each device
    // arrives as a reference and the handlers get its address.
    core::HidController& devices = HidCtl->devices();
    devices.OnArrival = [this](core::HidDevice& device) { HidCtlArrival(&device); };
    devices.OnDeviceUnplug = [this](core::HidDevice& device) { HidCtlDeviceUnplug(&device); };
    // HidCtl itself is the Sender of the change handler.
    devices.OnDeviceChange = [this] { HidCtlDeviceChange(HidCtl); };
    // Read from the logic's state at each call, so a changed AppVid counts the next time the
    // controller asks.
    devices.AppVendor = [this] { return static_cast<std::uint16_t>(state().AppVid); };
}

} // namespace padflash
