/*
 * Hands out bus numbers 1 to 127 in turn, using a bitset of the numbers in use and the last number
 * given.
 */
#include "usb_address.h"

namespace padsim {

std::optional<unsigned> UsbAddressPool::take() {
    for (unsigned step = 1; step <= Highest; ++step) {
        // Counts on from last_ and wraps: last_ 127 with step 1 gives 1, and last_ 0 starts at 1.
        const unsigned candidate = (last_ + step - 1) % Highest + 1;
        if (!used_[candidate]) {
            used_[candidate] = true;
            last_ = candidate;
            return candidate;
        }
    }
    return std::nullopt;
}

void UsbAddressPool::release(unsigned address) {
    // Numbers out of range, 0 included, are ignored.
    if (address >= 1 && address <= Highest) used_[address] = false;
}

bool UsbAddressPool::inUse(unsigned address) const { return address >= 1 && address <= Highest && used_[address]; }

} // namespace padsim
