/*
 * Builds the flasher's main Win32 window from a table of control rows and serves as the view and
 * timer source for core::WindowLogic. Button clicks, key presses, timers and close requests are
 * routed to the logic. create must run before run: it creates the window and controls, wires the
 * HID controller's events to the logic, installs a runner that carries library calls onto the
 * window thread, and runs FormCreate. Device change notices are merged into one posted DevicePass
 * message, which runs the controller's DeviceChange. processPendingEvents and waitForEvents pump
 * messages during the logic's own waits and record WM_QUIT in quitSeen_, so run stops afterwards.
 */
#include "win32_form.h"

#include "library_messages.h"
#include "win32_access_code.h"
#include "win32_library_files.h"

#include <commctrl.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

namespace padflash::win32 {
namespace {

using core::Control;

// Private messages above WM_APP. RunOnWindowThread carries a std::function pointer in lParam, and
// DevicePass is posted by queueDevicePass.
constexpr UINT RunOnWindowThread = WM_APP + 1;
constexpr UINT DevicePass = WM_APP + 2;
// Index 0 is Timer1 and index 1 is Timer2, matching timerActive_.
constexpr UINT_PTR TimerIds[2] = {1, 2};

// The controls in creation order, which is also their tab order.
enum Id : int {
    // Numbered from 100 in the order of Rows. The three radio IDs come last because the group row
    // creates them.
    IdShape1 = 100, IdLabel1, IdlConnect, IdLabel2, IdLabel3, IdDevVer, IdISPVer, IdLabel6, IdLabel7, IdLabel5,
    IdButton1, IdEdit1, IdBeginISP, IdProgressBar1, IdStatusBar1,
    IdLabel8, IdLabel9, IdLabel10, IdISPICType, IdLabel11, IdDevICType, IdLabel4, IdISPDevType, IdDevType1,
    IdDevType, IdEdit2, IdEdit3, IdbtSaveVID, IdCheckBox1, IdInstall, IdEnterISP, IdExitISP, IdInstallDriver,
    IdDownLoad, IdMassErase, IdCheckBox2, IdrgDevType, IdButton2, IdCheckBox3, IdMemo1, IdExitISP2,
    IdRadio0, IdRadio1, IdRadio2,
};

// Decides the window class, styles and extra setup each row gets in createControls.
enum class Kind { Label, FixedLabel, Lamp, Button, Edit, Progress, Status, CheckBox, RadioGroup, Memo };

struct ControlRow {
    int id;
    Kind kind;
    const wchar_t* caption;
    int x, y, width, height;
    int fontHeight; // 0: the window's font
    bool visible;
    // Set only for controls the logic addresses by name through control().
    std::optional<Control> name;
};

// Coordinates are client pixels. Rows marked not visible are created hidden.
const ControlRow Rows[] = {
    {IdShape1, Kind::Lamp, L"", 504, 228, 49, 41, 0, true, Control::Shape1},
    {IdLabel1, Kind::FixedLabel, L"File\xFF1A", 43, 74, 37, 18, 13, true, {}},
    {IdlConnect, Kind::Label, L"DisConnect", 356, 237, 109, 24, 21, true, Control::lConnect},
    {IdLabel2, Kind::Label, L"ISP File Version\xFF1A", 64, 32, 86, 13, 0, true, {}},
    {IdLabel3, Kind::Label, L"Device Version\xFF1A", 280, 32, 84, 13, 0, true, {}},
    {IdDevVer, Kind::Label, L"DevVer", 363, 32, 36, 13, 0, true, Control::DevVer},
    {IdISPVer, Kind::Label, L"ISP Ver", 151, 33, 36, 13, 0, true, Control::ISPVer},
    {IdLabel6, Kind::Label, L"CheckSum\xFF1A", 88, 105, 64, 13, 0, true, {}},
    {IdLabel7, Kind::Label, L"0000", 161, 105, 24, 13, 0, true, Control::Label7},
    {IdLabel5, Kind::FixedLabel, L"                ", 200, 152, 153, 57, 27, true, Control::Label5},
    {IdButton1, Kind::Button, L"Load File", 467, 71, 101, 23, 13, true, {}},
    {IdEdit1, Kind::Edit, L"", 80, 73, 352, 21, 0, true, Control::Edit1},
    {IdBeginISP, Kind::Button, L"Run", 465, 105, 104, 89, 21, true, Control::BeginISP},
    {IdProgressBar1, Kind::Progress, L"", 88, 281, 353, 16, 0, true, {}},
    {IdStatusBar1, Kind::Status, L"", 0, 310, 597, 19, 0, true, {}},
    {IdLabel8, Kind::Label, L"VID\xFF1A", 88, 129, 30, 13, 0, false, {}},
    {IdLabel9, Kind::Label, L"PID\xFF1A", 88, 161, 30, 13, 0, false, {}},
    {IdLabel10, Kind::FixedLabel, L"ISP File IC Type\xFF1A", 608, 138, 83, 13, 0, false, {}},
    {IdISPICType, Kind::Label, L"ISPICType  ", 695, 138, 57, 13, 0, false, Control::ISPICType},
    {IdLabel11, Kind::FixedLabel, L"Device IC Type\xFF1A", 824, 137, 81, 13, 0, false, {}},
    {IdDevICType, Kind::Label, L"DevICType", 907, 138, 54, 13, 0, false, Control::DevICType},
    {IdLabel4, Kind::FixedLabel, L"ISP File Type\xFF1A", 608, 154, 97, 13, 0, false, {}},
    {IdISPDevType, Kind::Label, L"ISPDevType", 695, 154, 61, 13, 0, false, Control::ISPDevType},
    {IdDevType1, Kind::FixedLabel, L"Device  Type\xFF1A", 825, 153, 77, 13, 0, false, {}},
    {IdDevType, Kind::Label, L"DevType", 907, 153, 44, 13, 0, false, Control::DevType},
    {IdEdit2, Kind::Edit, L"", 121, 129, 41, 21, 0, false, Control::Edit2},
    {IdEdit3, Kind::Edit, L"", 122, 158, 41, 21, 0, false, {}},
    {IdbtSaveVID, Kind::Button, L"Save VID", 89, 197, 73, 21, 0, false, {}},
    {IdCheckBox1, Kind::CheckBox, L"\x52A0\x5BC6", 472, 281, 97, 17, 0, false, {}},
    {IdInstall, Kind::Button, L"Install", 112, 225, 75, 25, 0, false, {}},
    {IdEnterISP, Kind::Button, L"Enter ISP", 8, 97, 75, 25, 0, false, Control::EnterISP},
    {IdExitISP, Kind::Button, L"ReadFlash", 8, 193, 75, 25, 0, false, Control::ExitISP},
    {IdInstallDriver, Kind::Button, L"Install Driver", 468, 24, 100, 23, 11, false, Control::InstallDriver},
    {IdDownLoad, Kind::Button, L"DownLoad", 8, 161, 75, 25, 0, false, Control::DownLoad},
    {IdMassErase, Kind::Button, L"MassErase", 8, 129, 75, 25, 0, false, Control::MassErase},
    {IdCheckBox2, Kind::CheckBox, L"Auto check IC type", 576, 24, 153, 17, 0, false, Control::CheckBox2},
    {IdrgDevType, Kind::RadioGroup, L"Select IC Type", 592, 265, 137, 74, 0, false, Control::rgDevType},
    {IdButton2, Kind::Button, L"Button2", 312, 225, 75, 25, 0, false, {}},
    {IdCheckBox3, Kind::CheckBox, L"Ignore type judgment", 576, 48, 129, 17, 0, false, {}},
    {IdMemo1, Kind::Memo, L"", 608, 176, 217, 89, 0, false, Control::Memo1},
    {IdExitISP2, Kind::Button, L"ExitISP", 8, 224, 75, 25, 0, false, Control::ExitISP2},
};

// Captions of the group's radio buttons. The third one starts selected.
constexpr const wchar_t* RadioItems[] = {L"6573F", L"6573S", L"71K4600"};

} // namespace

// Two passes: the first gets the UTF-16 length, the second converts. Empty input returns early,
// since a zero length makes the call fail.
std::wstring widen(const std::string& text) {
    if (text.empty()) return {};
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
    return wide;
}

// The same two-pass UTF-8 conversion in the other direction.
std::string narrow(const std::wstring& text) {
    if (text.empty()) return {};
    const int length =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string bytes(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), bytes.data(), length, nullptr,
                        nullptr);
    return bytes;
}

