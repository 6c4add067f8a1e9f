// form_probe dump: one line per visible top-level window and per child of
// one, tab-separated, UTF-8:
//   T <handle> <class> <text> <left> <top> <right> <bottom>
//   C <parent> <id> <class> <text> <visible> <enabled> <x> <y> <width> <height> <screen x> <screen y> <state>
//   S <parent> <panel> <text>   a status bar's panels, after its C line
// x, y are in the parent's client area; the screen place is the control's
// centre; state is a progress bar's position, a button's check mark or an
// edit box's password character (0: none).
// form_probe shot FILE.bmp: the whole screen as a bitmap file.
// form_probe answers CAPTION: exit code 0 when the visible top-level window
// with that caption handles a message within half a second, 1 when it does
// not (its thread is busy), 2 when there is no such window. Reads no text,
// so it never waits on a busy window for long.
// form_probe settext CAPTION ID TEXT, form_probe clicked CAPTION ID: for
// controls that the form keeps hidden (a user cannot reach them), the text
// set as a program would set it, and the notice that the button with that id
// was clicked, as the button itself sends it to the form.

#include <windows.h>

#include <commctrl.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

void out(const std::wstring& text) {
    const int length =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string bytes(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), bytes.data(), length, nullptr,
                        nullptr);
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

// Tabs and line breaks inside a text would break the line format.
std::wstring clean(std::wstring text) {
    for (wchar_t& c : text)
        if (c == L'\t') c = L' ';
    std::wstring result;
    for (wchar_t c : text) {
        if (c == L'\r') continue;
        if (c == L'\n') {
            result += L"\\n";
            continue;
        }
        result += c;
    }
    return result;
}

std::wstring textOf(HWND window) {
    wchar_t buffer[4096] = {};
    SendMessageTimeoutW(window, WM_GETTEXT, 4096, reinterpret_cast<LPARAM>(buffer), SMTO_ABORTIFHUNG, 2000, nullptr);
    return clean(buffer);
}

std::wstring classOf(HWND window) {
    wchar_t buffer[256] = {};
    GetClassNameW(window, buffer, 256);
    return buffer;
}

long stateOf(HWND window, const std::wstring& className) {
    DWORD_PTR result = 0;
    UINT message = 0;
    if (_wcsicmp(className.c_str(), PROGRESS_CLASSW) == 0) message = PBM_GETPOS;
    else if (_wcsicmp(className.c_str(), L"Button") == 0) message = BM_GETCHECK;
    else if (_wcsicmp(className.c_str(), L"Edit") == 0) message = EM_GETPASSWORDCHAR;
    if (message) SendMessageTimeoutW(window, message, 0, 0, SMTO_ABORTIFHUNG, 2000, &result);
    return static_cast<long>(result);
}

// The texts of a status bar's panels. WM_GETTEXT gives the first only, and
// the system copies no other message's text between processes: the text is
// fetched into memory of the bar's own process and read from there.
void statusPanels(HWND bar, HWND parent) {
    DWORD_PTR parts = 0;
    SendMessageTimeoutW(bar, SB_GETPARTS, 0, 0, SMTO_ABORTIFHUNG, 2000, &parts);
    DWORD processId = 0;
    GetWindowThreadProcessId(bar, &processId);
    const HANDLE process = OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE, processId);
    if (!process) return;
    constexpr SIZE_T Chars = 1024;
    void* remote = VirtualAllocEx(process, nullptr, Chars * sizeof(wchar_t), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    for (DWORD_PTR panel = 0; remote && panel < parts && panel < 16; ++panel) {
        DWORD_PTR length = 0;
        SendMessageTimeoutW(bar, SB_GETTEXTLENGTHW, panel, 0, SMTO_ABORTIFHUNG, 2000, &length);
        wchar_t buffer[Chars] = {};
        if (LOWORD(length) < Chars && SendMessageTimeoutW(bar, SB_GETTEXTW, panel, reinterpret_cast<LPARAM>(remote),
                                                          SMTO_ABORTIFHUNG, 2000, nullptr))
            ReadProcessMemory(process, remote, buffer, (LOWORD(length) + 1) * sizeof(wchar_t), nullptr);
        buffer[Chars - 1] = L'\0';
        wchar_t line[64];
        swprintf(line, 64, L"S\t%llu\t%u\t", static_cast<unsigned long long>(reinterpret_cast<UINT_PTR>(parent)),
                 static_cast<unsigned>(panel));
        out(line + clean(buffer) + L"\n");
    }
    if (remote) VirtualFreeEx(process, remote, 0, MEM_RELEASE);
    CloseHandle(process);
}

BOOL CALLBACK child(HWND window, LPARAM parentParam) {
    const HWND parent = reinterpret_cast<HWND>(parentParam);
    if (GetParent(window) != parent) return TRUE; // grandchildren come with their own parent
    RECT rect;
    GetWindowRect(window, &rect);
    POINT origin{rect.left, rect.top};
    ScreenToClient(parent, &origin);
    const std::wstring className = classOf(window);
    wchar_t line[512];
    swprintf(line, 512, L"C\t%llu\t%d\t%ls\t", static_cast<unsigned long long>(reinterpret_cast<UINT_PTR>(parent)),
             GetDlgCtrlID(window), className.c_str());
    std::wstring text = line + textOf(window);
    swprintf(line, 512, L"\t%d\t%d\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\n", IsWindowVisible(window) ? 1 : 0,
             IsWindowEnabled(window) ? 1 : 0, origin.x, origin.y, rect.right - rect.left, rect.bottom - rect.top,
             (rect.left + rect.right) / 2, (rect.top + rect.bottom) / 2, stateOf(window, className));
    out(text + line);
    if (_wcsicmp(className.c_str(), STATUSCLASSNAMEW) == 0) statusPanels(window, parent);
    return TRUE;
}

