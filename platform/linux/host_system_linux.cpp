#include "padflash/host_system.h"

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

} // namespace padflash::platform
