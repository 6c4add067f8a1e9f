#pragma once
// The emulated sysfs tree, laid out as the kernel lays it out: a PCI host
// controller, root hub usb1, USB devices "1-N" (and "1-N.M" behind hubs),
// each with interface ":1.0"; a HID function adds the HID device
// "0003:VVVV:PPPP.NNNN" and its hidraw class device. Plugging and unplugging
// send the uevents a kernel sends, parents first on the way in, children
// first on the way out.

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "usb_descriptors.h"

typedef struct _UMockdevTestbed UMockdevTestbed;

namespace padsim {

struct UsbPlacement {
    std::string parentSyspath;  // the host controller (root hub) or the hub's USB device
    std::string name;           // "usb1", "1-2", "1-1.2"
    std::string devpath;        // "0", "2", "1.2"
    std::string phys;           // "usb-0000:00:14.0-2"
    unsigned busnum = 1;
    unsigned devnum = 1;
    unsigned hidSequence = 0;   // the NNNN of the HID device
    unsigned hidrawMinor = 0;
};

struct PluggedDevice {
    std::string usbSyspath;
    std::string interfaceSyspath;
    std::string hidSyspath;     // empty without a HID function
    std::string hidrawSyspath;
    std::string usbNode;        // /dev/bus/usb/BBB/DDD
    std::string hidrawNode;     // /dev/hidrawK
};

class DeviceTree {
public:
    explicit DeviceTree(UMockdevTestbed* testbed);
    ~DeviceTree();
    DeviceTree(const DeviceTree&) = delete;
    DeviceTree& operator=(const DeviceTree&) = delete;

    // The PCI host controller; returns its sysfs path.
    std::optional<std::string> addHostController();
    // Where a device will be: its sysfs paths and device nodes.
    static PluggedDevice pathsFor(const UsbPlacement& placement, const UsbIdentity& identity);
    std::optional<PluggedDevice> plug(const UsbPlacement& placement, const UsbIdentity& identity);
    void unplug(const PluggedDevice& device);

private:
    bool add(const std::string& record);
    void announce(const std::string& syspath, const char* action);
    bool makeWaitingNode(const std::string& devnode);

    UMockdevTestbed* testbed_;
    class HeldNode;
    std::map<std::string, std::unique_ptr<HeldNode>> heldNodes_;  // by device node
};

} // namespace padsim
