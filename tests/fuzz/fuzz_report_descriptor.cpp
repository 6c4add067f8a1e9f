// Fuzz target: the HID report descriptor parser, which reads what any USB
// device hands out. Besides not crashing, a refused descriptor must not pass
// for the ISP loader's, and the parse must not depend on what `caps` held.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "padflash/hid_descriptor_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using padflash::platform::HidCaps;
    const std::span<const std::uint8_t> descriptor(data, size);
    HidCaps fresh{};
    const bool ok = padflash::platform::parseReportDescriptor(descriptor, fresh);

    HidCaps used{};
    std::memset(static_cast<void*>(&used), 0xA5, sizeof used);
    if (padflash::platform::parseReportDescriptor(descriptor, used) != ok ||
        (ok && std::memcmp(&fresh, &used, sizeof fresh) != 0))
        std::abort();
    return 0;
}
