#pragma once
// Turns a HID report descriptor into the capability record that the Windows
// HID parser reports for its first top-level collection, so that platforms
// which hand out the raw descriptor answer the capability query the same way.

#include <cstdint>
#include <span>

#include "padflash/hid_access.h" // HidCaps

namespace padflash::platform {

// Fills `caps` from the first top-level collection of `descriptor`.
// False, with `caps` all zero, when the descriptor is malformed: an item runs
// past the end, collections do not nest, a global Pop has nothing to pop, the
// Push stack grows too deep, a Report ID is 0 or above 255, a usage range runs
// backwards, a count does not fit its 16-bit field, or there is no top-level
// collection at all.
bool parseReportDescriptor(std::span<const std::uint8_t> descriptor, HidCaps& caps);

} // namespace padflash::platform
