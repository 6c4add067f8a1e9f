// The window's start values and its close.

#include "window_logic.h"

#include "isp_library.h"
#include "library_messages.h"

#include "padflash/temp_image.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

namespace padflash::core {
namespace {

std::string hex4(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%04X", value);
    return text;
}

} // namespace

WindowLogic::WindowLogic(WindowEnvironment environment)
    : environment_(std::move(environment)), view_(*environment_.view), timers_(*environment_.timers) {
    // An exit accepted before this window was made belongs to no device of it.
    IspExitAccepted = false;
}

void WindowLogic::FormCreate(const std::string& exeDir, LibraryFiles& library) {
    state.ExeDir = exeDir;
    std::error_code ignored; // a failure leaves the current directory as it is
    std::filesystem::current_path(std::filesystem::path(std::u8string(exeDir.begin(), exeDir.end())), ignored);
    // Until this window has loaded one, no library is loaded for it.
    setIspLibrary(nullptr);

    const std::string libraryPath = exeDir + library.fileName();
    if (!library.exists(libraryPath)) {
        if (const auto error = library.writeEmbedded(libraryPath)) {
            view_.showMessage(*error, MessageKind::Error);
            return;
        }
    }
    // Code loaded into this process must be the user's own or the system's:
    // a file that someone else could have put or changed there is not run.
    if (const std::string untrusted = platform::untrustedFileReason(libraryPath); !untrusted.empty())
        view_.showMessage("The ISP library is not loaded: " + untrusted, MessageKind::Error);
    else
        setIspLibrary(library.load(libraryPath));
    if (IspLibrary) {
        setLibraryMessageTarget(&view_);
        registerLibraryMessageHandler(*IspLibrary);
    }
    startUp();
}

void WindowLogic::startUp() {
    state.DriverOk = false;
    state.RunState = RunIdle;
    state.TempImagePath.clear();
    state.AppDeviceConnected = false;

    view_.setText(Control::Edit2, hex4(state.AppVid));

    view_.setEnabled(Control::InstallDriver, !state.DriverOk);
    view_.setEnabled(Control::BeginISP, true);

    for (Control label : {Control::ISPVer, Control::ISPICType, Control::ISPDevType, Control::DevVer,
                          Control::DevICType, Control::DevType})
        view_.setText(label, " ");
}

void WindowLogic::FormClose() {
    // Releasing ends the check-out; an object in both slots goes once.
    HidDevice* released = state.AppDevice;
    if (state.AppDevice) {
        releaseDevice(state.AppDevice);
        state.AppDevice = nullptr;
    }
    if (state.IspDevice) {
        if (state.IspDevice != released) releaseDevice(state.IspDevice);
        state.IspDevice = nullptr;
    }
    deleteTempImageFile();
}

bool WindowLogic::closeRequested() {
    if (writingPad()) {
        // Stopped halfway, the pad keeps no working firmware.
        if (!view_.askYesNo("The pad is being written; if the window closes now, the pad will "
                            "need flashing again. Close anyway?"))
            return false;
        // Messages of the stopping library go to standard error, not to a
        // window that is going away.
        setLibraryMessageTarget(nullptr);
        timers_.stop(WindowTimer::Timer1);
        stoppingRun_ = false;
        stopWorkerAndWait();
    }
    FormClose();
    // Ends an enter-ISP wait that runs in a handler below this event.
    closing_ = true;
    return true;
}

} // namespace padflash::core
