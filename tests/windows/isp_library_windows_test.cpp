// 71K4600S.dll seen by a Windows program the way the flasher sees it: loaded
// by its bare name, every export looked up by name, messages taken through the
// registered handler. It runs where no pad is attached (under Wine in CI), so
// it checks what each export answers without a device, and which temporary
// image file download and verify look for. One line per check, a closing
// "N passed, M failed" line, and a non-zero exit code when anything differs.

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "checks.h"
#include "isp_exports.h"

namespace {

constexpr const char* LibraryName = "71K4600S.dll";
constexpr const char* ImageName = "~Ace.tmp";
constexpr DWORD ReconnectPauses = 31;
// GetTickCount64 may lag a few milliseconds at either end of the measurement.
constexpr ULONGLONG TickSlackMs = 50;

std::vector<std::string> shownMessages;

void recordMessage(const char* text) { shownMessages.emplace_back(text ? text : "(null)"); }

struct Exports {
    IspCommandFn USBReconnect = nullptr;
    IspCommandFn USBMassErase165 = nullptr;
    IspCommandFn USBDownload165 = nullptr;
    IspCommandFn USBVerify165 = nullptr;
    IspCommandFn USBExitIsp = nullptr;
    IspReadFlashFn ReadFlash = nullptr;
    IspCommandFn Test = nullptr;
    IspSetMessageHandlerFn SetMessageHandler = nullptr;
};

using windows_test::Checks;

// What one export call returned and which messages it showed meanwhile.
struct Outcome {
    std::int32_t result = -1;
    std::vector<std::string> messages;
};

template <typename Call>
Outcome call(Call&& work) {
    shownMessages.clear();
    Outcome outcome;
    outcome.result = work();
    outcome.messages = shownMessages;
    return outcome;
}

std::string quoted(const std::vector<std::string>& texts) {
    std::string out = "[";
    for (const auto& text : texts) out += (out.size() > 1 ? ", \"" : "\"") + text + "\"";
    return out + "]";
}

void expect(Checks& checks, const std::string& what, const Outcome& got, std::int32_t result,
            const std::vector<std::string>& messages) {
    const bool ok = got.result == result && got.messages == messages;
    std::string line = what + ": " + std::to_string(got.result) + " " + quoted(got.messages);
    if (!ok) line += ", expected " + std::to_string(result) + " " + quoted(messages);
    checks.check(ok, line);
}

template <typename Fn>
bool resolve(HMODULE library, const char* name, Fn& fn) {
    const FARPROC proc = GetProcAddress(library, name);
    if (!proc) {
        std::printf("FAIL %s does not export %s (error %lu)\n", LibraryName, name, GetLastError());
        return false;
    }
    // Through void(*)(), the one function pointer type any other converts from without a warning.
    fn = reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(proc));
    return true;
}

std::string folderOfThisProgram() {
    char path[MAX_PATH] = {};
    const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    std::string folder(path, n);
    return folder.substr(0, folder.find_last_of('\\'));
}

bool writeFile(const std::string& path, const std::vector<unsigned char>& bytes) {
    const HANDLE file =
        CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    const bool ok =
        WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) && written == bytes.size();
    return CloseHandle(file) && ok;
}

// -1 when there is no such file.
long long fileSize(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data) ||
        (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return -1;
    return static_cast<long long>(data.nFileSizeHigh) << 32 | data.nFileSizeLow;
}

std::string systemTempFolder() {
    char path[MAX_PATH + 1] = {};
    const DWORD n = GetTempPathA(sizeof path, path);
    std::string folder(path, n <= MAX_PATH ? n : 0);
    if (!folder.empty() && folder.back() == '\\') folder.pop_back();
    return folder;
}

// The folders this run works in, made fresh under the program's own folder
// and removed at the end.
class Scratch {
public:
    Scratch() : root_(folderOfThisProgram() + "\\isp-library-test-" + std::to_string(GetCurrentProcessId())) {
        made_ = CreateDirectoryA(root_.c_str(), nullptr) != 0;
    }
    ~Scratch() {
        for (auto it = files_.rbegin(); it != files_.rend(); ++it) DeleteFileA(it->c_str());
        for (auto it = folders_.rbegin(); it != folders_.rend(); ++it) RemoveDirectoryA(it->c_str());
        RemoveDirectoryA(root_.c_str());
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    bool made() const { return made_; }
    std::string folder(const std::string& name) {
        const std::string path = root_ + "\\" + name;
        if (CreateDirectoryA(path.c_str(), nullptr)) folders_.push_back(path);
        return path;
    }
    // A path for a file the run (or the library) creates.
    std::string file(const std::string& folder, const std::string& name) {
        files_.push_back(folder + "\\" + name);
        return files_.back();
    }
    std::string root() const { return root_; }

private:
    std::string root_;
    bool made_ = false;
    std::vector<std::string> folders_;
    std::vector<std::string> files_;
};

} // namespace

