// The window's start values and its close.

#include "window_logic.h"

#include "isp_library.h"

#include <cstdio>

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
        if (environment_.silenceLibraryMessages) environment_.silenceLibraryMessages();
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
