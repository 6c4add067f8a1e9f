#include "padflash/host_system.h"

#include <algorithm>
#include <string_view>
#include <sys/utsname.h>

namespace padflash::platform {

bool Is64BitHost() {
    if constexpr (sizeof(void*) == 8) return true;
    // A 32-bit program: the kernel's machine names a 64-bit one by its width
    // ("x86_64", "aarch64", "ppc64le", ...), except s390x.
    utsname name{};
    if (::uname(&name) != 0) return false;
    const std::string_view machine = name.machine;
    return machine.find("64") != std::string_view::npos || machine == "s390x";
}

const char* scriptSuffix() { return ".sh"; }

// Linux's answer is the udev rules, which the command line gives itself.
std::optional<std::string> deniedDeviceAdvice() { return std::nullopt; }

std::string shellWord(const std::string& word) {
    const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
               std::string_view("/._-+=:,@%").find(c) != std::string_view::npos;
    });
    if (plain) return word;
    std::string quoted = "'";
    for (const char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

} // namespace padflash::platform
