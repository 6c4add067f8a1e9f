#pragma once
// The emulated sysfs tree, laid out as the kernel lays it out: a PCI host
// controller, root hub usb1, USB devices "1-N" (and "1-N.M" behind hubs),
// each with interface ":1.0"; a HID function adds the HID device
// "0003:VVVV:PPPP.NNNN" and its hidraw class device. Plugging and unplugging
// send the uevents a kernel sends, parents first on the way in, children
// first on the way out, each once the programs have room for it (see
// UeventPacer): the tree and its device nodes may follow the machine a little
// late, in order, as a kernel's sysfs follows the bus.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "uevent_pacer.h"
#include "usb_descriptors.h"

typedef struct _UMockdevTestbed UMockdevTestbed;

namespace padsim {

struct UsbPlacement {
    std::string parentSyspath; // the host controller (root hub) or the hub's USB device
    std::string name;          // "usb1", "1-2", "1-1.2"
    std::string devpath;       // "0", "2", "1.2"
    std::string phys;          // "usb-0000:00:14.0-2"
    unsigned busnum = 1;
    unsigned devnum = 1;
    unsigned hidSequence = 0; // the NNNN of the HID device
    unsigned hidrawMinor = 0;
};

struct PluggedDevice {
    std::string usbSyspath;
    std::string interfaceSyspath;
    std::string hidSyspath; // empty without a HID function
    std::string hidrawSyspath;
    std::string usbNode;    // /dev/bus/usb/BBB/DDD
    std::string hidrawNode; // /dev/hidrawK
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
    // Adds the device at pathsFor(); `attachNodes` readies its device nodes
    // just before its first "add" uevent. False when a part failed at once
    // (a part that had to wait and fails says why on standard error).
    bool plug(const UsbPlacement& placement, const UsbIdentity& identity, std::function<bool()> attachNodes);
    // Removes the device; `detachNodes` runs with its first "remove" uevent.
    void unplug(const PluggedDevice& device, std::function<void()> detachNodes);

private:
    bool add(const std::string& record);
    void announce(const std::string& syspath, const char* action);
    bool makeWaitingNode(const std::string& devnode);
    // Removes a device node from the testbed's /dev.
    void unlinkNode(const std::string& devnode);
    void dropWaitingNode(const std::string& devnode);
    // Makes /sys/class/NAME again if its last device took it away.
    void keepClassDir(const char* name);

    UMockdevTestbed* testbed_;
    class HeldNode;
    std::map<std::string, std::unique_ptr<HeldNode>> heldNodes_; // by device node
    UeventPacer pacer_;
};

} // namespace padsim
