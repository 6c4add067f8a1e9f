#pragma once
// The flasher's window on Windows: the form with its controls, drawn by the
// system's own controls, showing the shared behaviour (core/window) through
// the view and timer interfaces and passing its events on to it.

#include "window_logic.h"
#include "window_view.h"

#include "padflash/device_notices.h"
#include "padflash/hid_access.h"
#include "padflash/registry.h"

#include <windows.h>

#include <map>
#include <memory>
#include <string>

namespace padflash::win32 {

// The application title: the caption of every message box.
inline constexpr wchar_t AppTitle[] = L"QD17 ISP";
inline constexpr wchar_t FormCaption[] = L"Orvik 71K4600S ISP V04";

std::wstring widen(const std::string& text);
std::string narrow(const std::wstring& text);

class Win32Form final : public core::WindowView, public core::WindowTimers {
public:
    explicit Win32Form(HINSTANCE instance);
    ~Win32Form() override;
    Win32Form(const Win32Form&) = delete;
    Win32Form& operator=(const Win32Form&) = delete;

    // Creates the window and its controls and runs FormCreate; false when
    // the window cannot be made.
    bool create(int showCommand);
    // The event loop until the window is gone; the process's exit code.
    int run();

    // WindowView
    void setText(core::Control control, const std::string& text) override;
    std::string text(core::Control control) const override;
    void setEnabled(core::Control control, bool enabled) override;
    void setVisible(core::Control control, bool visible) override;
    void setColour(core::Control control, core::Colour colour) override;
    void setMasked(core::Control control, bool masked) override;
    bool masked(core::Control control) const override;
    int itemIndex(core::Control control) const override;
    void setProgress(int value) override;
    int progress() const override;
    void setHint(int panel, const std::string& text) override;
    void showMessage(const std::string& text, core::MessageKind kind) override;
    bool askYesNo(const std::string& question) override;
    std::string openFirmwareFile() override;
    std::string saveDumpFile() override;
    void processPendingEvents() override;
    void waitForEvents(int timeoutMs) override;

    // WindowTimers
    void start(core::WindowTimer timer) override;
    void stop(core::WindowTimer timer) override;
    bool isActive(core::WindowTimer timer) const override;

    HWND window() const { return window_; }

private:
    static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    static LRESULT CALLBACK editProc(HWND edit, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR id,
                                     DWORD_PTR data);
    LRESULT handle(UINT message, WPARAM wParam, LPARAM lParam);
    void createControls();
    void command(int id);
    void queueDevicePass();
    HWND control(core::Control control) const;
    // An auto-size label whose text needs more room than its place widens
    // from its left edge instead of being cut; it never shrinks below its
    // place. Fixed labels and other controls are left as they are.
    void fitLabel(HWND label);
    // Dispatches one message, the dialog keys (Tab) included.
    void dispatch(MSG& message);

    HINSTANCE instance_;
    HWND window_ = nullptr;
    HWND statusBar_ = nullptr;
    HWND progressBar_ = nullptr;
    std::map<core::Control, HWND> controls_;
    std::map<int, HWND> byId_;
    std::map<HWND, COLORREF> textColours_;
    COLORREF lampColour_ = RGB(0, 0, 0);
    std::map<int, HFONT> fonts_;
    std::map<HWND, SIZE> autoSizeLabels_; // each with its placed size
    HBRUSH lightBrush_ = nullptr;
    HWND lastFocus_ = nullptr;
    bool timerActive_[2] = {false, false};
    bool passQueued_ = false;
    bool quitSeen_ = false;
    int exitCode_ = 0;

    std::unique_ptr<platform::HidAccess> hid_;
    std::unique_ptr<platform::Registry> registry_;
    std::unique_ptr<platform::DeviceChangeNotices> notices_;
    std::unique_ptr<core::HidController> devices_;
    std::unique_ptr<core::WindowLogic> logic_;
};

} // namespace padflash::win32
