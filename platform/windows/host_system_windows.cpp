#include "padflash/host_system.h"

#include <windows.h>

#include <algorithm>
#include <string_view>

namespace padflash::platform {

bool Is64BitHost() {
    // A 64-bit program runs only on 64-bit Windows.
    if constexpr (sizeof(void*) == 8) return true;
    // A 32-bit one asks whether it runs under WOW64. Windows without
    // IsWow64Process is a 32-bit one.
    using IsWow64ProcessFn = BOOL(WINAPI*)(HANDLE, PBOOL);
    const HMODULE kernel = GetModuleHandleA("kernel32");
    if (!kernel) return false;
    const FARPROC proc = GetProcAddress(kernel, "IsWow64Process");
    if (!proc) return false;
    const auto isWow64Process = reinterpret_cast<IsWow64ProcessFn>(reinterpret_cast<void (*)()>(proc));
    BOOL wow64 = FALSE;
    if (!isWow64Process(GetCurrentProcess(), &wow64)) return false;
    return wow64 != FALSE;
}

const char* scriptSuffix() { return ".bat"; }

std::string shellWord(const std::string& word) {
    const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
               std::string_view("\\/._-+=:,@").find(c) != std::string_view::npos;
    });
    if (plain) return word;
    // Backslashes count only before a quote: there they are doubled, and the
    // quote is escaped; at the end they are doubled before the closing quote.
    std::string quoted = "\"";
    std::size_t backslashes = 0;
    for (const char c : word) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        quoted.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
        backslashes = 0;
        quoted += c;
    }
    quoted.append(2 * backslashes, '\\');
    return quoted + "\"";
}

std::optional<std::string> deniedDeviceAdvice() {
    // A HID device needs no driver of ours, so a refusal means that another
    // program has it open without sharing.
    return "another program holds the pad: close the pad's own tools and other flashers, or unplug and "
           "replug the pad (it needs no driver of its own)";
}

} // namespace padflash::platform
