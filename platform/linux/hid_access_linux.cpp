// HID access through hidraw: libudev lists the nodes, hidraw ioctls carry
// attributes, the report descriptor and feature reports, and indexed strings
// are read from the parent USB device through usbfs.
#include "padflash/hid_access.h"

#include <fcntl.h>
#include <linux/hidraw.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "padflash/hid_descriptor_parser.h"
#include "padflash/system_error.h"
#include "udev_handles.h"
#include "usbfs_control.h"

namespace padflash::platform {
namespace {

using namespace linux_detail;

// The size field of an ioctl request number has 14 bits.
constexpr std::size_t kMaxFeatureLength = (1u << 14) - 1;
constexpr std::uint8_t kStringDescriptorType = 3;

int toFd(NativeHandle handle) {
    return handle >= 0 && handle <= INT_MAX ? static_cast<int>(handle) : -1;
}

struct ListedNode {
    unsigned long number = 0;
    std::optional<std::string> devnode;
    // The hidraw node's sysfs path: its HID parent carries a sequence number
    // that the kernel never hands out twice, so a re-attached device differs
    // even when it gets the same /dev/hidrawN.
    std::optional<std::string> syspath;
    // From HID_ID of the HID parent, readable without opening the node.
    std::optional<HidAttributes> ids;
};

std::optional<HidAttributes> hidIds(udev_device* hidraw) {
    udev_device* hid = udev_device_get_parent_with_subsystem_devtype(hidraw, "hid", nullptr);
    const char* id = hid ? udev_device_get_property_value(hid, "HID_ID") : nullptr;
    unsigned bus = 0, vendor = 0, product = 0;
    if (!id || std::sscanf(id, "%x:%x:%x", &bus, &vendor, &product) != 3) return std::nullopt;
    HidAttributes attributes;
    attributes.VendorID = static_cast<std::uint16_t>(vendor);
    attributes.ProductID = static_cast<std::uint16_t>(product);
    return attributes;
}

class LinuxHidAccess final : public HidAccess {
public:
    bool openDeviceList() override;
    bool enumerateInterface(std::uint32_t index) override { return index < nodes_.size(); }
    std::optional<std::string> interfacePath(std::uint32_t index) override {
        return index < nodes_.size() ? nodes_[index].devnode : std::nullopt;
    }
    std::optional<std::string> interfaceInstanceId(std::uint32_t index) override {
        return index < nodes_.size() ? nodes_[index].syspath : std::nullopt;
    }
    std::optional<HidAttributes> listedAttributes(std::uint32_t index) override {
        return index < nodes_.size() ? nodes_[index].ids : std::nullopt;
    }
    void closeDeviceList() override { nodes_.clear(); }

    NativeHandle open(const std::string& path) override;
    bool getAttributes(NativeHandle device, HidAttributes& attributes) override;
    bool getPreparsedData(NativeHandle device, PreparsedData& data) override;
    bool getCaps(const PreparsedData& data, HidCaps& caps) override {
        return parseReportDescriptor(data.descriptor, caps);
    }
    void freePreparsedData(PreparsedData& data) override {
        data.descriptor.clear();
        data.descriptor.shrink_to_fit();
        data.native = nullptr;
    }
    bool getIndexedString(NativeHandle device, std::uint32_t index, std::span<char16_t> buffer) override;
    bool setFeature(NativeHandle device, std::span<const std::uint8_t> report) override;
    bool getFeature(NativeHandle device, std::span<std::uint8_t> report) override;
    void close(NativeHandle device) override;
    SystemError lastError() const override { return errnoError(lastErrno_.load()); }
    bool lockExclusive(NativeHandle device, std::string& reason) override;

private:
    udev* context();
    UdevDevicePtr hidrawDevice(int fd);
    std::optional<std::string> usbNodeOf(int fd);