Win32Form::Win32Form(HINSTANCE instance) : instance_(instance) {}

// The library message target is cleared first so nothing reaches a half-destroyed form. The logic
// goes before the devices it points to, and the fonts and brush this form created are deleted
// last.
Win32Form::~Win32Form() {
    core::setLibraryMessageTarget(nullptr);
    logic_.reset();
    // The devices close their handles through the HID access: they go first.
    devices_.reset();
    for (auto& [height, font] : fonts_) DeleteObject(font);
    if (lightBrush_) DeleteObject(lightBrush_);
}

// Returns false if the class or window cannot be registered or created. Otherwise it completes the
// whole setup and shows the window.
bool Win32Form::create(int showCommand) {
    // The progress and status bar classes must be registered before createControls makes those
    // controls.
    INITCOMMONCONTROLSEX common{sizeof(common), ICC_BAR_CLASSES | ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&common);

    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof(windowClass);
    windowClass.lpfnWndProc = windowProc;
    windowClass.hInstance = instance_;
    windowClass.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512)); // IDC_ARROW
    windowClass.hIcon = LoadIconW(nullptr, MAKEINTRESOURCEW(32512));     // IDI_APPLICATION
    windowClass.hbrBackground = GetSysColorBrush(COLOR_BTNFACE);
    windowClass.lpszClassName = L"TForm1";
    if (!RegisterClassExW(&windowClass)) return false;

    // A fixed single border with the system menu only, 597 x 329 inside,
    // centred on the screen.
    const DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_CLIPCHILDREN;
    // The 597 x 329 client size is grown to the outer frame size, then centred using half the free
    // screen space.
    RECT frame{0, 0, 597, 329};
    AdjustWindowRectEx(&frame, style, FALSE, 0);
    const int width = frame.right - frame.left;
    const int height = frame.bottom - frame.top;
    const int x = (GetSystemMetrics(SM_CXSCREEN) - width) / 2;
    const int y = (GetSystemMetrics(SM_CYSCREEN) - height) / 2;
    // Passing this as the create parameter lets windowProc bind the form at WM_NCCREATE, before
    // any other message needs it.
    window_ = CreateWindowExW(0, L"TForm1", FormCaption, style, x, y, width, height, nullptr, nullptr, instance_,
                              this);
    if (!window_) return false;
    // Background for Edit2 and Edit3, returned from the colour messages in handle.
    lightBrush_ = CreateSolidBrush(GetSysColor(COLOR_3DLIGHT));
    createControls();

    hid_ = platform::createSystemHidAccess();
    registry_ = platform::createSystemRegistry();
    notices_ = platform::createHidChangeNotices();
    // The controller borrows *hid_, so hid_ has to outlive devices_. The destructor releases
    // devices_ explicitly for that reason.
    devices_ = std::make_unique<core::HidController>(*hid_);

    core::WindowEnvironment environment;
    environment.view = this;
    environment.timers = this;
    environment.devices = devices_.get();
    environment.hid = hid_.get();
    environment.registry = registry_.get();
    environment.accessCode = [] { return accessCode(); };
    // Starts the program by its quoted path with no arguments and does not wait. Both returned
    // handles are closed at once, so the child runs detached.
    environment.startDetached = [](const std::string& program, const std::string& workingDirectory) {
        // The command line must be writable for CreateProcessW.
        std::wstring commandLine = L"\"" + widen(program) + L"\"";
        const std::wstring directory = widen(workingDirectory);
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        PROCESS_INFORMATION process{};
        if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                            directory.empty() ? nullptr : directory.c_str(), &startup, &process))
            return false;
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
        return true;
    };
    logic_ = std::make_unique<core::WindowLogic>(std::move(environment));
    // The controller's events reach the shared behaviour, and it lists the
    // pads of the vendor the user set.
    devices_->OnArrival = [this](core::HidDevice& device) { logic_->HidCtlArrival(&device); };
    devices_->OnDeviceUnplug = [this](core::HidDevice& device) { logic_->HidCtlDeviceUnplug(&device); };
    devices_->OnDeviceChange = [this] { logic_->HidCtlDeviceChange(); };
    // Read on every call, so a vendor changed in state.AppVid applies to the next device pass.
    devices_->AppVendor = [this] { return static_cast<std::uint16_t>(logic_->state.AppVid); };

    // The library may speak from its worker: its boxes are shown on this
    // thread, which SendMessage reaches also inside a modal loop.
    const HWND window = window_;
    const DWORD windowThread = GetCurrentThreadId();
    // Returns false once the window is gone. On the window thread it runs the call directly.
    // Otherwise SendMessageW blocks until the window thread has run it, which keeps &run valid for
    // the whole call.
    core::setWindowThreadRunner([window, windowThread](const std::function<void()>& run) {
        if (!IsWindow(window)) return false;
        if (GetCurrentThreadId() == windowThread) {
            run();
            return true;
        }
        SendMessageW(window, RunOnWindowThread, 0, reinterpret_cast<LPARAM>(&run));
        return true;
    });

    // FormCreate with the program's own folder.
    std::wstring exePath(MAX_PATH, L'\0');
    // A truncated result returns the buffer size, so the buffer doubles and retries. Example: a
    // 300-character path in 260 slots returns 260, grows to 520, then returns 300.
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, exePath.data(), static_cast<DWORD>(exePath.size()));
        if (length < exePath.size()) {
            exePath.resize(length);
            break;
        }
        exePath.resize(exePath.size() * 2);
    }
    // Keeps the trailing separator. With no separator, npos + 1 wraps to 0 and the folder is
    // empty.
    const std::wstring exeDir = exePath.substr(0, exePath.find_last_of(L"\\/") + 1);
    Win32LibraryFiles library;
    logic_->FormCreate(narrow(exeDir), library);

    ShowWindow(window_, showCommand);
    UpdateWindow(window_);
    // Queues the first pass, so pads already plugged in are listed once the message loop runs.
    queueDevicePass();
    return true;
}

