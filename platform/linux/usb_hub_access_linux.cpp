// USB hub access on sysfs: host controller n is the root hub of bus n + 1,
// hubs and their ports come from the usb devices' names and attributes, and
// the request to a port's device goes through that device's usbfs node. The
// answers are written in the byte layouts of the Windows hub I/O controls, so
// the walk above this layer is the same on every platform.
#include "padflash/usb_hub_access.h"
#include "padflash/usb_hub_records.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "udev_handles.h"
#include "usbfs_control.h"

namespace padflash::platform {
namespace {

using namespace linux_detail;

// Each name passed to open must begin with this prefix; any other name gets InvalidHandle.
constexpr char kDevicePrefix[] = "\\\\.\\"; // \\.\ as the walk writes it
// After the prefix, HCD followed by one or two digits below kMaxControllers names a host
// controller.
constexpr char kControllerPrefix[] = "HCD";
constexpr unsigned kMaxControllers = 10;

// The USB hub class code, compared with bDeviceClass, which is read in base 16.
constexpr std::uint8_t kHubClass = 9;

namespace rec = usbrec;
using Info = usbrec::ConnectionInformation;

// A Controller handle answers only getRootHubName. A Hub handle answers the port queries, and
// node() refuses a handle of the other kind.
enum class NodeKind { Controller, Hub };

// What an open handle stands for. It is copied out of the map under the lock, so each query then
// works without holding the lock.
struct Node {
    NodeKind kind;
    std::string hubName; // the sysfs name of the hub: "usb1", "1-2", "1-2.3"
};

// Hands out small integer handles, each mapped to a Node. Every query reads sysfs afresh, so a
// device unplugged after open simply reads as absent on its port.
class LinuxUsbHubAccess final : public UsbHubAccess {
public:
    NativeHandle open(const std::string& name) override;
    bool getRootHubName(NativeHandle controller, std::span<std::uint8_t> record) override;
    bool getNodeInformation(NativeHandle hub, std::span<std::uint8_t> record) override;
    bool getNodeConnectionInformation(NativeHandle hub, std::span<std::uint8_t> record) override;
    bool getDescriptorFromNodeConnection(NativeHandle hub, std::span<std::uint8_t> record) override;
    bool getNodeConnectionName(NativeHandle hub, std::span<std::uint8_t> record) override;
    void close(NativeHandle handle) override;
    void sleep(std::uint32_t milliseconds) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    }

private:
    // Creates the udev context on first use and keeps it for later calls. It returns nullptr while
    // udev_new fails.
    udev* context();
    UdevDevicePtr usbDevice(const std::string& name);
    std::optional<Node> node(NativeHandle handle, NodeKind kind);
    // The hub's port count, or nullopt when `hubName` is no hub.
    std::optional<unsigned long> portCount(const std::string& hubName);
    // The device on port `port` of the hub, when one is there.
    UdevDevicePtr deviceOnPort(const std::string& hubName, std::uint32_t port);