    UdevPtr udev_;
    std::vector<ListedNode> nodes_;
    std::mutex openMutex_;
    std::map<int, std::string> openPaths_; // what each handle was opened as
    std::atomic<int> lastErrno_{0};
};

udev* LinuxHidAccess::context() {
    if (!udev_) udev_.reset(udev_new());
    return udev_.get();
}

bool LinuxHidAccess::openDeviceList() {
    nodes_.clear();
    udev* u = context();
    if (!u) return false;
    UdevEnumeratePtr enumerate(udev_enumerate_new(u));
    if (!enumerate || udev_enumerate_add_match_subsystem(enumerate.get(), "hidraw") < 0 ||
        udev_enumerate_scan_devices(enumerate.get()) < 0) {
        return false;
    }
    udev_list_entry* entry = nullptr;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate.get())) {
        UdevDevicePtr device(udev_device_new_from_syspath(u, udev_list_entry_get_name(entry)));
        if (!device) continue;
        ListedNode node;
        if (const char* sysnum = udev_device_get_sysnum(device.get())) node.number = std::strtoul(sysnum, nullptr, 10);
        if (const char* devnode = udev_device_get_devnode(device.get())) node.devnode = devnode;
        if (const char* syspath = udev_device_get_syspath(device.get())) node.syspath = syspath;
        node.ids = hidIds(device.get());
        nodes_.push_back(std::move(node));
    }
    // hidraw numbers give the order in which the devices appeared; udev lists by path.
    std::stable_sort(nodes_.begin(), nodes_.end(),
                     [](const ListedNode& a, const ListedNode& b) { return a.number < b.number; });
    return true;
}

NativeHandle LinuxHidAccess::open(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        lastErrno_ = errno;
        return InvalidHandle;
    }
    std::lock_guard lock(openMutex_);
    openPaths_[fd] = path;
    return fd;
}

void LinuxHidAccess::close(NativeHandle device) {
    const int fd = toFd(device);
    if (fd < 0) return;
    {
        std::lock_guard lock(openMutex_);
        openPaths_.erase(fd);
    }
    ::close(fd);
}

