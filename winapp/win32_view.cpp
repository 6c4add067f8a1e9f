// The view of the shared behaviour on the Win32 form: texts, states and
// colours of its controls, the progress, the status panels, message boxes
// and the file dialogs.

#include "win32_form.h"

#include <commctrl.h>
#include <commdlg.h>

namespace padflash::win32 {
namespace {

using core::Control;

std::wstring windowText(HWND handle) {
    // A missing control reads as empty text.
    if (!handle) return {};
    // One extra slot for the terminator; the string is then cut to the count actually copied,
    // which may be shorter, or zero on failure.
    std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(handle)) + 1, L'\0');
    const int length = GetWindowTextW(handle, text.data(), static_cast<int>(text.size()));
    text.resize(static_cast<std::size_t>(length > 0 ? length : 0));
    return text;
}

// A multi-line box breaks its lines with CR LF; the behaviour with LF.
std::wstring toBoxLines(const std::wstring& text) {
    std::wstring lines;
    for (wchar_t c : text) {
        // Example: "a\nb" becomes "a\r\nb".
        if (c == L'\n') lines += L'\r';
        lines += c;
    }
    return lines;
}

std::wstring fromBoxLines(const std::wstring& text) {
    std::wstring lines;
    // Dropping every CR turns "a\r\nb" back into "a\nb".
    for (wchar_t c : text)
        if (c != L'\r') lines += c;
    return lines;
}

COLORREF colourOf(core::Colour colour) {
    switch (colour) {
    case core::Colour::Black: return RGB(0, 0, 0);
    case core::Colour::Blue: return RGB(0, 0, 255);
    case core::Colour::Green: return RGB(0, 128, 0);
    case core::Colour::Red: return RGB(255, 0, 0);
    // Read from the system at call time, so it follows the current theme.
    case core::Colour::WindowText: return GetSysColor(COLOR_WINDOWTEXT);
    }
    return RGB(0, 0, 0);
}

UINT iconOf(core::MessageKind kind) {
    switch (kind) {
    // Information shows no icon; the other kinds each get their own.
    case core::MessageKind::Information: return 0;
    case core::MessageKind::Success: return MB_ICONINFORMATION;
    case core::MessageKind::Failure: return MB_ICONWARNING;
    case core::MessageKind::Error: return MB_ICONERROR;
    }
    return 0;
}

// A file dialog over the form; the chosen path as UTF-8, empty on cancel.
std::string fileDialog(HWND owner, const wchar_t* filter, bool save) {
    // Room for 32768 wide characters, the longest path Windows allows, and nMaxFile tells the
    // dialog that size.
    std::wstring path(32768, L'\0');
    OPENFILENAMEW dialog{};
    dialog.lStructSize = sizeof(dialog);
    dialog.hwndOwner = owner;
    dialog.lpstrFilter = filter;
    dialog.nFilterIndex = 1;
    dialog.lpstrFile = path.data();
    dialog.nMaxFile = static_cast<DWORD>(path.size());
    dialog.Flags = OFN_EXPLORER | OFN_HIDEREADONLY | OFN_NOCHANGEDIR |
                   (save ? OFN_OVERWRITEPROMPT | OFN_PATHMUSTEXIST : OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST);
    const BOOL chosen = save ? GetSaveFileNameW(&dialog) : GetOpenFileNameW(&dialog);
    // The focus goes back to the control that had it, so Tab goes on from there.
    if (!chosen) return {};
    // The dialog fills a NUL-terminated path, so the string is cut at the first NUL.
    path.resize(wcslen(path.c_str()));
    return narrow(path);
}

} // namespace

void Win32Form::setText(Control name, const std::string& text) {
    HWND handle = control(name);
    if (!handle) return;
    // Only Memo1 is multi-line, so only its text gets CR LF breaks; text() undoes this for the
    // same control.
    const std::wstring wide = name == Control::Memo1 ? toBoxLines(widen(text)) : widen(text);
    SetWindowTextW(handle, wide.c_str());
    fitLabel(handle);
    // A label's old text goes with its background.
    InvalidateRect(handle, nullptr, TRUE);
}

