/*
 * Provides the ISP library to the shared code: unpacking it from the program's resources into a
 * file and loading it from that file. writeEmbedded copies the resource bytes into a ".part" file,
 * flushes it and renames it over the target. Each failure returns a message built from the
 * matching system error text, and success returns nullopt. load maps the file and wraps the handle
 * in Win32IspModule, which looks up exports by name.
 */
#include "win32_library_files.h"

#include "isp_library.h"
#include "win32_form.h"

#include <windows.h>

namespace padflash::win32 {
namespace {

// Turns a Win32 error code into readable text, or into a fallback that carries the code when the
// system has no message for it.
std::string systemText(DWORD error) {
    wchar_t* buffer = nullptr;
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, error, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring text = length ? std::wstring(buffer, length) : L"System Error.  Code: " + std::to_wstring(error);
    if (buffer) LocalFree(buffer);
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) text.pop_back();
    return narrow(text);
}

// A loaded module stays mapped for the process: a worker may still be in it.
class Win32IspModule final : public core::IspModule {
public:
    Win32IspModule(HMODULE module, std::string path) : module_(module), path_(std::move(path)) {}
    Symbol resolve(const char* name) override {
        // GetProcAddress returns null for a name that is not exported, so resolve does too; the
        // cast goes through void* to turn the FARPROC into Symbol.
        return reinterpret_cast<Symbol>(reinterpret_cast<void*>(GetProcAddress(module_, name)));
    }
    std::string fileName() const override { return path_; }

private:
    HMODULE module_;
    std::string path_;
};

} // namespace

std::string Win32LibraryFiles::fileName() const { return "71K4600S.dll"; }

// Any existing path counts, a directory included, because only whether the attributes can be read
// is tested.
bool Win32LibraryFiles::exists(const std::string& path) const {
    return GetFileAttributesW(widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::optional<std::string> Win32LibraryFiles::writeEmbedded(const std::string& path) {
    HRSRC found = FindResourceW(nullptr, L"My", L"DLLFILE");
    HGLOBAL loaded = found ? LoadResource(nullptr, found) : nullptr;
    const void* bytes = loaded ? LockResource(loaded) : nullptr;
    // A resource that is found but empty is treated like a missing one.
    const DWORD size = found ? SizeofResource(nullptr, found) : 0;
    if (!bytes || size == 0) return std::string("Resource My not found");

    // Written beside and moved into place, so a failed write never leaves a
    // partial library that a later start would take as present.
    const std::wstring target = widen(path);
    const std::wstring partial = target + L".part";
    HANDLE file = CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                              nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        return "Cannot create file \"" + path + "\". " + systemText(error);
    }
    DWORD written = 0;
    // The written == size test catches a short write, and the flush puts the bytes on disk before
    // the rename exposes them.
    const bool ok = WriteFile(file, bytes, size, &written, nullptr) && written == size && FlushFileBuffers(file);
    // Read before CloseHandle, which may overwrite the last error.
    const DWORD writeError = GetLastError();
    CloseHandle(file);
    if (!ok) {
        DeleteFileW(partial.c_str());
        return "Write error: " + systemText(writeError);
    }
    // REPLACE_EXISTING lets a stale library be overwritten; WRITE_THROUGH returns only once the
    // move itself is flushed.
    if (!MoveFileExW(partial.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const DWORD error = GetLastError();
        DeleteFileW(partial.c_str());
        return "Cannot create file \"" + path + "\". " + systemText(error);
    }
    return std::nullopt;
}

std::unique_ptr<core::IspModule> Win32LibraryFiles::load(const std::string& path) {
    // By its full path only: the program's folder, never the search path.
    HMODULE module = LoadLibraryExW(widen(path).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    // A failed load gives null with no reason; the caller sees only that no module came back.
    if (!module) return nullptr;
    return std::make_unique<Win32IspModule>(module, path);
}

} // namespace padflash::win32
