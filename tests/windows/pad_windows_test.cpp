// The Windows side against padsim's virtual pad, under Wine (run by
// scripts/test-windows inside padsim, with the stand-in hid.dll beside it).
//   pad_windows_test exports FLASH IMAGE
//     a pad in ISP mode whose flash padsim keeps in FLASH: every export of
//     71K4600S.dll that needs no probe, in the flasher's order, with the
//     messages each hands to the handler; the pad ends holding IMAGE and is
//     sent back to application mode.
//   pad_windows_test notices
//     prints "listening" once the HID change notices are in place, then sees
//     the pad in application mode go away and come back (padsim re-plugs it
//     when it reads that line), each announced by a notice.
// One line per check, "N passed, M failed", non-zero exit on any failure.

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "checks.h"
#include "isp_exports.h"
#include "padflash/console.h"
#include "padflash/device_notices.h"
#include "padflash/hid_access.h"

namespace {

using windows_test::Checks;

// Drives the pad flasher's DLL exports against a simulated pad and checks the HID change notices,
// with each case reporting through Checks. The message and failure handlers append into
// shownMessages and failureLines. The expect helper compares those lists after each call and then
// clears them, so each export is judged only on what it reported itself. The exports case calls
// the exports in a fixed order (Test, ReadFlash, erase, download, verify, ReadFlash, a failing
// verify, exit ISP), and later calls rely on the pad state left by earlier ones. The notices case
// prints a line, waits on the notice descriptor for the pad to go and come back, and main picks
// the case from the arguments.
std::vector<std::string> shownMessages;
std::vector<std::string> failureLines;
// A null text is stored as "(null)", so it still counts as an entry and fails any expected list
// that lacks it.
void recordMessage(const char* text) { shownMessages.emplace_back(text ? text : "(null)"); }
void recordFailure(const char* text) { failureLines.emplace_back(text ? text : "(null)"); }

// Renders strings for a check line: {"a", "b"} gives ["a", "b"] and an empty list gives []. A
// comma comes first once out holds more than the opening bracket.
std::string quoted(const std::vector<std::string>& texts) {
    std::string out = "[";
    for (const auto& text : texts) out += (out.size() > 1 ? ", \"" : "\"") + text + "\"";
    return out + "]";
}

// Returns the whole file, or an empty vector if it cannot be opened. It reads in 64 KiB chunks
// until ReadFile fails or reports zero bytes at end of file.
std::vector<unsigned char> readFile(const std::string& path) {
    std::vector<unsigned char> bytes;
    const HANDLE file =
        CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return bytes;
    unsigned char buffer[65536];
    DWORD got = 0;
    while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) bytes.insert(bytes.end(), buffer, buffer + got);
    CloseHandle(file);
    return bytes;
}

// CREATE_ALWAYS replaces any existing file. Success needs every byte written and the handle
// closed.
bool writeFile(const std::string& path, const std::vector<unsigned char>& bytes) {
    const HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    const bool ok =
        WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) && written == bytes.size();
    return CloseHandle(file) && ok;
}

// Where two byte strings first differ, for a failing comparison.
std::string difference(const std::vector<unsigned char>& got, const std::vector<unsigned char>& expected) {
    // A size mismatch is reported before any content, so the byte loop below only runs on equal
    // sizes.
    if (got.size() != expected.size())
        return std::to_string(got.size()) + " bytes, expected " + std::to_string(expected.size());
    // Example: bytes equal up to index 5, which holds 00 where FF is expected, give "first
    // difference at 0x0005: 00, expected FF".
    for (std::size_t i = 0; i < got.size(); ++i)
        if (got[i] != expected[i]) {
            char text[96];
            std::snprintf(text, sizeof text, "first difference at 0x%04zX: %02X, expected %02X", i, got[i], expected[i]);
            return text;
        }
    return "equal";
}

// Looks up an export by name and gives a typed pointer, or nullptr when the DLL lacks it. The
// conversion goes through a plain function pointer type.
template <typename Fn>
Fn resolve(HMODULE library, const char* name) {
    const FARPROC proc = GetProcAddress(library, name);
    return proc ? reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(proc)) : nullptr;
}

