// The driver check and the start of the driver installer.

#include "window_logic.h"

#include "driver_check.h"

#include "padflash/host_system.h"

#include <filesystem>
#include <system_error>

namespace padflash::core {
namespace {

std::string joinLines(const std::vector<std::string>& names) {
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) text += '\n';
        text += names[i];
    }
    return text;
}

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return lines;
        start = end + 1;
    }
}

} // namespace

void WindowLogic::InstallClick() {
    std::error_code ignored; // the program is named by its full path
    std::filesystem::current_path(std::filesystem::path(std::u8string(state.ExeDir.begin(), state.ExeDir.end())),
                                  ignored);
    const std::string program = state.ExeDir +
                                (platform::Is64BitHost() ? "Install_amd_64bit" : "Install_i386_32bit") +
                                platform::scriptSuffix();
    // The window does not wait for the installer, nor report a failed start.
    if (environment_.startDetached) environment_.startDetached(program, state.ExeDir);
}

void WindowLogic::InstallDriverClick() {
    if (!state.AppDeviceConnected) {
        view_.showMessage("Please connection  device", MessageKind::Information);
        return;
    }
    EnterISPClick();
    InstallClick(); // whatever entering ISP mode gave
    view_.setEnabled(Control::InstallDriver, false);
    view_.setEnabled(Control::BeginISP, true);
}

void WindowLogic::Button2Click() {
    state.DriverOk = false;
    if (const auto names = readSubkeyNames(*environment_.registry, DriverClassKey))
        view_.setText(Control::Memo1, joinLines(*names));
}

void WindowLogic::checkDrverClick() {
    state.DriverOk = false;
    // When the class key does not open, the names listed before are walked.
    if (const auto names = readSubkeyNames(*environment_.registry, std::string(DriverClassKey) + "\\"))
        view_.setText(Control::Memo1, joinLines(*names));

    if (const auto hardwareId = expectedDriverHardwareId(view_.itemIndex(Control::rgDevType))) {
        const DriverWalk walk =
            walkDriverInstances(*environment_.registry, splitLines(view_.text(Control::Memo1)), *hardwareId);
        state.DriverOk = walk.driverOk;
        if (walk.invalidValue) {
            // The check ends here, without a status text.
            view_.showMessage("Invalid data type for '" + *walk.invalidValue + "'", MessageKind::Error);
            return;
        }
    }
    setHint(state.DriverOk ? "Driver is Ok" : "Driver is Error", 1);
}

} // namespace padflash::core