void Win32Form::createControls() {
    // Fonts are cached by pixel height and freed in the destructor. The negative height asks for
    // character height rather than cell height.
    auto fontOf = [this](int height) {
        auto found = fonts_.find(height);
        if (found != fonts_.end()) return found->second;
        const BYTE charset = DEFAULT_CHARSET;
        HFONT font = CreateFontW(-height, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, charset, OUT_DEFAULT_PRECIS,
                                 CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE, L"MS Sans Serif");
        fonts_[height] = font;
        return font;
    };
    for (const ControlRow& row : Rows) {
        const wchar_t* className = L"STATIC";
        DWORD style = WS_CHILD | (row.visible ? WS_VISIBLE : 0);
        DWORD exStyle = 0;
        switch (row.kind) {
        // One line, as wide as its text needs (fitLabel).
        case Kind::Label: style |= SS_LEFTNOWORDWRAP | SS_NOPREFIX; break;
        case Kind::FixedLabel: style |= SS_LEFT | SS_NOPREFIX; break;
        case Kind::Lamp: style |= SS_OWNERDRAW; break;
        case Kind::Button: className = L"BUTTON"; style |= BS_PUSHBUTTON | WS_TABSTOP; break;
        case Kind::CheckBox: className = L"BUTTON"; style |= BS_AUTOCHECKBOX | WS_TABSTOP; break;
        case Kind::RadioGroup: className = L"BUTTON"; style |= BS_GROUPBOX; break;
        case Kind::Edit:
            className = L"EDIT";
            style |= ES_AUTOHSCROLL;
            if (row.id == IdEdit1) {
                style |= WS_TABSTOP | ES_PASSWORD;
                exStyle = WS_EX_CLIENTEDGE;
            }
            break;
        case Kind::Memo:
            className = L"EDIT";
            style |= ES_MULTILINE | ES_AUTOVSCROLL | ES_AUTOHSCROLL | WS_VSCROLL | WS_HSCROLL | WS_TABSTOP;
            exStyle = WS_EX_CLIENTEDGE;
            break;
        case Kind::Progress: className = PROGRESS_CLASSW; style |= PBS_SMOOTH; break;
        // At its own place and size rather than where the bar would put itself.
        case Kind::Status: className = STATUSCLASSNAMEW; style |= CCS_NORESIZE | CCS_NOPARENTALIGN; break;
        }
        // The row ID goes in as the menu handle, so WM_COMMAND and WM_DRAWITEM carry it back.
        HWND handle = CreateWindowExW(exStyle, className, row.caption, style, row.x, row.y, row.width, row.height,
                                      window_, reinterpret_cast<HMENU>(static_cast<INT_PTR>(row.id)), instance_,
                                      nullptr);
        SendMessageW(handle, WM_SETFONT, reinterpret_cast<WPARAM>(fontOf(row.fontHeight ? row.fontHeight : 11)),
                     FALSE);
        // byId_ holds every control. controls_ holds only the named ones.
        byId_[row.id] = handle;
        if (row.name) controls_[*row.name] = handle;
        if (row.kind == Kind::Label) {
            // The designed size is kept as the minimum that fitLabel grows from.
            autoSizeLabels_[handle] = SIZE{row.width, row.height};
            fitLabel(handle);
        }
        switch (row.id) {
        case IdEdit1:
            SendMessageW(handle, EM_SETPASSWORDCHAR, L'*', 0);
            // Edit1 and Edit2 are subclassed with their ID as the subclass ID, which editProc uses
            // to pick the behaviour.
            SetWindowSubclass(handle, editProc, IdEdit1, reinterpret_cast<DWORD_PTR>(this));
            break;
        case IdEdit2:
            // Edit2 and Edit3 take at most four characters. Edit3 also starts disabled.
            SendMessageW(handle, EM_LIMITTEXT, 4, 0);
            SetWindowSubclass(handle, editProc, IdEdit2, reinterpret_cast<DWORD_PTR>(this));
            break;
        case IdEdit3:
            SendMessageW(handle, EM_LIMITTEXT, 4, 0);
            EnableWindow(handle, FALSE);
            break;
        case IdCheckBox1:
        // CheckBox1 and CheckBox3 start checked.
        case IdCheckBox3: SendMessageW(handle, BM_SETCHECK, BST_CHECKED, 0); break;
        case IdProgressBar1:
            progressBar_ = handle;
            SendMessageW(handle, PBM_SETRANGE32, 0, core::ProgressMax);
            SendMessageW(handle, PBM_SETPOS, 0, 0);
            break;
        case IdStatusBar1: {
            statusBar_ = handle;
            // The first panel ends at x = 200, and -1 stretches the second panel to the right
            // edge.
            int edges[2] = {200, -1};
            SendMessageW(handle, SB_SETPARTS, 2, reinterpret_cast<LPARAM>(edges));
            for (WPARAM panel : {0, 1}) SendMessageW(handle, SB_SETTEXTW, panel, reinterpret_cast<LPARAM>(L""));
            break;
        }
        case IdrgDevType:
            // The group's items: radio buttons inside its frame, the third selected.
            for (int item = 0; item < 3; ++item) {
                HWND radio = CreateWindowExW(
                    0, L"BUTTON", RadioItems[item],
                    WS_CHILD | BS_AUTORADIOBUTTON | (item == 0 ? WS_GROUP | WS_TABSTOP : 0) |
                        (row.visible ? WS_VISIBLE : 0),
                    row.x + 8, row.y + 16 + item * 18, row.width - 16, 17, window_,
                    reinterpret_cast<HMENU>(static_cast<INT_PTR>(IdRadio0 + item)), instance_, nullptr);
                SendMessageW(radio, WM_SETFONT, reinterpret_cast<WPARAM>(fontOf(11)), FALSE);
                SendMessageW(radio, BM_SETCHECK, item == 2 ? BST_CHECKED : BST_UNCHECKED, 0);
                byId_[IdRadio0 + item] = radio;
            }
            break;
        default: break;
        }
    }
}

