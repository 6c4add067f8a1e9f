// The engineering panel, its access code and the vendor ID setting.

#include "window_logic.h"

#include "driver_check.h"
#include "flash_dump.h"
#include "isp_exports.h"
#include "isp_library.h"
#include "vid_setting.h"

#include "padflash/whole_file.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

namespace padflash::core {
namespace {

constexpr std::size_t MaxEdit1Length = 10;

// Length in UTF-16 units, as the edit box counts its characters.
std::size_t utf16Length(const std::string& utf8) {
    std::size_t units = 0;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const auto byte = static_cast<unsigned char>(utf8[i]);
        if ((byte & 0xC0) == 0x80) continue; // a continuation byte
        units += byte >= 0xF0 ? 2 : 1;       // beyond the BMP: a surrogate pair
    }
    return units;
}

struct FileFailure {
    std::string message;
};

// Reads the whole setting file. Only a regular file: a FIFO or device could
// block or never end.
std::vector<std::uint8_t> readVidSetting(const std::filesystem::path& path) {
    std::error_code ec;
    std::ifstream file;
    if (std::filesystem::is_regular_file(path, ec)) file.open(path, std::ios::binary);
    if (!file.is_open()) throw FileFailure{std::string("Cannot open file ") + VidSettingFileName};
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad()) throw FileFailure{"Stream read error"};
    return bytes;
}

} // namespace

void WindowLogic::Edit1KeyPress(char16_t Key) {
    // A file load shows the path in clear; any key masks the box again.
    if (!view_.masked(Control::Edit1)) view_.setMasked(Control::Edit1, true);
    // Before the key takes effect, so the box can reach 11 characters and the
    // next key starts it afresh.
    if (utf16Length(view_.text(Control::Edit1)) > MaxEdit1Length) view_.setText(Control::Edit1, std::string());
    if (Key != u'\r') return;

    const bool accepted = environment_.accessCode && view_.text(Control::Edit1) == environment_.accessCode();
    for (Control button : {Control::EnterISP, Control::MassErase, Control::DownLoad, Control::ExitISP, Control::ExitISP2})
        view_.setVisible(button, accepted);
    // A firmware file has to be loaded again before the panel can write one.
    if (accepted) deleteTempImageFile();
}

char16_t WindowLogic::Edit2KeyPress(char16_t Key) {
    const bool hexDigit = (Key >= u'0' && Key <= u'9') || (Key >= u'a' && Key <= u'f') || (Key >= u'A' && Key <= u'F');
    return hexDigit || Key == u'\b' ? Key : u'\0';
}

void WindowLogic::EnterISPClick() {
    // Nothing while a run, a wait or any library call is under way.
    if (runBusy()) return;
    takeIspExit();
    const std::optional<RunLock> lock = takeRunLock();
    if (!lock) return;
    setHint(StepTexts[StepEnterIsp], 0);
    const bool entered = Enter_ISP();
    if (closing_) return;
    setHint(entered ? StepTexts[StepEnterIspOk] : StepTexts[StepEnterIspFailed], 0);
}

void WindowLogic::singleStep(const char* exportName, const char* succeeded, const char* failed,
                             bool silentWithoutLibrary) {
    if (runBusy()) return;
    if (!ispLibraryLoaded()) {
        if (!silentWithoutLibrary) setHint(failed, 1);
        return;
    }
    // The held ISP-mode device restarts after its exit: as with a device that
    // is gone, the step fails, and nothing reaches the loader.
    takeIspExit();
    if (leavingIsp_) {
        setHint(failed, 1);
        return;
    }
    const std::optional<RunLock> lock = takeRunLock();
    if (!lock) return;
    setHint(libraryGate().call(exportName) == 0 ? succeeded : failed, 1);
    takeIspExit();
}

void WindowLogic::MassEraseClick() {
    singleStep(isp_export::USBMassErase165, "Mass Erasse OK", "Mass Erasse Error", true);
}

void WindowLogic::DownLoadClick() { singleStep(isp_export::USBDownload165, "Download OK", "Download Error", false); }

void WindowLogic::ExitISP2Click() { singleStep(isp_export::USBExitIsp, "ExitIsp OK", "Exit Isp Error", false); }

void WindowLogic::ExitISPClick() {
    if (runBusy()) return;
    const std::string path = view_.saveDumpFile();
    if (path.empty()) return;

    // Created before anything is read; one that cannot be is reported and
    // nothing is read from the device.
    std::ofstream file(std::filesystem::path(std::u8string(path.begin(), path.end())),
                       std::ios::binary | std::ios::trunc);
    if (!file.is_open()) {
        view_.showMessage(DumpOpenFailText, MessageKind::Information);
        return;
    }
    takeIspExit();
    // A device restarting after its exit reads as one that is gone.
    if (!state.IspDevice || state.IspDevice == leavingIsp_) {
        view_.showMessage(DumpReadFailText, MessageKind::Information);
        return;
    }
    const std::optional<RunLock> lock = takeRunLock();
    if (!lock) return;
    for (int page = 0; page < DumpPageCount; ++page) {
        const DumpStep step =
            readDumpPage(*state.IspDevice, static_cast<std::uint8_t>(page), state.DumpRequest, state.DumpReply);
        setHint(std::to_string(step.featureLength), 1);
        const auto* pageData = reinterpret_cast<const char*>(loader::replyPage(state.DumpReply).data());
        if (!step.ok || !file.write(pageData, DumpPageSize) || !file.flush()) {
            view_.showMessage(DumpReadFailText, MessageKind::Information);
            return;
        }
    }
}

void WindowLogic::btSaveVIDClick() {
    std::error_code ignored; // the file is named by its full path
    std::filesystem::current_path(std::filesystem::path(std::u8string(state.ExeDir.begin(), state.ExeDir.end())),
                                  ignored);
    const std::string path = state.ExeDir + VidSettingFileName;
    try {
        std::vector<std::uint8_t> contents = readVidSetting(std::u8string(path.begin(), path.end()));
        const std::int32_t vid = ParseHexText(view_.text(Control::Edit2));
        state.AppVid = static_cast<std::uint32_t>(vid);
        writeVidSetting(contents, vid, state.DriverOk);
        // Replaced as a whole: until the new one is complete the old one
        // stays, so a failed write loses nothing.
        std::string why;
        if (!platform::writeWholeFile(path, contents, why))
            throw FileFailure{std::string("Cannot create file ") + VidSettingFileName};
    } catch (const FileFailure& failure) {
        view_.showMessage(failure.message, MessageKind::Error);
        return;
    }
    // Every plugged-in device is checked against the new vendor ID.
    enumerateDevices();
}

void WindowLogic::CheckBox2Click() { view_.setEnabled(Control::rgDevType, view_.itemIndex(Control::CheckBox2) == 0); }

void WindowLogic::rgDevTypeClick() {
    switch (view_.itemIndex(Control::rgDevType)) {
    case 0: view_.setText(Control::DevICType, "6573F"); break;
    case 1: view_.setText(Control::DevICType, "6573S"); break;
    default: break; // 71K4600 leaves the caption
    }
}

} // namespace padflash::core