// flock, not fcntl locks: they belong to the open file, so a second open of
// the node conflicts also inside one process, and they go with its close.
bool LinuxHidAccess::lockExclusive(NativeHandle device, std::string& reason) {
    const int fd = toFd(device);
    int result = -1;
    do {
        result = fd < 0 ? (errno = EBADF, -1) : ::flock(fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result == 0) return true;
    const int error = errno;

    std::string path = "fd " + std::to_string(fd);
    {
        std::lock_guard lock(openMutex_);
        if (auto it = openPaths_.find(fd); it != openPaths_.end()) path = it->second;
    }
    if (error == EWOULDBLOCK) {
        reason = "flock " + path + ": EWOULDBLOCK, another program is using the device";
    } else {
        const char* name = ::strerrorname_np(error);
        reason = "flock " + path + ": " + (name ? name : std::to_string(error));
    }
    return false;
}

// The udev device of an open hidraw node: by the name it was opened as, else
// by the node's device number (for a node opened through another name).
UdevDevicePtr LinuxHidAccess::hidrawDevice(int fd) {
    udev* u = context();
    if (!u || fd < 0) return nullptr;
    std::string path;
    {
        std::lock_guard lock(openMutex_);
        if (auto it = openPaths_.find(fd); it != openPaths_.end()) path = it->second;
    }
    if (const auto slash = path.rfind('/'); slash != std::string::npos && slash + 1 < path.size()) {
        const std::string name = path.substr(slash + 1);
        if (UdevDevicePtr device{udev_device_new_from_subsystem_sysname(u, "hidraw", name.c_str())}) return device;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return nullptr;
    return UdevDevicePtr(udev_device_new_from_devnum(u, 'c', st.st_rdev));
}

std::optional<std::string> LinuxHidAccess::usbNodeOf(int fd) {
    UdevDevicePtr hidraw = hidrawDevice(fd);
    if (!hidraw) return std::nullopt;
    // The parent belongs to `hidraw` and lives as long as it does.
    return usbDeviceNode(udev_device_get_parent_with_subsystem_devtype(hidraw.get(), "usb", "usb_device"));
}

bool LinuxHidAccess::getAttributes(NativeHandle device, HidAttributes& attributes) {
    const int fd = toFd(device);
    if (fd < 0) return false;
    hidraw_devinfo info{};
    if (::ioctl(fd, HIDIOCGRAWINFO, &info) < 0) {
        lastErrno_ = errno;
        return false;
    }
    attributes.VendorID = static_cast<std::uint16_t>(info.vendor);
    attributes.ProductID = static_cast<std::uint16_t>(info.product);
    attributes.VersionNumber = 0;
    if (UdevDevicePtr hidraw = hidrawDevice(fd)) {
        udev_device* usb = udev_device_get_parent_with_subsystem_devtype(hidraw.get(), "usb", "usb_device");
        if (const auto bcd = sysattrNumber(usb, "bcdDevice", 16)) {
            attributes.VersionNumber = static_cast<std::uint16_t>(*bcd);
        }
    }
    return true;
}

bool LinuxHidAccess::getPreparsedData(NativeHandle device, PreparsedData& data) {
    const int fd = toFd(device);
    if (fd < 0) return false;
    int size = 0;
    if (::ioctl(fd, HIDIOCGRDESCSIZE, &size) < 0) {
        lastErrno_ = errno;
        return false;
    }
    if (size < 0 || size > HID_MAX_DESCRIPTOR_SIZE) {
        lastErrno_ = EPROTO;
        return false;
    }
    auto descriptor = std::make_unique<hidraw_report_descriptor>();
    descriptor->size = static_cast<__u32>(size);
    if (::ioctl(fd, HIDIOCGRDESC, descriptor.get()) < 0) {
        lastErrno_ = errno;
        return false;
    }
    data.descriptor.assign(descriptor->value, descriptor->value + size);
    data.native = nullptr;
    return true;
}

bool LinuxHidAccess::getIndexedString(NativeHandle device, std::uint32_t index, std::span<char16_t> buffer) {
    const int fd = toFd(device);
    if (fd < 0 || index > 0xFF || buffer.empty()) return false;
    const auto node = usbNodeOf(fd);
    if (!node) {
        lastErrno_ = ENODEV;
        return false;
    }

    // A failed request keeps its errno; an answer that is no string descriptor is out of the protocol.
    int error = 0;
    const auto failed = [&](bool requestFailed) {
        lastErrno_ = requestFailed ? error : EPROTO;
        return false;
    };
    std::array<std::uint8_t, 255> answer{};
    // String 0 lists the languages; strings are read in the first of them.
    auto length = getDescriptor(*node, 0x0300, 0, answer, &error);
    if (!length || *length < 2 || answer[1] != kStringDescriptorType) return failed(!length);
    if (index != 0) {
        if (*length < 4) return failed(false);
        const std::uint16_t language = static_cast<std::uint16_t>(answer[2] | (answer[3] << 8));
        answer.fill(0);
        length = getDescriptor(*node, static_cast<std::uint16_t>(0x0300 | index), language, answer, &error);
        if (!length || *length < 2 || answer[1] != kStringDescriptorType) return failed(!length);
    }
    const std::size_t bytes = std::min<std::size_t>(*length, answer[0]);
    if (bytes < 2) return failed(false);
    const std::size_t units = (bytes - 2) / 2;
    const std::size_t copied = std::min(units, buffer.size());
    for (std::size_t i = 0; i < copied; ++i) {
        buffer[i] = static_cast<char16_t>(answer[2 + 2 * i] | (answer[3 + 2 * i] << 8));
    }
    if (copied < buffer.size()) buffer[copied] = u'\0';
    return true;
}

bool LinuxHidAccess::setFeature(NativeHandle device, std::span<const std::uint8_t> report) {
    const int fd = toFd(device);
    if (fd < 0 || report.empty() || report.size() > kMaxFeatureLength) return false;
    // The kernel only reads the buffer for a set request.
    if (::ioctl(fd, HIDIOCSFEATURE(report.size()), const_cast<std::uint8_t*>(report.data())) >= 0) return true;
    lastErrno_ = errno;
    return false;
}

bool LinuxHidAccess::getFeature(NativeHandle device, std::span<std::uint8_t> report) {
    const int fd = toFd(device);
    if (fd < 0 || report.empty() || report.size() > kMaxFeatureLength) return false;
    const std::uint8_t reportId = report[0];
    const int length = ::ioctl(fd, HIDIOCGFEATURE(report.size()), report.data());
    if (length < 0) {
        lastErrno_ = errno;
        return false;
    }
    // A shorter reply, or one of another report, leaves bytes of an earlier
    // reply in the buffer that would pass for this one's.
    if (static_cast<std::size_t>(length) != report.size() || report[0] != reportId) {
        lastErrno_ = EPROTO;
        return false;
    }
    return true;
}

} // namespace

std::unique_ptr<HidAccess> createSystemHidAccess() {
    return std::make_unique<LinuxHidAccess>();
}

} // namespace padflash::platform