    UdevPtr udev_;
    // Guards open_ and next_. The sysfs reads happen outside it.
    std::mutex mutex_;
    // Open handles by number. close erases an entry, after which that handle reads as unknown.
    std::map<NativeHandle, Node> open_;
    // Starts at 1 and only grows, so a number is not handed out twice while the object lives.
    NativeHandle next_ = 1;
};

udev* LinuxUsbHubAccess::context() {
    if (!udev_) udev_.reset(udev_new());
    return udev_.get();
}

UdevDevicePtr LinuxUsbHubAccess::usbDevice(const std::string& name) {
    udev* u = context();
    // A name containing a slash is refused outright, as is an empty name.
    if (!u || name.empty() || name.find('/') != std::string::npos) return nullptr;
    UdevDevicePtr device(udev_device_new_from_subsystem_sysname(u, "usb", name.c_str()));
    if (!device) return nullptr;
    const char* devtype = udev_device_get_devtype(device.get());
    if (devtype && std::strcmp(devtype, "usb_device") != 0) return nullptr; // an interface, not a device
    return device;
}

std::optional<unsigned long> LinuxUsbHubAccess::portCount(const std::string& hubName) {
    UdevDevicePtr device = usbDevice(hubName);
    if (!device) return std::nullopt;
    const auto maxchild = sysattrNumber(device.get(), "maxchild", 10);
    const auto deviceClass = sysattrNumber(device.get(), "bDeviceClass", 16);
    // A device counts as a hub when maxchild is above zero or its class is 9. A class-9 device
    // without maxchild reports 0 ports, and any other device gives nullopt.
    if ((!maxchild || *maxchild == 0) && deviceClass != kHubClass) return std::nullopt;
    return maxchild.value_or(0);
}

// Children of root hub "usbB" are "B-i"; children of hub "X" are "X.i".
UdevDevicePtr LinuxUsbHubAccess::deviceOnPort(const std::string& hubName, std::uint32_t port) {
    std::string child;
    // The rfind at 0 tests for the usb prefix: usb1 with port 4 gives 1-4, while 1-2 with port 4
    // gives 1-2.4. The port is not checked here; an empty port makes usbDevice return null.
    if (hubName.rfind("usb", 0) == 0) {
        child = hubName.substr(3) + "-" + std::to_string(port);
    } else {
        child = hubName + "." + std::to_string(port);
    }
    return usbDevice(child);
}

// Turns a walk name into a handle. \\.\HCD0 becomes the controller of root hub usb1, and any other
// text after the prefix is taken as a hub's sysfs name. Either kind is accepted only when
// portCount finds a hub there now.
NativeHandle LinuxUsbHubAccess::open(const std::string& name) {
    if (name.rfind(kDevicePrefix, 0) != 0) return InvalidHandle;
    const std::string rest = name.substr(std::strlen(kDevicePrefix));

    Node node{NodeKind::Hub, rest};
    if (rest.rfind(kControllerPrefix, 0) == 0) {
        const std::string digits = rest.substr(std::strlen(kControllerPrefix));
        // Only one or two decimal digits are allowed, so stoul below cannot throw. HCD10 passes
        // this test and then fails the range check.
        if (digits.empty() || digits.size() > 2 ||
            !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return InvalidHandle;
        }
        const unsigned controller = static_cast<unsigned>(std::stoul(digits));
        if (controller >= kMaxControllers) return InvalidHandle;
        // Host controller n is root hub usb(n+1), so HCD2 opens usb3.
        node = {NodeKind::Controller, "usb" + std::to_string(controller + 1)};
    }
    // The sysfs check runs before the lock is taken, so the mutex is never held during it.
    if (!portCount(node.hubName)) return InvalidHandle;

    std::lock_guard lock(mutex_);
    const NativeHandle handle = next_++;
    open_.emplace(handle, std::move(node));
    return handle;
}

void LinuxUsbHubAccess::close(NativeHandle handle) {
    std::lock_guard lock(mutex_);
    open_.erase(handle);
}

// Returns a copy, so the caller keeps a usable Node even if another thread closes the handle
// meanwhile.
std::optional<Node> LinuxUsbHubAccess::node(NativeHandle handle, NodeKind kind) {
    std::lock_guard lock(mutex_);
    const auto it = open_.find(handle);
    if (it == open_.end() || it->second.kind != kind) return std::nullopt;
    return it->second;
}

// Zeroes the whole record, then writes the root hub's sysfs name as wide text. The record must
// reach at least the Text offset.
bool LinuxUsbHubAccess::getRootHubName(NativeHandle controller, std::span<std::uint8_t> record) {
    const auto n = node(controller, NodeKind::Controller);
    if (!n || record.size() < rec::RootHubName::Text) return false;
    std::fill(record.begin(), record.end(), 0);
    rec::writeName(record, rec::RootHubName::ActualLength, rec::RootHubName::Text, rec::widen(n->hubName));
    return true;
}

bool LinuxUsbHubAccess::getNodeInformation(NativeHandle hub, std::span<std::uint8_t> record) {
    const auto n = node(hub, NodeKind::Hub);
    if (!n || record.size() < rec::NodeInformation::Size) return false;
    const auto ports = portCount(n->hubName);
    if (!ports) return false;
    // The port count is clamped to fit one byte, so a hub reporting 300 ports is described as
    // having 255.
    rec::writeHubNodeInformation(record, static_cast<std::uint8_t>(std::min<unsigned long>(*ports, 255)));
    return true;
}

// Reads the 1-based port from ConnectionIndex and refuses 0 or a port beyond the hub's count. The
// fields are then filled from the sysfs attributes of the device on that port.
bool LinuxUsbHubAccess::getNodeConnectionInformation(NativeHandle hub, std::span<std::uint8_t> record) {
    const auto n = node(hub, NodeKind::Hub);
    if (!n || record.size() < Info::RecordSize) return false;
    const std::uint32_t port = rec::readLe32(record, Info::ConnectionIndex);
    const auto ports = portCount(n->hubName);
    if (!ports || port == 0 || port > *ports) return false;

    // Only the bytes from the device descriptor on are zeroed, so an empty port reads as zero
    // there, including its connection status.
    std::fill(record.begin() + Info::DeviceDescriptor, record.end(), 0);
    UdevDevicePtr device = deviceOnPort(n->hubName, port);
    if (!device) return true; // ConnectionStatus 0: NoDeviceConnected

    // The sysfs descriptors file begins with the device descriptor, so its first
    // DeviceDescriptorSize bytes are copied. A shorter file leaves that part zero.
    if (const auto descriptors = sysfsBytes(device.get(), "descriptors");
        descriptors && descriptors->size() >= Info::DeviceDescriptorSize) {
        std::copy_n(descriptors->begin(), Info::DeviceDescriptorSize, record.begin() + Info::DeviceDescriptor);
    }
    // Missing attributes fall back to 0 through value_or, here and in the address below.
    record[Info::CurrentConfigurationValue] =
        static_cast<std::uint8_t>(sysattrNumber(device.get(), "bConfigurationValue", 10).value_or(0));
    // Only the sysfs speed text 1.5 marks low speed; 12, 480 or a missing value leave the flag at
    // 0.
    record[Info::LowSpeed] = sysattr(device.get(), "speed") == "1.5" ? 1 : 0;
    record[Info::DeviceIsHub] = sysattrNumber(device.get(), "bDeviceClass", 16) == kHubClass ? 1 : 0;
    // The devnum attribute is written as the device address, truncated to 16 bits.
    rec::writeLe16(record, Info::DeviceAddress,
                   static_cast<std::uint16_t>(sysattrNumber(device.get(), "devnum", 10).value_or(0)));
    rec::writeLe32(record, Info::ConnectionStatus, rec::DeviceConnected);
    return true;
}

// Sends the request to the device on the given port through its usbfs node. The port is not
// checked against the hub's count, and a port with no device makes the call fail.
bool LinuxUsbHubAccess::getDescriptorFromNodeConnection(NativeHandle hub, std::span<std::uint8_t> record) {
    const auto n = node(hub, NodeKind::Hub);
    using Request = rec::DescriptorRequest;
    if (!n || record.size() < Request::Data) return false;
    const std::uint32_t port = rec::readLe32(record, Request::ConnectionIndex);
    UdevDevicePtr device = deviceOnPort(n->hubName, port);
    if (!device) return false;
    const auto usbNode = usbDeviceNode(device.get());
    if (!usbNode) return false;

    // As the hub does, the setup packet goes out as a standard GET_DESCRIPTOR
    // whatever bmRequest and bRequest say.
    const std::uint16_t wValue = rec::readLe16(record, Request::WValue);
    const std::uint16_t wIndex = rec::readLe16(record, Request::WIndex);
    const std::size_t wLength = rec::readLe16(record, Request::WLength);
    // The answer goes into the bytes after the header, capped both by wLength and by what the
    // record holds. With wLength 255 and 100 bytes after Data, 100 bytes are asked for.
    const auto data = record.subspan(Request::Data, std::min(wLength, record.size() - Request::Data));
    // Success only means the transfer went through; the byte count it returns is not passed on.
    return getDescriptor(*usbNode, wValue, wIndex, data).has_value();
}

// Names the hub on a port. A port with no device, or with a device that is not a hub, still
// succeeds, with ActualLength left at 0.
bool LinuxUsbHubAccess::getNodeConnectionName(NativeHandle hub, std::span<std::uint8_t> record) {
    const auto n = node(hub, NodeKind::Hub);
    if (!n || record.size() < rec::ConnectionName::Text) return false;
    const std::uint32_t port = rec::readLe32(record, rec::ConnectionName::ConnectionIndex);
    const auto ports = portCount(n->hubName);
    if (!ports || port == 0 || port > *ports) return false;

    // ActualLength 0: no hub on this port
    std::fill(record.begin() + rec::ConnectionName::ActualLength, record.end(), 0);
    UdevDevicePtr device = deviceOnPort(n->hubName, port);
    if (!device) return true;
    const char* name = udev_device_get_sysname(device.get());
    // portCount serves as the hub test here, so a device with no ports and no hub class leaves the
    // name empty.
    if (!name || !portCount(name)) return true;
    rec::writeName(record, rec::ConnectionName::ActualLength, rec::ConnectionName::Text, rec::widen(name));
    return true;
}

} // namespace

// Each call makes a new accessor with its own handle table and its own udev context.
std::unique_ptr<UsbHubAccess> createSystemUsbHubAccess() { return std::make_unique<LinuxUsbHubAccess>(); }

} // namespace padflash::platform
