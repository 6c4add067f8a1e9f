#include "padflash/host_system.h"

#include <windows.h>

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

} // namespace padflash::platform
