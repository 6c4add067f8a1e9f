#include "device_tree.h"

#include "text_format.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <umockdev.h>
#include <unistd.h>
#include <utility>

namespace padsim {
namespace {

constexpr unsigned UsbDeviceMajor = 189;
constexpr unsigned HidrawMajor = 240;
constexpr const char* HostControllerPath = "/devices/pci0000:00/0000:00:14.0";

std::string hex(const Bytes& bytes) {
    std::string text;
    for (const auto byte : bytes) text += formatText("%02X", byte);
    return text;
}

// Text attributes escape backslashes and line feeds.
std::string escaped(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

std::string withoutSys(const std::string& syspath) { return syspath.starts_with("/sys") ? syspath.substr(4) : syspath; }

std::string rootDirOf(UMockdevTestbed* testbed) {
    gchar* root = umockdev_testbed_get_root_dir(testbed);
    std::string dir = root;
    g_free(root);
    return dir;
}

} // namespace

// A hidraw node as a FIFO that padsim holds open for reading and writing, so
// that opening it never blocks, in any mode, while a read() on it waits (or
// answers EAGAIN without blocking) like a kernel's hidraw node with no input
// report queued. A node that umockdev makes is a plain file, whose read()
// would hand out the file's bytes as if they were a report.
class DeviceTree::HeldNode {
public:
    explicit HeldNode(int fd) : fd_(fd) {}
    ~HeldNode() { ::close(fd_); }
    HeldNode(const HeldNode&) = delete;
    HeldNode& operator=(const HeldNode&) = delete;

private:
    int fd_;
};

DeviceTree::DeviceTree(UMockdevTestbed* testbed) : testbed_(testbed), pacer_(rootDirOf(testbed)) {}

DeviceTree::~DeviceTree() = default;

// The FIFO is in place before umockdev adds its device (without an "N:" line,
// so umockdev never writes a file there), and stays the node until the device
// goes: every open reaches this one inode, and a flock taken through one
// descriptor excludes every other, as on a kernel's node. A FIFO put over a
// node that programs could already see would leave those that opened it in
// between on another file, locking nothing that later opens see.
bool DeviceTree::makeWaitingNode(const std::string& devnode) {
    gchar* root = umockdev_testbed_get_root_dir(testbed_);
    const std::string path = root + devnode;
    const std::string staging = root + ("/.padsim-" + devnode.substr(devnode.rfind('/') + 1));
    g_free(root);
    // Made aside and renamed into place, so the node appears whole.
    ::unlink(staging.c_str());
    const int fd = ::mkfifo(staging.c_str(), 0644) == 0 ? ::open(staging.c_str(), O_RDWR | O_CLOEXEC) : -1;
    if (fd < 0 || ::rename(staging.c_str(), path.c_str()) != 0) {
        std::fprintf(stderr, "padsim: cannot make %s wait for input reports: %s\n", devnode.c_str(),
                     std::strerror(errno));
        if (fd >= 0) ::close(fd);
        ::unlink(staging.c_str());
        return false;
    }
    heldNodes_[devnode] = std::make_unique<HeldNode>(fd);
    return true;
}

void DeviceTree::unlinkNode(const std::string& devnode) {
    gchar* root = umockdev_testbed_get_root_dir(testbed_);
    const std::string path = root + devnode;
    g_free(root);
    ::unlink(path.c_str());
}

void DeviceTree::keepClassDir(const char* name) {
    gchar* root = umockdev_testbed_get_root_dir(testbed_);
    const std::string path = std::string(root) + "/sys/class/" + name;
    g_free(root);
    ::mkdir(path.c_str(), 0755); // EEXIST when devices remain
}

// A node whose device umockdev refused: its device never came.
void DeviceTree::dropWaitingNode(const std::string& devnode) {
    unlinkNode(devnode);
    heldNodes_.erase(devnode);
}

// umockdev sends the "add" uevent of each device it adds.
bool DeviceTree::add(const std::string& record) {
    GError* error = nullptr;
    if (!umockdev_testbed_add_from_string(testbed_, record.c_str(), &error)) {
        std::fprintf(stderr, "padsim: cannot add device: %s\n%s", error ? error->message : "?", record.c_str());
        g_clear_error(&error);
        return false;
    }
    return true;
}

void DeviceTree::announce(const std::string& syspath, const char* action) {
    umockdev_testbed_uevent(testbed_, syspath.c_str(), action);
}

std::optional<std::string> DeviceTree::addHostController() {
    const std::string record = formatText("P: %s\n"
                                          "E: SUBSYSTEM=pci\n"
                                          "E: DRIVER=xhci_hcd\n"
                                          "E: PCI_CLASS=C0330\n"
                                          "E: PCI_ID=8086:A36D\n"
                                          "E: PCI_SUBSYS_ID=8086:7270\n"
                                          "E: PCI_SLOT_NAME=0000:00:14.0\n"
                                          "A: class=0x0c0330\n"
                                          "A: vendor=0x8086\n"
                                          "A: device=0xa36d\n"
                                          "\n",
                                          HostControllerPath);
    if (!add(record)) return std::nullopt;
    return std::string("/sys") + HostControllerPath;
}

namespace {

std::string interfaceNameOf(const UsbPlacement& at) {
    // Interface 0 of configuration 1; a root hub's is "1-0:1.0".
    return (at.name.starts_with("usb") ? formatText("%u-0", at.busnum) : at.name) + ":1.0";
}

std::string hidNameOf(const UsbPlacement& at, const UsbIdentity& id) {
    return formatText("0003:%04X:%04X.%04X", id.vendorId, id.productId, at.hidSequence);
}

} // namespace

PluggedDevice DeviceTree::pathsFor(const UsbPlacement& at, const UsbIdentity& id) {
    PluggedDevice paths;
    paths.usbSyspath = at.parentSyspath + "/" + at.name;
    paths.usbNode = formatText("/dev/bus/usb/%03u/%03u", at.busnum, at.devnum);
    paths.interfaceSyspath = paths.usbSyspath + "/" + interfaceNameOf(at);
    if (id.hid) {
        paths.hidSyspath = paths.interfaceSyspath + "/" + hidNameOf(at, id);
        paths.hidrawSyspath = paths.hidSyspath + formatText("/hidraw/hidraw%u", at.hidrawMinor);
        paths.hidrawNode = formatText("/dev/hidraw%u", at.hidrawMinor);
    }
    return paths;
}

bool DeviceTree::plug(const UsbPlacement& at, const UsbIdentity& id, std::function<bool()> attachNodes) {
    const PluggedDevice plugged = pathsFor(at, id);
    const unsigned minor = (at.busnum - 1) * 128 + (at.devnum - 1);
    const std::string node = plugged.usbNode.substr(5);
    const std::string product = formatText("%x/%x/%x", id.vendorId, id.productId, id.bcdDevice);
    const unsigned hubProtocol = id.isHub() ? 1 : 0;
    const std::string type = formatText("%u/0/%u", id.deviceClass, hubProtocol);

    std::string usb =
        formatText("P: %s\n"
                   "N: %s=%s%s\n"
                   "E: DEVNAME=/dev/%s\n"
                   "E: DEVTYPE=usb_device\n"
                   "E: DRIVER=usb\n"
                   "E: SUBSYSTEM=usb\n"
                   "E: PRODUCT=%s\n"
                   "E: TYPE=%s\n"
                   "E: BUSNUM=%03u\n"
                   "E: DEVNUM=%03u\n"
                   "E: MAJOR=%u\n"
                   "E: MINOR=%u\n"
                   "A: dev=%u:%u\n"
                   "A: busnum=%u\n"
                   "A: devnum=%u\n"
                   "A: devpath=%s\n"
                   "A: idVendor=%04x\n"
                   "A: idProduct=%04x\n"
                   "A: bcdDevice=%04x\n"
                   "A: bDeviceClass=%02x\n"
                   "A: bDeviceSubClass=00\n"
                   "A: bDeviceProtocol=%02x\n"
                   "A: bMaxPacketSize0=64\n"
                   "A: bNumConfigurations=1\n"
                   "A: bConfigurationValue=1\n"
                   "A: bNumInterfaces= 1\n"
                   "A: bmAttributes=a0\n"
                   "A: speed=%u\n"
                   "A: version= 2.00\n"
                   "A: maxchild=%u\n"
                   "H: descriptors=%s%s\n",
                   withoutSys(plugged.usbSyspath).c_str(), node.c_str(), hex(deviceDescriptor(id)).c_str(),
                   hex(configurationDescriptor(id)).c_str(), node.c_str(), product.c_str(), type.c_str(), at.busnum,
                   at.devnum, UsbDeviceMajor, minor, UsbDeviceMajor, minor, at.busnum, at.devnum, at.devpath.c_str(),
                   id.vendorId, id.productId, id.bcdDevice, id.deviceClass, hubProtocol, id.isHub() ? 480u : 12u,
                   unsigned{id.hubPorts}, hex(deviceDescriptor(id)).c_str(), hex(configurationDescriptor(id)).c_str());
    if (id.manufacturerIndex) usb += "A: manufacturer=" + escaped(id.stringAt(id.manufacturerIndex)) + "\n";
    if (id.productIndex) usb += "A: product=" + escaped(id.stringAt(id.productIndex)) + "\n";
    if (id.serialIndex) usb += "A: serial=" + escaped(id.stringAt(id.serialIndex)) + "\n";
    // Test-only: every string descriptor the device holds, one "INDEX TEXT"
    // line each. No kernel has this attribute; the Windows tests under Wine
    // read it because Wine 8 cannot fetch an indexed string from a device.
    if (!id.strings.empty()) {
        std::string record;
        for (const auto& [index, text] : id.strings) record += formatText("%u ", unsigned{index}) + text + "\n";
        usb += "A: padsim_strings=" + escaped(record) + "\n";
    }
    usb += "\n";
    // The nodes answer from the moment the first "add" uevent is out.
    if (!pacer_.run([this, attachNodes = std::move(attachNodes), usb] { return attachNodes() && add(usb); }))
        return false;

    const unsigned interfaceClass = id.isHub() ? 0x09 : id.hid ? 0x03 : 0xFF;
    const unsigned subClass = id.hid ? id.hid->interfaceSubClass : 0;
    const unsigned protocol = id.hid ? id.hid->interfaceProtocol : 0;
    const std::string interface = formatText("P: %s\n"
                                             "E: DEVTYPE=usb_interface\n"
                                             "E: DRIVER=%s\n"
                                             "E: SUBSYSTEM=usb\n"
                                             "E: PRODUCT=%s\n"
                                             "E: TYPE=%s\n"
                                             "E: INTERFACE=%u/%u/%u\n"
                                             "E: MODALIAS=usb:v%04Xp%04Xd%04Xdc%02Xdsc00dp%02Xic%02Xisc%02Xip%02Xin00\n"
                                             "A: bInterfaceNumber=00\n"
                                             "A: bAlternateSetting= 0\n"
                                             "A: bNumEndpoints=01\n"
                                             "A: bInterfaceClass=%02x\n"
                                             "A: bInterfaceSubClass=%02x\n"
                                             "A: bInterfaceProtocol=%02x\n"
                                             "A: authorized=1\n"
                                             "\n",
                                             withoutSys(plugged.interfaceSyspath).c_str(),
                                             id.isHub() ? "hub"
                                             : id.hid   ? "usbhid"
                                                        : "none",
                                             product.c_str(), type.c_str(), interfaceClass, subClass, protocol,
                                             id.vendorId, id.productId, id.bcdDevice, id.deviceClass, hubProtocol,
                                             interfaceClass, subClass, protocol, interfaceClass, subClass, protocol);
    if (!pacer_.run([this, interface] { return add(interface); })) return false;

    if (!id.hid) return true;

    const std::string hidName = hidNameOf(at, id);
    std::string hidDisplayName = id.stringAt(id.manufacturerIndex);
    if (const std::string productName = id.stringAt(id.productIndex); !productName.empty())
        hidDisplayName += (hidDisplayName.empty() ? "" : " ") + productName;
    const std::string hid =
        formatText("P: %s\n"
                   "E: DRIVER=hid-generic\n"
                   "E: SUBSYSTEM=hid\n"
                   "E: HID_ID=0003:%08X:%08X\n"
                   "E: HID_NAME=%s\n"
                   "E: HID_PHYS=%s/input0\n"
                   "E: MODALIAS=hid:b0003g0001v%08Xp%08X\n"
                   "H: report_descriptor=%s\n"
                   "\n",
                   withoutSys(plugged.hidSyspath).c_str(), id.vendorId, id.productId, hidDisplayName.c_str(),
                   at.phys.c_str(), id.vendorId, id.productId, hex(id.hid->reportDescriptor).c_str());
    if (!pacer_.run([this, hid] { return add(hid); })) return false;

    const std::string hidrawName = plugged.hidrawNode.substr(5);
    const std::string hidraw = formatText("P: %s\n"
                                          "E: DEVNAME=/dev/%s\n"
                                          "E: SUBSYSTEM=hidraw\n"
                                          "E: MAJOR=%u\n"
                                          "E: MINOR=%u\n"
                                          "A: dev=%u:%u\n"
                                          "L: device=../../../%s\n"
                                          "\n",
                                          withoutSys(plugged.hidrawSyspath).c_str(), hidrawName.c_str(), HidrawMajor,
                                          at.hidrawMinor, HidrawMajor, at.hidrawMinor, hidName.c_str());
    // No "N:" line: the node is padsim's FIFO, made first (see makeWaitingNode);
    // umockdev still marks it as the character device of DEVNAME and "dev",
    // and removes it with the device.
    return pacer_.run([this, hidraw, node = plugged.hidrawNode] {
        if (!makeWaitingNode(node)) return false;
        if (add(hidraw)) return true;
        dropWaitingNode(node);
        return false;
    });
}

void DeviceTree::unplug(const PluggedDevice& device, std::function<void()> detachNodes) {
    for (const std::string* syspath :
         {&device.hidrawSyspath, &device.hidSyspath, &device.interfaceSyspath, &device.usbSyspath}) {
        if (syspath->empty()) continue;
        // The FIFO held open for the hidraw node's reads goes with its device.
        const std::string heldNode = syspath == &device.hidrawSyspath ? device.hidrawNode : std::string();
        const std::string node = syspath == &device.hidrawSyspath ? device.hidrawNode
                                 : syspath == &device.usbSyspath  ? device.usbNode
                                                                  : std::string();
        pacer_.run([this, path = *syspath, heldNode, node, detach = std::exchange(detachNodes, {})] {
            if (detach) detach();
            // As the kernel does, the node goes before the "remove" event is
            // out; the sysfs entry only after it, as umockdev builds the
            // event from it.
            if (!node.empty()) unlinkNode(node);
            announce(path, "remove");
            umockdev_testbed_remove_device(testbed_, path.c_str());
            // umockdev drops a class folder with its last device; a kernel
            // keeps /sys/class/hidraw while the hidraw driver is loaded.
            if (!heldNode.empty()) {
                keepClassDir("hidraw");
                heldNodes_.erase(heldNode);
            }
            return true;
        });
    }
}

} // namespace padsim