// Returns nullptr for names that have no control.
HWND Win32Form::control(Control name) const {
    auto found = controls_.find(name);
    return found == controls_.end() ? nullptr : found->second;
}

// Acts only on labels registered in createControls. Width is the larger of the designed and
// measured widths: a 36 px label with 50 px of text grows to 50, while 20 px of text keeps 36.
// Height stays as designed.
void Win32Form::fitLabel(HWND label) {
    const auto placed = autoSizeLabels_.find(label);
    if (placed == autoSizeLabels_.end()) return;
    std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(label)) + 1, L'\0');
    text.resize(static_cast<std::size_t>(GetWindowTextW(label, text.data(), static_cast<int>(text.size()))));
    HDC dc = GetDC(label);
    if (!dc) return;
    HGDIOBJ old = SelectObject(dc, reinterpret_cast<HGDIOBJ>(SendMessageW(label, WM_GETFONT, 0, 0)));
    SIZE needed{};
    const bool measured = GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &needed) != FALSE;
    SelectObject(dc, old);
    ReleaseDC(label, dc);
    if (!measured) return;
    const int width = std::max<int>(placed->second.cx, needed.cx);
    // One line: its place's height holds the font's line on Windows (a line
    // a pixel taller under Wine's fonts is not worth moving anything for).
    const int height = placed->second.cy;
    RECT now{};
    GetClientRect(label, &now);
    // Skips SetWindowPos when the size is unchanged, so no redraw is caused.
    if (now.right == width && now.bottom == height) return;
    SetWindowPos(label, nullptr, 0, 0, width, height, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// Merges bursts of notices into one pass. The flag is cleared when DevicePass is handled, so a
// later notice queues the next pass.
void Win32Form::queueDevicePass() {
    if (passQueued_) return;
    passQueued_ = true;
    PostMessageW(window_, DevicePass, 0, 0);
}

// All three radio buttons call the same group handler.
void Win32Form::command(int id) {
    switch (id) {
    case IdButton1: logic_->Button1Click(); break;
    case IdBeginISP: logic_->BeginISPClick(); break;
    case IdbtSaveVID: logic_->btSaveVIDClick(); break;
    case IdInstall: logic_->InstallClick(); break;
    case IdInstallDriver: logic_->InstallDriverClick(); break;
    case IdButton2: logic_->Button2Click(); break;
    case IdEnterISP: logic_->EnterISPClick(); break;
    case IdMassErase: logic_->MassEraseClick(); break;
    case IdDownLoad: logic_->DownLoadClick(); break;
    case IdExitISP: logic_->ExitISPClick(); break;
    case IdExitISP2: logic_->ExitISP2Click(); break;
    case IdCheckBox2: logic_->CheckBox2Click(); break;
    case IdRadio0:
    case IdRadio1:
    case IdRadio2: logic_->rgDevTypeClick(); break;
    default: break;
    }
}

// WM_NCCREATE is the first message carrying the create parameter. Messages before it find no form
// and go to DefWindowProcW.
LRESULT CALLBACK Win32Form::windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
        auto* form = static_cast<Win32Form*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
        form->window_ = window;
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(form));
    }
    auto* form = reinterpret_cast<Win32Form*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (!form) return DefWindowProcW(window, message, wParam, lParam);
    return form->handle(message, wParam, lParam);
}