std::string Win32Form::text(Control name) const {
    const std::wstring wide = windowText(control(name));
    return narrow(name == Control::Memo1 ? fromBoxLines(wide) : wide);
}

void Win32Form::setEnabled(Control name, bool enabled) {
    if (HWND handle = control(name)) EnableWindow(handle, enabled);
    // rgDevType is a group whose three radio buttons, ids 141 to 143, are not in the control map,
    // so they are switched along with it.
    if (name == Control::rgDevType)
        for (int id : {141, 142, 143}) EnableWindow(GetDlgItem(window_, id), enabled);
}

void Win32Form::setVisible(Control name, bool visible) {
    if (HWND handle = control(name)) ShowWindow(handle, visible ? SW_SHOW : SW_HIDE);
    if (name == Control::rgDevType)
        for (int id : {141, 142, 143}) ShowWindow(GetDlgItem(window_, id), visible ? SW_SHOW : SW_HIDE);
}

void Win32Form::setColour(Control name, core::Colour colour) {
    HWND handle = control(name);
    if (!handle) return;
    // Shape1 has a single lamp colour, while every other control keeps its own text colour by
    // handle; the repaint request makes the new colour show.
    if (name == Control::Shape1)
        lampColour_ = colourOf(colour);
    else
        textColours_[handle] = colourOf(colour);
    InvalidateRect(handle, nullptr, TRUE);
}

void Win32Form::setMasked(Control name, bool masked) {
    HWND handle = control(name);
    if (!handle) return;
    // A password character of '*' hides the text and 0 shows it plainly; masked() reads this
    // setting back.
    SendMessageW(handle, EM_SETPASSWORDCHAR, masked ? L'*' : 0, 0);
    InvalidateRect(handle, nullptr, TRUE);
}

bool Win32Form::masked(Control name) const {
    HWND handle = control(name);
    return handle && SendMessageW(handle, EM_GETPASSWORDCHAR, 0, 0) != 0;
}

int Win32Form::itemIndex(Control name) const {
    if (name == Control::rgDevType) {
        // The result is the position of the first checked button, so 142 checked gives 1.
        for (int item = 0; item < 3; ++item)
            if (IsDlgButtonChecked(window_, 141 + item) == BST_CHECKED) return item;
        return -1;
    }
    HWND handle = control(name);
    // Any other control reads as a check box: 1 when checked, 0 when unchecked or missing.
    return handle && SendMessageW(handle, BM_GETCHECK, 0, 0) == BST_CHECKED ? 1 : 0;
}

// The bar keeps the value within its range, so progress() returns the position as the bar holds
// it.
void Win32Form::setProgress(int value) { SendMessageW(progressBar_, PBM_SETPOS, static_cast<WPARAM>(value), 0); }

int Win32Form::progress() const { return static_cast<int>(SendMessageW(progressBar_, PBM_GETPOS, 0, 0)); }

void Win32Form::setHint(int panel, const std::string& text) {
    const std::wstring wide = widen(text);
    SendMessageW(statusBar_, SB_SETTEXTW, static_cast<WPARAM>(panel), reinterpret_cast<LPARAM>(wide.c_str()));
}

void Win32Form::showMessage(const std::string& text, core::MessageKind kind) {
    const std::wstring wide = widen(text);
    MessageBoxW(window_, wide.c_str(), AppTitle, MB_OK | iconOf(kind));
}

bool Win32Form::askYesNo(const std::string& question) {
    const std::wstring wide = widen(question);
    // No is the default button, so Enter declines; only Yes returns true.
    return MessageBoxW(window_, wide.c_str(), AppTitle, MB_YESNO | MB_DEFBUTTON2 | MB_ICONQUESTION) == IDYES;
}

std::string Win32Form::openFirmwareFile() {
    // Each filter is a description followed by a pattern, separated by NULs, and the literal's own
    // terminator ends the list; the open dialog accepts only an existing file.
    return fileDialog(window_, L"bin file\0*.bin\0All file\0*.*\0", false);
}

// The save dialog asks before it overwrites a file that already exists.
std::string Win32Form::saveDumpFile() { return fileDialog(window_, L"bin File\0*.bin\0All file\0*.*\0", true); }

} // namespace padflash::win32
