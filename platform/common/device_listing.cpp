/*
 * Opens a HidAccess device list when a DeviceListing is built, and closes it on destruction only
 * if opening succeeded. all walks the enumerated interfaces, optionally keeping only one port, and
 * identify opens a path and reads its attributes.
 */
#include "padflash/device_listing.h"

namespace padflash::platform {

DeviceListing::DeviceListing(HidAccess& hid) : hid_(hid), open_(hid.openDeviceList()) {}

DeviceListing::~DeviceListing() {
    if (open_) hid_.closeDeviceList();
}

ListedDevice DeviceListing::read(std::uint32_t index) {
    ListedDevice device{index, hid_.interfacePath(index), {}};
    // An interface without its own instance ID falls back to its path.
    if (device.path) device.instanceId = hid_.interfaceInstanceId(index).value_or(*device.path);
    return device;
}

std::vector<ListedDevice> DeviceListing::all(const std::optional<std::string>& port) {
    std::vector<ListedDevice> devices;
    if (!open_) return devices;
    // Enumeration stops at the first index that enumerateInterface rejects, and interfaces without
    // a path are left out.
    for (std::uint32_t index = 0; hid_.enumerateInterface(index); ++index) {
        if (port && hid_.listedPort(index) != *port) continue;
        ListedDevice device = read(index);
        if (device.path) devices.push_back(std::move(device));
    }
    return devices;
}

IdentifiedDevice DeviceListing::identify(const std::string& path) {
    IdentifiedDevice device;
    device.handle = hid_.open(path);
    if (device.handle == InvalidHandle) {
        device.failed = IdentifyStep::Open;
        device.error = hid_.lastError();
        return device;
    }
    if (!hid_.getAttributes(device.handle, device.attributes)) {
        device.failed = IdentifyStep::ReadIds;
        device.error = hid_.lastError();
        // The handle is closed here, so the caller gets back either a handle whose attributes were
        // read or InvalidHandle.
        hid_.close(device.handle);
        device.handle = InvalidHandle;
    }
    return device;
}

} // namespace padflash::platform
