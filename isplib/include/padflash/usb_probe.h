#pragma once
// The "enter ISP" probe: a GET_DESCRIPTOR request for string 0xFE in
// language 0x5865, sent through the USB hub layer to every connected device
// that is not a hub, or to the device at one port. It never touches a HID
// device; what a device answers does not count.

#include <cstdint>
#include <string>

#include <vector>

#include "padflash/host_controllers.h"
#include "padflash/usb_hub_access.h"

namespace padflash::isp {

class UsbProbe {
public:
    explicit UsbProbe(platform::UsbHubAccess& hub) : hub_(hub) {}

    // The whole tree once, depth-first: the host controllers in bus order
    // (host_controllers.h), each once, a hub's ports in increasing order, a
    // hub behind a port before the next port. Whatever fails is passed
    // over. False when no host controller could be opened at all.
    bool probeTree();
    // The device at one USB port ("1-1.3": bus B as host_controllers.h
    // numbers them, then the port on each hub from the root hub down) and
    // nothing else.
    // False when no device that is not a hub is connected there (or the port
    // cannot be reached).
    bool probePort(const std::string& port);

private:
    // The controllers that opened and told their root hub, numbered.
    std::vector<platform::NumberedController> controllers();
    // The root hub's name of an open host controller; empty when it cannot be had.
    std::string rootHubName(platform::NativeHandle controller);
    void probeHub(const std::string& hubName, int depth);
    void sendProbe(platform::NativeHandle hub, std::uint32_t port);
    std::string connectedHubName(platform::NativeHandle hub, std::uint32_t port);

    platform::UsbHubAccess& hub_;
};

} // namespace padflash::isp
