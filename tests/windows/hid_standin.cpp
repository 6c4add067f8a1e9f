// Test-only hid.dll for the Windows tests that run under Wine against padsim's
// virtual pad; it is never packed. Placed beside the program under test and
// chosen with WINEDLLOVERRIDES="hid=n,b", it passes every call on to Wine's
// own hid.dll in the system folder and changes one thing only: when Wine
// refuses HidD_GetIndexedString (Wine 8's HID class driver has no such
// request, error 50), it answers from the string descriptors that the pad
// really holds. padsim writes them into the emulated sysfs as the test-only
// attribute "padsim_strings" of each USB device (one "INDEX TEXT" line per
// string); this reads them through Wine's drive Z: under the folder that
// UMOCKDEV_DIR names, for the one USB device whose idVendor and idProduct
// are those of the HID device. A string the pad does not have, or a device
// that is not exactly one of padsim's, keeps Wine's refusal.

#include <windows.h>

extern "C" {
#include <hidsdi.h>
}

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

namespace {

HMODULE wineHid() {
    static HMODULE module = [] {
        wchar_t path[MAX_PATH] = {};
        const UINT n = GetSystemDirectoryW(path, MAX_PATH);
        if (n == 0 || n + 9 > MAX_PATH) return HMODULE{};
        std::wcscat(path, L"\\hid.dll");
        return LoadLibraryW(path);
    }();
    return module;
}

template <typename Fn>
Fn wine(const char* name) {
    const HMODULE module = wineHid();
    if (!module) return nullptr;
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

std::optional<std::string> readSmallFile(const std::string& path) {
    const HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::nullopt;
    char buffer[4096];
    DWORD got = 0;
    const bool ok = ReadFile(file, buffer, sizeof buffer, &got, nullptr) != FALSE;
    CloseHandle(file);
    if (!ok) return std::nullopt;
    return std::string(buffer, got);
}

unsigned hexValue(const std::optional<std::string>& text) {
    return text ? static_cast<unsigned>(std::strtoul(text->c_str(), nullptr, 16)) : 0x10000u;
}

// The text of string `index` of the one padsim USB device with these IDs.
std::optional<std::string> padString(unsigned vendor, unsigned product, unsigned long index) {
    char root[MAX_PATH] = {};
    const DWORD n = GetEnvironmentVariableA("UMOCKDEV_DIR", root, sizeof root);
    if (n == 0 || n >= sizeof root) return std::nullopt;
    std::string folder = std::string("Z:") + root + "\\sys\\bus\\usb\\devices\\";
    for (auto& c : folder)
        if (c == '/') c = '\\';
    WIN32_FIND_DATAA entry{};
    const HANDLE search = FindFirstFileA((folder + "*").c_str(), &entry);
    if (search == INVALID_HANDLE_VALUE) return std::nullopt;
    std::optional<std::string> record;
    int matches = 0;
    do {
        const std::string device = folder + entry.cFileName + "\\";
        if (entry.cFileName[0] == '.') continue;
        if (hexValue(readSmallFile(device + "idVendor")) != vendor ||
            hexValue(readSmallFile(device + "idProduct")) != product)
            continue;
        ++matches;
        record = readSmallFile(device + "padsim_strings");
    } while (FindNextFileA(search, &entry));
    FindClose(search);
    if (matches != 1 || !record) return std::nullopt;
    std::size_t at = 0;
    while (at < record->size()) {
        std::size_t end = record->find('\n', at);
        if (end == std::string::npos) end = record->size();
        const std::string line = record->substr(at, end - at);
        at = end + 1;
        const std::size_t space = line.find(' ');
        if (space == std::string::npos) continue;
        if (std::strtoul(line.substr(0, space).c_str(), nullptr, 10) == index) return line.substr(space + 1);
    }
    return std::nullopt;
}

} // namespace

extern "C" {

__declspec(dllexport) void __stdcall HidD_GetHidGuid(LPGUID guid) {
    if (auto fn = wine<void(__stdcall*)(LPGUID)>("HidD_GetHidGuid")) fn(guid);
}

__declspec(dllexport) BOOLEAN __stdcall HidD_GetAttributes(HANDLE device, PHIDD_ATTRIBUTES attributes) {
    auto fn = wine<BOOLEAN(__stdcall*)(HANDLE, PHIDD_ATTRIBUTES)>("HidD_GetAttributes");
    return fn ? fn(device, attributes) : FALSE;
}

__declspec(dllexport) BOOLEAN __stdcall HidD_GetPreparsedData(HANDLE device, PHIDP_PREPARSED_DATA* data) {
    auto fn = wine<BOOLEAN(__stdcall*)(HANDLE, PHIDP_PREPARSED_DATA*)>("HidD_GetPreparsedData");
    return fn ? fn(device, data) : FALSE;
}

__declspec(dllexport) BOOLEAN __stdcall HidD_FreePreparsedData(PHIDP_PREPARSED_DATA data) {
    auto fn = wine<BOOLEAN(__stdcall*)(PHIDP_PREPARSED_DATA)>("HidD_FreePreparsedData");
    return fn ? fn(data) : FALSE;
}

__declspec(dllexport) NTSTATUS __stdcall HidP_GetCaps(PHIDP_PREPARSED_DATA data, PHIDP_CAPS caps) {
    auto fn = wine<NTSTATUS(__stdcall*)(PHIDP_PREPARSED_DATA, PHIDP_CAPS)>("HidP_GetCaps");
    return fn ? fn(data, caps) : HIDP_STATUS_INVALID_PREPARSED_DATA;
}

__declspec(dllexport) BOOLEAN __stdcall HidD_SetFeature(HANDLE device, PVOID report, ULONG length) {
    auto fn = wine<BOOLEAN(__stdcall*)(HANDLE, PVOID, ULONG)>("HidD_SetFeature");
    return fn ? fn(device, report, length) : FALSE;
}

__declspec(dllexport) BOOLEAN __stdcall HidD_GetFeature(HANDLE device, PVOID report, ULONG length) {
    auto fn = wine<BOOLEAN(__stdcall*)(HANDLE, PVOID, ULONG)>("HidD_GetFeature");
    return fn ? fn(device, report, length) : FALSE;
}

__declspec(dllexport) BOOLEAN __stdcall HidD_GetIndexedString(HANDLE device, ULONG index, PVOID buffer,
                                                              ULONG length) {
    auto fn = wine<BOOLEAN(__stdcall*)(HANDLE, ULONG, PVOID, ULONG)>("HidD_GetIndexedString");
    if (fn && fn(device, index, buffer, length)) return TRUE;
    const DWORD refusal = fn ? GetLastError() : ERROR_PROC_NOT_FOUND;
    if (refusal != ERROR_NOT_SUPPORTED) return FALSE;
    HIDD_ATTRIBUTES attributes{};
    attributes.Size = sizeof attributes;
    std::optional<std::string> text;
    if (HidD_GetAttributes(device, &attributes)) text = padString(attributes.VendorID, attributes.ProductID, index);
    if (!text) {
        SetLastError(refusal);
        return FALSE;
    }
    // As the driver does: the UTF-16 text, cut to the buffer, terminated
    // only where there is room.
    auto* out = static_cast<wchar_t*>(buffer);
    const std::size_t room = length / sizeof(wchar_t);
    std::size_t i = 0;
    for (; i < text->size() && i < room; ++i) out[i] = static_cast<unsigned char>((*text)[i]);
    if (i < room) out[i] = L'\0';
    return TRUE;
}

} // extern "C"
