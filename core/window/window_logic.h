#pragma once
// What the flasher's window does, free of any window toolkit: every decision
// of its handlers, which a front-end calls from its events and which show
// themselves through a WindowView. The handlers keep the window's names.
//
// Re-entry: the device handlers and the enter-ISP wait process pending
// events, so clicks, ticks and device events run inside them. The guards
// against a handler running inside itself live here, once.

#include "hid_controller.h"
#include "run_lock.h"
#include "window_state.h"
#include "window_view.h"

#include "padflash/hid_access.h"
#include "padflash/registry.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace padflash::core {

// Timer2 ticks (seconds) the enter-ISP wait gives the ISP-mode device.
inline constexpr std::int32_t WaitLimit = 20;
// Timer1 ticks after which a run is given up.
inline constexpr std::int32_t RunTickLimit = 100;

// The device-version caption, the pad's tag and the texts of the display.
inline constexpr std::int32_t PadTag = 1000;

class IspModule;

// The ISP library's file as the front-end's platform has it: the program
// carries it and writes it next to itself on the first start.
class LibraryFiles {
public:
    virtual ~LibraryFiles() = default;
    // The library's file name on this platform: "71K4600S.so", "71K4600S.dll".
    virtual std::string fileName() const = 0;
    virtual bool exists(const std::string& path) const = 0;
    // Writes the library the program carries to `path`; the text of the
    // error box when that fails (nothing is left at `path` then).
    virtual std::optional<std::string> writeEmbedded(const std::string& path) = 0;
    // The loaded library; null when it cannot be loaded.
    virtual std::unique_ptr<IspModule> load(const std::string& path) = 0;
};

struct WindowEnvironment {
    WindowView* view = nullptr;
    WindowTimers* timers = nullptr;
    // The devices the window sees; its handlers check devices out of it.
    HidController* devices = nullptr;
    // The system's HID access, to name a pad that cannot be opened; may be null.
    platform::HidAccess* hid = nullptr;
    platform::Registry* registry = nullptr;
    // The engineering panel's access code, read at each use.
    std::function<std::string()> accessCode;
    // Starts a program detached in a working directory; false when it cannot.
    std::function<bool(const std::string& program, const std::string& workingDirectory)> startDetached;
};

class WindowLogic {
public:
    explicit WindowLogic(WindowEnvironment environment);
    WindowLogic(const WindowLogic&) = delete;
    WindowLogic& operator=(const WindowLogic&) = delete;

    WindowState state;

    // FormCreate: the program's directory (with its trailing separator)
    // becomes the current one, the library is written there when missing and
    // loaded, and the start values and captions are set.
    void FormCreate(const std::string& exeDir, LibraryFiles& library);
    // The start values and captions alone.
    void startUp();
    // FormClose: the held devices are released, the temporary image file goes.
    void FormClose();
    // The window is asked to close; false keeps it open. A pad being written
    // is stopped first, after the user agreed.
    bool closeRequested();

    // Firmware loading.
    void Button1Click();

    // Device detection.
    bool HidCtlEnumerate(HidDevice* HidDev, int Idx);
    void HidCtlArrival(HidDevice* HidDev);
    void HidCtlDeviceUnplug(HidDevice* HidDev);
    void HidCtlDeviceChange();

    // Flash run.
    void BeginISPClick();
    bool Enter_ISP();
    void Timer1Timer();
    void Timer2Timer();

    // Driver check and installation.
    void InstallClick();
    void InstallDriverClick();
    void Button2Click();
    void checkDrverClick();

    // Engineering panel and vendor ID setting. A key is one character; the
    // answer of Edit2KeyPress is the key as the box gets it (0: swallowed).
    void Edit1KeyPress(char16_t Key);
    static char16_t Edit2KeyPress(char16_t Key);
    void EnterISPClick();
    void MassEraseClick();
    void DownLoadClick();
    void ExitISPClick();
    void ExitISP2Click();
    void btSaveVIDClick();
    void CheckBox2Click();
    void rgDevTypeClick();

    // Whether a run, the enter-ISP wait or an earlier worker is under way.
    bool runBusy() const;
    // Whether a worker is writing the pad (a run under way or being stopped).
    bool writingPad() const;
    // Whether the window is closing: a wait below the close ends.
    bool closing() const { return closing_; }
    // Deletes the temporary image file, named anew, if one is there.
    void deleteTempImageFile();

private:
    void setHint(const std::string& text, int panel) { view_.setHint(panel, text); }
    void setProgress(int value);
    void showConnection(Colour colour, const std::string& text);
    void showResult(const std::string& text, Colour colour);
    std::optional<RunLock> takeRunLock();
    void startRun(RunLock lock);
    bool imageReadyToFlash();
    void showNoPad();
    void showRunStep();
    void endFailedRun();
    void stopWorkerAndWait();
    void takeIspExit();
    void releaseDevice(HidDevice* device);
    void enumerateDevices();
    void singleStep(const char* exportName, const char* succeeded, const char* failed, bool silentWithoutLibrary);

    WindowEnvironment environment_;
    WindowView& view_;
    WindowTimers& timers_;

    // The re-entry guards: a Run click, the enter-ISP wait, the window's
    // close and a given-up run whose worker is still stopping.
    bool inRunClick_ = false;
    bool waitRunning_ = false;
    bool closing_ = false;
    bool stoppingRun_ = false;
    // What is known about the run that failed, taken when it ended.
    RunFailure runFailure_;
    bool runLibraryLoaded_ = false;
    // The held ISP-mode device after its loader accepted the exit: it is
    // restarting, and counts as gone until the controller reports it gone.
    // Null once it is released.
    HidDevice* leavingIsp_ = nullptr;
};

} // namespace padflash::core
