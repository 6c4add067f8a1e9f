/*
 * Reads the engineering panel's access code from padflash.ini under %APPDATA%, with "wopsel" as
 * the fallback.
 */
#include "win32_access_code.h"

#include "win32_form.h"

#include <windows.h>

namespace padflash::win32 {

std::string accessCode() {
    std::wstring folder(32768, L'\0');
    // 32768 wide characters is the largest environment value. A result of 0 or at least the buffer
    // size means the variable is missing or did not fit.
    const DWORD length = GetEnvironmentVariableW(L"APPDATA", folder.data(), static_cast<DWORD>(folder.size()));
    if (length == 0 || length >= folder.size()) return "wopsel";
    folder.resize(length);
    const std::wstring file = folder + L"\\padflash\\padflash.ini";
    wchar_t code[1024] = {};
    // Gives "wopsel" when the file or the entry is absent. The result is converted to UTF-8.
    GetPrivateProfileStringW(L"EngineeringPanel", L"AccessCode", L"wopsel", code, 1024, file.c_str());
    return narrow(code);
}

} // namespace padflash::win32