LRESULT CALLBACK Win32Form::editProc(HWND edit, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR id,
                                     DWORD_PTR data) {
    auto* form = reinterpret_cast<Win32Form*>(data);
    // Return in Edit1 is a key for its handler (the access code), not the
    // form's default button.
    if (message == WM_GETDLGCODE && id == IdEdit1 && lParam &&
        reinterpret_cast<const MSG*>(lParam)->message == WM_KEYDOWN &&
        reinterpret_cast<const MSG*>(lParam)->wParam == VK_RETURN)
        return DefSubclassProc(edit, message, wParam, lParam) | DLGC_WANTMESSAGE;
    // The logic sees the key before the edit inserts it. A u'\0' from Edit2KeyPress swallows the
    // key, and any other result replaces it.
    if (message == WM_CHAR && form->logic_) {
        // The key press before the key takes effect, as the behaviour expects.
        if (id == IdEdit1) {
            form->logic_->Edit1KeyPress(static_cast<char16_t>(wParam));
            // A one-line box has nothing to do with Return but beep.
            if (wParam == L'\r') return 0;
        } else if (id == IdEdit2) {
            const char16_t key = core::WindowLogic::Edit2KeyPress(static_cast<char16_t>(wParam));
            if (key == u'\0') return 0;
            wParam = key;
        }
    }
    return DefSubclassProc(edit, message, wParam, lParam);
}

