#pragma once
// USB hub access: what the reconnect needs to walk host controllers, hubs and
// ports and to send the probe request to a device on a port. The records
// passed in and out are the packed little-endian byte layouts of the USB
// hub I/O controls (USB_ROOT_HUB_NAME, USB_NODE_INFORMATION,
// USB_NODE_CONNECTION_INFORMATION, USB_DESCRIPTOR_REQUEST,
// USB_NODE_CONNECTION_NAME), so the walk itself is the same on every platform.

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <vector>

#include "padflash/hid_access.h" // NativeHandle

namespace padflash::platform {

class UsbHubAccess {
public:
    virtual ~UsbHubAccess() = default;

    // Opens a host controller ("\\.\HCD0" ... "\\.\HCD9") or a hub
    // ("\\.\" followed by a hub name). InvalidHandle on failure.
    virtual NativeHandle open(const std::string& name) = 0;

    // The host controllers the system lists by their device interface class
    // (on Windows GUID_DEVINTERFACE_USB_HOST_CONTROLLER), as names for
    // open(); those with a "\\.\HCDn" link among them as well. Empty where
    // the HCD names reach every controller.
    virtual std::vector<std::string> classListedControllers() { return {}; }

    // Each I/O control takes the record as input (where it has one) and
    // writes the answer into the same bytes. False when the request failed.
    virtual bool getRootHubName(NativeHandle controller, std::span<std::uint8_t> record) = 0;
    virtual bool getNodeInformation(NativeHandle hub, std::span<std::uint8_t> record) = 0;
    virtual bool getNodeConnectionInformation(NativeHandle hub, std::span<std::uint8_t> record) = 0;
    virtual bool getDescriptorFromNodeConnection(NativeHandle hub, std::span<std::uint8_t> record) = 0;
    virtual bool getNodeConnectionName(NativeHandle hub, std::span<std::uint8_t> record) = 0;

    virtual void close(NativeHandle handle) = 0;

    // A pause; tests put a virtual clock behind it.
    virtual void sleep(std::uint32_t milliseconds) = 0;
};

std::unique_ptr<UsbHubAccess> createSystemUsbHubAccess();

} // namespace padflash::platform
