// padflash.exe: the flasher's window on Windows.

#include "win32_form.h"

#include <objbase.h>
#include <windows.h>

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int showCommand) {
    // The system's file dialogs use the shell's objects, which need COM on
    // the thread that shows them.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    padflash::win32::Win32Form form(instance);
    int status = 1;
    if (form.create(showCommand))
        status = form.run();
    else
        MessageBoxW(nullptr, L"The window cannot be created.", padflash::win32::AppTitle, MB_OK | MB_ICONERROR);
    if (SUCCEEDED(com)) CoUninitialize();
    return status;
}