LRESULT Win32Form::handle(UINT message, WPARAM wParam, LPARAM lParam) {
    // Only notices that notices_ recognises queue a pass. The message still goes on to the default
    // handling.
    if (notices_ && message == WM_DEVICECHANGE) {
        MSG notice{window_, message, wParam, lParam, 0, {}};
        if (notices_->isNoticeMessage(&notice)) queueDevicePass();
    }
    switch (message) {
    case WM_COMMAND:
        // logic_ is null while create is still building the window, so early clicks are dropped.
        if (HIWORD(wParam) == BN_CLICKED && logic_) command(LOWORD(wParam));
        return 0;
    case WM_TIMER:
        if (!logic_) return 0;
        if (wParam == TimerIds[0]) logic_->Timer1Timer();
        if (wParam == TimerIds[1]) logic_->Timer2Timer();
        return 0;
    case DevicePass:
        // Cleared before the pass, so notices arriving during DeviceChange queue another pass.
        passQueued_ = false;
        if (devices_) devices_->DeviceChange();
        return 0;
    case RunOnWindowThread:
        (*reinterpret_cast<const std::function<void()>*>(lParam))();
        return 0;
    case WM_DRAWITEM: {
        auto* item = reinterpret_cast<DRAWITEMSTRUCT*>(lParam);
        if (item->CtlID != IdShape1) break;
        FillRect(item->hDC, &item->rcItem, GetSysColorBrush(COLOR_BTNFACE));
        // The brush is made from lampColour_ for each paint and deleted after it.
        HBRUSH brush = CreateSolidBrush(lampColour_);
        HGDIOBJ oldBrush = SelectObject(item->hDC, brush);
        HGDIOBJ oldPen = SelectObject(item->hDC, GetStockObject(BLACK_PEN));
        // A circle of the shape's smaller side, centred, as a circle shape draws.
        const int w = item->rcItem.right - item->rcItem.left;
        const int h = item->rcItem.bottom - item->rcItem.top;
        // Example: a 49 x 41 item gives side 41, a left offset of 4 and a top offset of 0.
        const int side = w < h ? w : h;
        const int left = item->rcItem.left + (w - side) / 2;
        const int top = item->rcItem.top + (h - side) / 2;
        Ellipse(item->hDC, left, top, left + side, top + side);
        SelectObject(item->hDC, oldPen);
        SelectObject(item->hDC, oldBrush);
        DeleteObject(brush);
        return TRUE;
    }
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLOREDIT: {
        HDC dc = reinterpret_cast<HDC>(wParam);
        HWND child = reinterpret_cast<HWND>(lParam);
        // Edit2 and Edit3 get the light background for both colour messages.
        if (child == byId_[IdEdit2] || child == byId_[IdEdit3]) {
            SetBkColor(dc, GetSysColor(COLOR_3DLIGHT));
            return reinterpret_cast<LRESULT>(lightBrush_);
        }
        // Other edits keep the default colours, and other statics use textColours_ or the window
        // text colour.
        if (message == WM_CTLCOLOREDIT) break;
        auto colour = textColours_.find(child);
        SetTextColor(dc, colour != textColours_.end() ? colour->second : GetSysColor(COLOR_WINDOWTEXT));
        SetBkColor(dc, GetSysColor(COLOR_BTNFACE));
        return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_BTNFACE));
    }
    case WM_ACTIVATE:
        // The focus goes back where it was when a box or dialog closes, so
        // Tab and keys go on from that control.
        if (LOWORD(wParam) == WA_INACTIVE) {
            HWND focus = GetFocus();
            if (focus && IsChild(window_, focus)) lastFocus_ = focus;
        } else if (lastFocus_ && IsWindow(lastFocus_)) {
            // Returning 0 keeps DefWindowProcW from moving the focus after this.
            SetFocus(lastFocus_);
            return 0;
        }
        break;
    case WM_CLOSE:
        // The behaviour asks about a pad being written, stops it and runs FormClose.
        if (!logic_ || logic_->closeRequested()) DestroyWindow(window_);
        return 0;
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    default: break;
    }
    return DefWindowProcW(window_, message, wParam, lParam);
}