int main() {
    const HMODULE library = LoadLibraryA(LibraryName);
    if (!library) {
        std::printf("FAIL cannot load %s (error %lu)\n", LibraryName, GetLastError());
        return 1;
    }
    Exports x;
    const bool resolved = resolve(library, isp_export::USBReconnect, x.USBReconnect) &
                          resolve(library, isp_export::USBMassErase165, x.USBMassErase165) &
                          resolve(library, isp_export::USBDownload165, x.USBDownload165) &
                          resolve(library, isp_export::USBVerify165, x.USBVerify165) &
                          resolve(library, isp_export::USBExitIsp, x.USBExitIsp) &
                          resolve(library, isp_export::ReadFlash, x.ReadFlash) &
                          resolve(library, isp_export::Test, x.Test) &
                          resolve(library, isp_export::SetMessageHandler, x.SetMessageHandler);
    if (!resolved) return 1;
    x.SetMessageHandler(recordMessage);

    Scratch scratch;
    if (!scratch.made()) {
        std::printf("FAIL cannot create %s (error %lu)\n", scratch.root().c_str(), GetLastError());
        return 1;
    }
    Checks checks;
    const std::vector<unsigned char> image(1000, 0x5A);
    const std::string verifyFail = "Verify Function Fail !!!";
    const std::string openError = "Open file error !!";

    expect(checks, "Test", call(x.Test), 1, {"ReadProtect Function OK !!!"});

    const std::string dump = scratch.file(scratch.root(), "flash.bin");
    expect(checks, "ReadFlash without a device", call([&] { return x.ReadFlash(dump.c_str()); }), 1,
           {"Read Function Fail !!!"});
    checks.check(fileSize(dump) == 0,
                 "ReadFlash without a device leaves an empty file, size " + std::to_string(fileSize(dump)));
    const std::string nowhere = scratch.root() + "\\no-such-folder\\flash.bin";
    expect(checks, "ReadFlash into a missing folder", call([&] { return x.ReadFlash(nowhere.c_str()); }), 1,
           {openError});
    checks.check(fileSize(nowhere) == -1, "ReadFlash into a missing folder creates nothing");

    // Temp names a folder without an image.
    const std::string tempFolder = scratch.folder("temp");
    SetEnvironmentVariableA("Temp", tempFolder.c_str());
    expect(checks, "USBMassErase165 without a device", call(x.USBMassErase165), 1, {});
    expect(checks, "USBDownload165 without an image", call(x.USBDownload165), 1, {});
    expect(checks, "USBExitIsp without a device", call(x.USBExitIsp), 1, {});
    expect(checks, "USBVerify165 without an image", call(x.USBVerify165), 0, {openError});

    // An image in the folder Temp names is the one download and verify read.
    checks.check(writeFile(scratch.file(tempFolder, ImageName), image), "image written into %Temp%");
    expect(checks, "USBVerify165 with %Temp%\\~Ace.tmp, without a device", call(x.USBVerify165), 0, {verifyFail});
    expect(checks, "USBDownload165 with %Temp%\\~Ace.tmp, without a device", call(x.USBDownload165), 1, {});
    SetEnvironmentVariableA("Temp", scratch.folder("elsewhere").c_str());
    expect(checks, "USBVerify165 with Temp naming another folder", call(x.USBVerify165), 0, {openError});

    // Without Temp, the system's temporary folder (here the one TMP names).
    const std::string systemFolder = scratch.folder("system");
    SetEnvironmentVariableA("Temp", nullptr);
    SetEnvironmentVariableA("TMP", systemFolder.c_str());
    checks.check(systemTempFolder() == systemFolder,
                 "without Temp the system's temporary folder is " + systemTempFolder());
    expect(checks, "USBVerify165 without Temp, no image in the system's folder", call(x.USBVerify165), 0, {openError});
    checks.check(writeFile(scratch.file(systemFolder, ImageName), image), "image written into the system's folder");
    expect(checks, "USBVerify165 without Temp, image in the system's folder", call(x.USBVerify165), 0, {verifyFail});

    // The device never comes up: the whole wait runs.
    const ULONGLONG start = GetTickCount64();
    const Outcome reconnect = call(x.USBReconnect);
    const ULONGLONG elapsed = GetTickCount64() - start;
    expect(checks, "USBReconnect without a device", reconnect, 1, {});
    checks.check(elapsed + TickSlackMs >= ReconnectPauses * 1000ULL,
                 "USBReconnect waited its " + std::to_string(ReconnectPauses) +
                     " one-second pauses: " + std::to_string(elapsed) + " ms");

    return checks.finish();
}