// Returns 1 at once if the DLL or any export is missing. Otherwise it returns the Checks result.
int exportsCase(const std::string& flashPath, const std::string& imagePath) {
    Checks checks;
    const HMODULE library = LoadLibraryA("71K4600S.dll");
    if (!library) {
        std::printf("FAIL cannot load 71K4600S.dll (error %lu)\n", GetLastError());
        return 1;
    }
    const auto test = resolve<IspCommandFn>(library, isp_export::Test);
    const auto erase = resolve<IspCommandFn>(library, isp_export::USBMassErase165);
    const auto download = resolve<IspCommandFn>(library, isp_export::USBDownload165);
    const auto verify = resolve<IspCommandFn>(library, isp_export::USBVerify165);
    const auto exitIsp = resolve<IspCommandFn>(library, isp_export::USBExitIsp);
    const auto readFlash = resolve<IspReadFlashFn>(library, isp_export::ReadFlash);
    const auto setHandler = resolve<IspSetMessageHandlerFn>(library, isp_export::SetMessageHandler);
    const auto setFailureHandler = resolve<IspSetFailureHandlerFn>(library, isp_export::SetFailureHandler);
    if (!test || !erase || !download || !verify || !exitIsp || !readFlash || !setHandler || !setFailureHandler) {
        std::printf("FAIL 71K4600S.dll lacks an export\n");
        return 1;
    }
    // The handlers must be in place before the first export runs, or its messages would not reach
    // the lists.
    setHandler(recordMessage);
    setFailureHandler(recordFailure);

    // A call passes only with the expected result, exactly the expected messages in order, and no
    // failure line. Both lists are cleared either way.
    const auto expect = [&](const std::string& what, std::int32_t result, std::int32_t expected,
                            const std::vector<std::string>& messages) {
        const bool ok = result == expected && shownMessages == messages && failureLines.empty();
        std::string line = what + ": " + std::to_string(result) + " " + quoted(shownMessages);
        if (!failureLines.empty()) line += " failure lines " + quoted(failureLines);
        if (!ok) line += ", expected " + std::to_string(expected) + " " + quoted(messages);
        checks.check(ok, line);
        shownMessages.clear();
        failureLines.clear();
    };

    char tempFolder[MAX_PATH + 1] = {};
    // GetTempPathA returns 0 on failure or the needed size when the buffer is too small. Both
    // cases leave temp empty, so the files land in the current folder.
    const DWORD n = GetTempPathA(sizeof tempFolder, tempFolder);
    const std::string temp(tempFolder, n <= MAX_PATH ? n : 0);
    // The process ID in the names keeps concurrent runs from overwriting each other's dumps.
    const std::string before = temp + "pad-before-" + std::to_string(GetCurrentProcessId()) + ".bin";
    const std::string after = temp + "pad-after-" + std::to_string(GetCurrentProcessId()) + ".bin";
    const std::vector<unsigned char> image = readFile(imagePath);
    const std::vector<unsigned char> original = readFile(flashPath);
    // Both files must be 65536 bytes. The later comparisons of whole flash contents assume that
    // size.
    checks.check(image.size() == 65536 && original.size() == 65536,
                 "the image and padsim's flash file are read: " + std::to_string(image.size()) + " and " +
                     std::to_string(original.size()) + " bytes");

    expect("Test", test(), 1, {"ReadProtect Function OK !!!"});
    expect("ReadFlash of the pad", readFlash(before.c_str()), 1, {"Read Function OK !"});
    // The pad's flash as read through the DLL must match the file padsim keeps, byte for byte.
    checks.check(readFile(before) == original, "ReadFlash equals padsim's flash file: " +
                                                   difference(readFile(before), original));

    // The flasher hands download and verify the image as %Temp%\~Ace.tmp.
    SetEnvironmentVariableA("Temp", temp.c_str());
    checks.check(writeFile(temp + "~Ace.tmp", image), "the image is written as " + temp + "~Ace.tmp");
    expect("USBMassErase165", erase(), 0, {});
    expect("USBDownload165", download(), 0, {});
    expect("USBVerify165", verify(), 1, {});
    expect("ReadFlash after the download", readFlash(after.c_str()), 1, {"Read Function OK !"});
    checks.check(readFile(after) == image, "the pad holds the image: " + difference(readFile(after), image));
    // Both the read-back and padsim's own file are checked, so the write must have reached the
    // simulated flash.
    checks.check(readFile(flashPath) == image,
                 "padsim's flash file holds the image: " + difference(readFile(flashPath), image));
    // A pad whose flash differs from the image fails the verify.
    std::vector<unsigned char> other = image;
    // Inverting all bits of one byte guarantees that this byte differs from the flash.
    other[0x1234] ^= 0xFF;
    checks.check(writeFile(temp + "~Ace.tmp", other), "a changed image is written as ~Ace.tmp");
    // The result is kept aside so that the expected message text can be built before expect runs.
    const std::int32_t mismatch = verify();
    char checksumText[160];
    // The expected message repeats the format with the changed image byte and the stored image
    // byte at that offset.
    std::snprintf(checksumText, sizeof checksumText, "CheckSum Fail! pBuffer[%x]:%x \n GetFeature_Buffer[%x]:%x \n",
                  0x1234, other[0x1234], 0x34, image[0x1234]);
    // The failing verify is expected to emit one failure line. It is moved aside because expect
    // fails any call that leaves failure lines.
    const std::vector<std::string> lines = failureLines;
    failureLines.clear();
    expect("USBVerify165 of an image that differs at 0x1234", mismatch, 0, {checksumText});
    checks.check(lines.size() == 1 && lines[0].find("verify failed at page 18") != std::string::npos,
                 "its failure line names page 18: " + quoted(lines));
    // Called last, since it sends the pad back to application mode and ends the ISP session the
    // earlier calls used.
    expect("USBExitIsp", exitIsp(), 0, {});
    // The flash dumps and ~Ace.tmp are removed whatever the checks found.
    DeleteFileA(before.c_str());
    DeleteFileA(after.c_str());
    DeleteFileA((temp + "~Ace.tmp").c_str());
    return checks.finish();
}