// IsDialogMessageW handles Tab, arrow keys and default-button keys, and consumes those messages.
void Win32Form::dispatch(MSG& message) {
    if (IsDialogMessageW(window_, &message)) return;
    TranslateMessage(&message);
    DispatchMessageW(&message);
}

// Stops on WM_QUIT (code taken from its wParam), on a GetMessageW error (exitCode_ left as it
// was), or once a nested pump has set quitSeen_.
int Win32Form::run() {
    MSG message;
    while (!quitSeen_) {
        const BOOL got = GetMessageW(&message, nullptr, 0, 0);
        if (got == 0 || got == -1) {
            if (got == 0) exitCode_ = static_cast<int>(message.wParam);
            break;
        }
        dispatch(message);
    }
    return exitCode_;
}

// The nested pump for the logic's own waits. WM_QUIT is recorded instead of dispatched, so run's
// loop ends afterwards.
void Win32Form::processPendingEvents() {
    MSG message;
    while (!quitSeen_ && PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        if (message.message == WM_QUIT) {
            // The loop below the handler ends the program once it returns.
            quitSeen_ = true;
            exitCode_ = static_cast<int>(message.wParam);
            break;
        }
        dispatch(message);
    }
}

void Win32Form::waitForEvents(int timeoutMs) {
    if (quitSeen_) return;
    // A negative timeout waits forever. Any input or the timeout ends the wait, and the queue is
    // then drained.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs),
                              QS_ALLINPUT);
    processPendingEvents();
}

void Win32Form::start(core::WindowTimer timer) {
    const int index = timer == core::WindowTimer::Timer1 ? 0 : 1;
    // Reusing the timer's ID replaces a running timer with the same interval rather than adding a
    // second one.
    SetTimer(window_, TimerIds[index], index == 0 ? core::Timer1IntervalMs : core::Timer2IntervalMs, nullptr);
    timerActive_[index] = true;
}

void Win32Form::stop(core::WindowTimer timer) {
    const int index = timer == core::WindowTimer::Timer1 ? 0 : 1;
    KillTimer(window_, TimerIds[index]);
    timerActive_[index] = false;
}

// Reports the form's own flag, set by start and cleared by stop.
bool Win32Form::isActive(core::WindowTimer timer) const {
    return timerActive_[timer == core::WindowTimer::Timer1 ? 0 : 1];
}

} // namespace padflash::win32