BOOL CALLBACK topLevel(HWND window, LPARAM) {
    if (!IsWindowVisible(window)) return TRUE;
    RECT rect;
    GetWindowRect(window, &rect);
    wchar_t line[512];
    swprintf(line, 512, L"T\t%llu\t%ls\t", static_cast<unsigned long long>(reinterpret_cast<UINT_PTR>(window)),
             classOf(window).c_str());
    std::wstring text = line + textOf(window);
    swprintf(line, 512, L"\t%ld\t%ld\t%ld\t%ld\n", rect.left, rect.top, rect.right, rect.bottom);
    out(text + line);
    EnumChildWindows(window, child, reinterpret_cast<LPARAM>(window));
    return TRUE;
}

int shot(const wchar_t* path) {
    const int width = GetSystemMetrics(SM_CXSCREEN);
    const int height = GetSystemMetrics(SM_CYSCREEN);
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(info.bmiHeader);
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 24;
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ old = SelectObject(memory, bitmap);
    BitBlt(memory, 0, 0, width, height, screen, 0, 0, SRCCOPY);
    GdiFlush();
    const DWORD stride = ((static_cast<DWORD>(width) * 3 + 3) / 4) * 4;
    const DWORD size = stride * static_cast<DWORD>(height);
    BITMAPFILEHEADER header{};
    header.bfType = 0x4D42;
    header.bfOffBits = sizeof(header) + sizeof(info.bmiHeader);
    header.bfSize = header.bfOffBits + size;
    HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    int status = 1;
    if (file != INVALID_HANDLE_VALUE) {
        DWORD written = 0;
        if (WriteFile(file, &header, sizeof(header), &written, nullptr) &&
            WriteFile(file, &info.bmiHeader, sizeof(info.bmiHeader), &written, nullptr) &&
            WriteFile(file, bits, size, &written, nullptr))
            status = 0;
        CloseHandle(file);
    }
    SelectObject(memory, old);
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    return status;
}

struct Answering {
    const wchar_t* caption;
    int status = 2;
};

BOOL CALLBACK answering(HWND window, LPARAM param) {
    auto* query = reinterpret_cast<Answering*>(param);
    // The caption is the window's own, read without a message to it.
    wchar_t caption[512] = {};
    InternalGetWindowText(window, caption, 512);
    if (!IsWindowVisible(window) || std::wcscmp(caption, query->caption) != 0) return TRUE;
    DWORD_PTR result = 0;
    query->status = SendMessageTimeoutW(window, WM_NULL, 0, 0, SMTO_NORMAL, 500, &result) ? 0 : 1;
    return FALSE;
}

HWND visibleTopLevel(const wchar_t* caption) {
    struct Query {
        const wchar_t* caption;
        HWND found = nullptr;
    } query{caption};
    EnumWindows(
        [](HWND window, LPARAM param) -> BOOL {
            auto* q = reinterpret_cast<Query*>(param);
            wchar_t text[512] = {};
            InternalGetWindowText(window, text, 512);
            if (!IsWindowVisible(window) || std::wcscmp(text, q->caption) != 0) return TRUE;
            q->found = window;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&query));
    return query.found;
}

int toControl(int argc, wchar_t** argv) {
    const HWND form = visibleTopLevel(argv[2]);
    const int id = _wtoi(argv[3]);
    const HWND control = form ? GetDlgItem(form, id) : nullptr;
    if (!control) {
        std::fputs("no such window or control\n", stderr);
        return 2;
    }
    if (std::wstring(argv[1]) == L"settext" && argc == 5) {
        DWORD_PTR result = 0;
        const bool set = SendMessageTimeoutW(control, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(argv[4]), SMTO_NORMAL,
                                             5000, &result) != 0;
        return set && result ? 0 : 1;
    }
    return PostMessageW(form, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(control)) ? 0 : 1;
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc == 2 && std::wstring(argv[1]) == L"dump") {
        EnumWindows(topLevel, 0);
        return 0;
    }
    if (argc == 3 && std::wstring(argv[1]) == L"shot") return shot(argv[2]);
    if ((argc == 5 && std::wstring(argv[1]) == L"settext") || (argc == 4 && std::wstring(argv[1]) == L"clicked"))
        return toControl(argc, argv);
    if (argc == 3 && std::wstring(argv[1]) == L"answers") {
        Answering query{argv[2]};
        EnumWindows(answering, reinterpret_cast<LPARAM>(&query));
        return query.status;
    }
    std::fputs("usage: form_probe dump | form_probe shot FILE.bmp | form_probe answers CAPTION\n"
               "       form_probe settext CAPTION ID TEXT | form_probe clicked CAPTION ID\n",
               stderr);
    return 2;
}