// Whether a HID device with `vendor` is listed now.
bool padListed(padflash::platform::HidAccess& hid, std::uint16_t vendor) {
    // Returns false when the device list cannot be opened. Interfaces without a path or that
    // cannot be opened are skipped, each opened handle is closed, and the loop stops at the first
    // match.
    if (!hid.openDeviceList()) return false;
    bool found = false;
    for (std::uint32_t i = 0; hid.enumerateInterface(i) && !found; ++i) {
        const auto path = hid.interfacePath(i);
        if (!path) continue;
        const auto handle = hid.open(*path);
        if (handle == padflash::platform::InvalidHandle) continue;
        padflash::platform::HidAttributes attributes{};
        found = hid.getAttributes(handle, attributes) && attributes.VendorID == vendor;
        hid.close(handle);
    }
    hid.closeDeviceList();
    return found;
}

int noticesCase() {
    using namespace std::chrono_literals;
    Checks checks;
    constexpr std::uint16_t AppVendor = 0x11C0;
    // Only the notice object is checked for null. If it is missing, the case fails before any
    // check.
    auto hid = padflash::platform::createSystemHidAccess();
    auto notices = padflash::platform::createHidChangeNotices();
    if (!notices) {
        std::printf("FAIL no HID change notices (error %lu)\n", GetLastError());
        return 1;
    }
    // The pad must be present first, or the removal step would be reached without any re-plug.
    checks.check(padListed(*hid, AppVendor), "the pad is listed before the re-plug");
    // padsim waits for this line before re-plugging. The flush pushes it out at once even when
    // stdout is buffered.
    std::printf("listening\n");
    std::fflush(stdout);
    const int descriptor = notices->descriptor();
    // Each state is reached only through notices: after each one the list is
    // read again. A bounded wait: padsim re-plugs within a second.
    for (const bool wantListed : {false, true}) {
        // Each state gets its own 60 second deadline, first removal and then arrival.
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        int seen = 0;
        bool reached = false;
        // Starts opposite to the wanted state, so the report is right even when no notice arrives.
        bool listedNow = !wantListed;
        while (!reached && std::chrono::steady_clock::now() < deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // A timeout or failed wait ends this state's loop, which leaves reached false.
            if (!padflash::platform::waitReadable(std::span(&descriptor, 1), left).ready) break;
            // Counts only wakes that yielded notices. The list is reread after every wake, notice
            // or not.
            if (notices->drain()) ++seen;
            listedNow = padListed(*hid, AppVendor);
            reached = listedNow == wantListed;
        }
        // Both conditions are needed: the state reached, and at least one notice seen on the way.
        checks.check(reached && seen > 0, std::string(wantListed ? "arrival" : "removal") + " noticed: " +
                                              std::to_string(seen) + " notices, pad " +
                                              (listedNow ? "listed" : "not listed"));
    }
    return checks.finish();
}

} // namespace

int main(int argc, char** argv) {
    // Unknown or wrongly counted arguments print the usage and exit with 2, apart from the failure
    // code 1.
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 3 && args[0] == "exports") return exportsCase(args[1], args[2]);
    if (args.size() == 1 && args[0] == "notices") return noticesCase();
    std::printf("usage: pad_windows_test exports FLASH IMAGE | notices\n");
    return 2;
}
