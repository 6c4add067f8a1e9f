#pragma once
// Device numbers on the emulated bus, handed out as the kernel hands them
// out: the next free number after the last one given, wrapping from 127 to 1,
// skipping numbers whose device is still present. A session that changes the
// pad's mode many times thus keeps its numbers, usbfs minors and
// /dev/bus/usb/BBB/DDD names within the bus's range.

#include <bitset>
#include <optional>

namespace padsim {

class UsbAddressPool {
public:
    static constexpr unsigned Highest = 127;

    // The number for a device being plugged, now in use; nullopt when all
    // 127 are taken.
    std::optional<unsigned> take();
    // The device with this number is gone; the number may be given again.
    void release(unsigned address);
    bool inUse(unsigned address) const;

private:
    std::bitset<Highest + 1> used_; // bit 0 never set: 0 is the default address
    unsigned last_ = 0;
};

} // namespace padsim
