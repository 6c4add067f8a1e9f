// padflash.exe: the flasher's window on Windows.

#include "win32_form.h"

#include <windows.h>

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int showCommand) {
    padflash::win32::Win32Form form(instance);
    if (!form.create(showCommand)) {
        MessageBoxW(nullptr, L"The window cannot be created.", padflash::win32::AppTitle, MB_OK | MB_ICONERROR);
        return 1;
    }
    return form.run();
}
