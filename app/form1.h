#pragma once
// The flasher's main window. Controls are members named as the window names
// them (the same text is their objectName), created in a fixed order.
// Handlers are named after their control and event.

#include "ui_prompts.h"

#include <QString>
#include <QWidget>

#include "window_logic.h"

#include <functional>
#include <memory>

class QCheckBox;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTimer;

namespace padflash {

namespace core {
class HidDevice;
}
namespace platform {
class HidAccess;
class Registry;
}

class EditBox;
class HidDeviceController;
class FileDialogSettings;
class Label;
class LampShape;
class QtWindowView;
class RadioGroup;
class StatusBar;

// What the window takes from its surroundings; tests give their own.
struct FormEnvironment {
    // The program's directory; empty: the directory of the running executable.
    QString exeDir;
    // Message boxes and file dialogs; null: Qt's own, parented to the window.
    UiPrompts* prompts = nullptr;
    // The embedded library file, as resource type and name.
    QString resourceType = QStringLiteral("DLLFILE");
    QString resourceName = QStringLiteral("My");
    // HID device access; null: the system's, with its device-change notices.
    // A given one gets no notices: its user asks for device passes.
    platform::HidAccess* hid = nullptr;
    // The registry of the driver check; null: the system's.
    platform::Registry* registry = nullptr;
    // Starts a program detached, in a working directory, without a shell;
    // false when it cannot be started. Null: QProcess::startDetached.
    std::function<bool(const QString& program, const QString& workingDirectory)> startDetached;
};

enum class CloseAction { None, Hide, Free, Minimize };

// The window's icon, built into the program (the desktop entry's icon).
inline constexpr char WindowIconPath[] = ":/icons/org.padflash.padflash.svg";

class TForm1 final : public QWidget {
    Q_OBJECT
public:
    explicit TForm1(const FormEnvironment& environment = {}, QWidget* parent = nullptr);
    ~TForm1() override;

    // Shown at start.
    LampShape* Shape1;
    Label* Label1;
    Label* lConnect;
    Label* Label2;
    Label* Label3;
    Label* DevVer;
    Label* ISPVer;
    Label* Label6;
    Label* Label7;
    Label* Label5;
    QPushButton* Button1;
    EditBox* Edit1;
    QPushButton* BeginISP;
    QProgressBar* ProgressBar1;
    StatusBar* StatusBar1;
    // Hidden at start.
    Label* Label8;
    Label* Label9;
    Label* Label10;
    Label* ISPICType;
    Label* Label11;
    Label* DevICType;
    Label* Label4;
    Label* ISPDevType;
    Label* DevType1;
    Label* DevType;
    EditBox* Edit2;
    EditBox* Edit3;
    QPushButton* btSaveVID;
    QCheckBox* CheckBox1;
    QPushButton* Install;
    QPushButton* EnterISP;
    QPushButton* ExitISP;
    QPushButton* InstallDriver;
    QPushButton* DownLoad;
    QPushButton* MassErase;
    QCheckBox* CheckBox2;
    RadioGroup* rgDevType;
    QPushButton* Button2;
    QCheckBox* CheckBox3;
    QPlainTextEdit* Memo1;
    QPushButton* ExitISP2;
    // Without a place.
    FileDialogSettings* OpenDialog1;
    FileDialogSettings* SaveDialog1;
    QTimer* Timer1;
    QTimer* Timer2;
    QTimer* Timer3;
    // The HID device controller.
    HidDeviceController* HidCtl;

    UiPrompts& prompts() { return *prompts_; }

    // Window events.
    void FormCreate(QObject* Sender);
    void FormClose(QObject* Sender, CloseAction& Action);
    void FormKeyPress(QObject* Sender, QChar& Key);

    // Sets the text of status panel 0 (run and wait) or 1 (single steps, driver check).
    void SetHintStr(const QString& Text, int Panel);

    // Firmware loading.
    void Button1Click(QObject* Sender);

    // Device detection.
    bool HidCtlEnumerate(core::HidDevice* HidDev, int Idx);
    void HidCtlArrival(core::HidDevice* HidDev);
    void HidCtlDeviceUnplug(core::HidDevice* HidDev);
    void HidCtlDeviceChange(QObject* Sender);

    // Flash run.
    void BeginISPClick(QObject* Sender);
    // Brings the pad into ISP mode and waits until the controller reports the
    // ISP-mode device; true when both the library and the controller did.
    bool Enter_ISP();
    void Timer1Timer(QObject* Sender);
    void Timer2Timer(QObject* Sender);
    void Timer3Timer(QObject* Sender);

    // Driver check and installation.
    void InstallClick(QObject* Sender);
    void InstallDriverClick(QObject* Sender);
    void Button2Click(QObject* Sender);
    void checkDrverClick(QObject* Sender);

    // Engineering panel and vendor ID setting.
    void Edit1KeyPress(QObject* Sender, QChar& Key);
    void Edit2KeyPress(QObject* Sender, QChar& Key);
    void EnterISPClick(QObject* Sender);
    void MassEraseClick(QObject* Sender);
    void DownLoadClick(QObject* Sender);
    void ExitISPClick(QObject* Sender);
    void ExitISP2Click(QObject* Sender);
    void btSaveVIDClick(QObject* Sender);
    void CheckBox2Click(QObject* Sender);
    void rgDevTypeClick(QObject* Sender);

    // What the window does; its handlers pass each event on to it.
    core::WindowLogic& logic() { return *logic_; }
    core::WindowState& state() { return logic_->state; }

protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void createControls();
    void bindEvents();

    FormEnvironment environment_;
    std::unique_ptr<QtUiPrompts> ownPrompts_;
    std::unique_ptr<platform::HidAccess> ownHid_;
    platform::HidAccess* hid_ = nullptr;
    UiPrompts* prompts_;
    std::unique_ptr<platform::Registry> ownRegistry_;
    platform::Registry* registry_;
    // The window as the behaviour sees it, and the behaviour.
    std::unique_ptr<QtWindowView> view_;
    std::unique_ptr<core::WindowLogic> logic_;
};

// The program's main window while it exists.
extern TForm1* Form1;

} // namespace padflash
