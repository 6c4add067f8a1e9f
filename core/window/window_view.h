#pragma once
// What the window's behaviour asks of a front-end: show texts and states of
// the window's controls, the progress, the two status panels, message boxes
// and file dialogs, and process pending events where a handler waits. Texts
// are UTF-8. The behaviour never draws; any front-end (Qt, Win32) implements
// this, and tests record it.

#include <string>

namespace padflash::core {

// The controls the behaviour reads or changes, named as the window names them.
enum class Control {
    Shape1,
    lConnect,
    DevVer,
    ISPVer,
    Label5,
    Label7,
    Edit1,
    Edit2,
    BeginISP,
    InstallDriver,
    EnterISP,
    MassErase,
    DownLoad,
    ExitISP,
    ExitISP2,
    ISPICType,
    ISPDevType,
    DevICType,
    DevType,
    Memo1,
    rgDevType,
    CheckBox2,
};

enum class Colour {
    Black,
    Blue,
    Green, // RGB 0, 128, 0
    Red,   // RGB 255, 0, 0
    // The window's own text colour.
    WindowText,
};

enum class MessageKind {
    Information, // a plain message of a handler
    Error,       // a file operation that failed
    Success,     // a run that ended well: "ISP OK"
    Failure,     // a run that failed: "ISP Faile"
};

// The progress bar's range.
inline constexpr int ProgressMax = 500;

class WindowView {
public:
    virtual ~WindowView() = default;

    // A caption or a box's text (Memo1: its lines joined by "\n").
    virtual void setText(Control control, const std::string& text) = 0;
    virtual std::string text(Control control) const = 0;
    virtual void setEnabled(Control control, bool enabled) = 0;
    virtual void setVisible(Control control, bool visible) = 0;
    // A label's text colour; the lamp's brush.
    virtual void setColour(Control control, Colour colour) = 0;
    // Edit1 shows its text masked ("*") or in clear.
    virtual void setMasked(Control control, bool masked) = 0;
    virtual bool masked(Control control) const = 0;
    // The selected item of a radio group; a check box's mark as 0 or 1.
    virtual int itemIndex(Control control) const = 0;

    // 0 to ProgressMax.
    virtual void setProgress(int value) = 0;
    virtual int progress() const = 0;
    // SetHintStr: status panel 0 (run and wait) or 1 (single steps, driver check).
    virtual void setHint(int panel, const std::string& text) = 0;

    // A modal box with the text and one OK button; returns once dismissed.
    virtual void showMessage(const std::string& text, MessageKind kind) = 0;
    // A modal box with Yes and No; true for Yes.
    virtual bool askYesNo(const std::string& question) = 0;
    // The file-open dialog of firmware files and the file-save dialog of the
    // flash dump; the chosen path, or empty when the user cancels.
    virtual std::string openFirmwareFile() = 0;
    virtual std::string saveDumpFile() = 0;

    // Runs the events that are pending now (a repaint, clicks, device
    // notices, timer ticks) and returns.
    virtual void processPendingEvents() = 0;
    // Sleeps until at least one event came (at most `timeoutMs` when it is
    // not negative), runs the pending events and returns.
    virtual void waitForEvents(int timeoutMs) = 0;
};

// The window's timers. Timer1 ticks every 100 ms during a run, Timer2 every
// second during the enter-ISP wait; a front-end calls the behaviour's
// Timer1Timer and Timer2Timer on their ticks. Tests tick them on a virtual
// clock.
enum class WindowTimer { Timer1, Timer2 };

inline constexpr int Timer1IntervalMs = 100;
inline constexpr int Timer2IntervalMs = 1000;

class WindowTimers {
public:
    virtual ~WindowTimers() = default;
    virtual void start(WindowTimer timer) = 0;
    virtual void stop(WindowTimer timer) = 0;
    virtual bool isActive(WindowTimer timer) const = 0;
};

} // namespace padflash::core
