// HID access through hidraw: sysfs lists the nodes, hidraw ioctls carry
// attributes, the report descriptor and feature reports, and indexed strings
// are read from the parent USB device through usbfs.
//
// The device lookup runs over every HID device of the machine, often, so it
// reads only what is asked for: the listing keeps each node's sysfs path, and
// the IDs, the USB device's version and its usbfs node are read from sysfs
// files beside that path when they are wanted, without a walk through udev
// (which remains for a node opened by another name).
#include "padflash/hid_access.h"

#include <dirent.h>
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
#include <filesystem>
#include <map>
#include <mutex>

#include "padflash/hid_descriptor_parser.h"
#include "padflash/system_error.h"
#include "udev_handles.h"
#include "padflash/unique_fd.h"
#include "usbfs_control.h"

namespace padflash::platform {
namespace {

using namespace linux_detail;

// The size field of an ioctl request number has 14 bits.
constexpr std::size_t kMaxFeatureLength = (1u << 14) - 1;
constexpr std::uint8_t kStringDescriptorType = 3;
constexpr const char* kHidrawClassDir = "/sys/class/hidraw";

int toFd(NativeHandle handle) { return handle >= 0 && handle <= INT_MAX ? static_cast<int>(handle) : -1; }

struct ListedNode {
    unsigned long number = 0;
    std::string devnode;
    // The hidraw node's sysfs path: its HID parent carries a sequence number
    // that the kernel never hands out twice, so a re-attached device differs
    // even when it gets the same /dev/hidrawN.
    std::string syspath;
    // From HID_ID of the HID parent, read when first asked for.
    std::optional<std::optional<HidAttributes>> ids;
};


// The parent of a sysfs path by its text, as the kernel lays devices out:
// /sys/devices/.../1-1/1-1:1.0/0003:VVVV:PPPP.NNNN/hidraw/hidrawK.
std::string parentDir(const std::string& path, int levels) {
    std::string dir = path;
    for (int i = 0; i < levels; ++i) {
        const auto slash = dir.rfind('/');
        if (slash == std::string::npos || slash == 0) return {};
        dir.resize(slash);
    }
    return dir;
}
// The HID device of a hidraw node (".../hidraw/hidrawK" off it) and the USB
// device above its interface.
std::string hidDeviceDir(const std::string& hidrawSyspath) { return parentDir(hidrawSyspath, 2); }
std::string usbDeviceDir(const std::string& hidrawSyspath) { return parentDir(hidrawSyspath, 4); }

// A small sysfs file without its trailing line feed; nullopt when unreadable.
std::optional<std::string> readSysfsText(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return std::nullopt;
    std::array<char, 4096> buffer{};
    ssize_t n;
    do {
        n = ::read(fd.get(), buffer.data(), buffer.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) return std::nullopt;
    std::string text(buffer.data(), static_cast<std::size_t>(n));
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

std::optional<unsigned long> readSysfsNumber(const std::string& path, int base) {
    const auto text = readSysfsText(path);
    return text ? parseSysfsNumber(*text, base) : std::nullopt;
}

// HID_ID ("0003:0000040B:00005865") from the HID device's uevent.
std::optional<HidAttributes> hidIds(const std::string& hidrawSyspath) {
    const std::string dir = hidDeviceDir(hidrawSyspath);
    const auto uevent = dir.empty() ? std::nullopt : readSysfsText(dir + "/uevent");
    if (!uevent) return std::nullopt;
    const auto at = uevent->find("HID_ID=");
    if (at != 0 && (at == std::string::npos || (*uevent)[at - 1] != '\n')) return std::nullopt;
    unsigned bus = 0, vendor = 0, product = 0;
    if (std::sscanf(uevent->c_str() + at + 7, "%x:%x:%x", &bus, &vendor, &product) != 3) return std::nullopt;
    HidAttributes attributes;
    attributes.VendorID = static_cast<std::uint16_t>(vendor);
    attributes.ProductID = static_cast<std::uint16_t>(product);
    return attributes;
}

// The HID device's report descriptor as sysfs gives it to anyone, without
// opening the node; nullopt when it cannot be read.
std::optional<std::vector<std::uint8_t>> listedReportDescriptor(const std::string& hidrawSyspath) {
    const std::string dir = hidDeviceDir(hidrawSyspath);
    if (dir.empty()) return std::nullopt;
    UniqueFd fd(::open((dir + "/report_descriptor").c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return std::nullopt;
    std::vector<std::uint8_t> descriptor(HID_MAX_DESCRIPTOR_SIZE);
    std::size_t total = 0;
    for (;;) {
        const ssize_t n = ::read(fd.get(), descriptor.data() + total, descriptor.size() - total);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0 || (total += static_cast<std::size_t>(n)) == descriptor.size()) break;
    }
    descriptor.resize(total);
    return descriptor;
}

class LinuxHidAccess final : public HidAccess {
public:
    bool openDeviceList() override;
    bool enumerateInterface(std::uint32_t index) override { return index < nodes_.size(); }
    std::optional<std::string> interfacePath(std::uint32_t index) override {
        if (index >= nodes_.size()) return noValue<std::string>(ENOENT);
        return nodes_[index].devnode;
    }
    std::optional<std::string> interfaceInstanceId(std::uint32_t index) override {
        if (index >= nodes_.size()) return noValue<std::string>(ENOENT);
        return nodes_[index].syspath;
    }
    std::optional<HidAttributes> listedAttributes(std::uint32_t index) override {
        if (index >= nodes_.size()) return std::nullopt;
        ListedNode& node = nodes_[index];
        if (!node.ids) node.ids = hidIds(node.syspath);
        return *node.ids;
    }
    std::optional<HidCaps> listedCaps(std::uint32_t index) override {
        if (index >= nodes_.size()) return std::nullopt;
        const auto descriptor = listedReportDescriptor(nodes_[index].syspath);
        HidCaps caps;
        if (!descriptor || descriptor->empty() || !parseReportDescriptor(*descriptor, caps)) return std::nullopt;
        return caps;
    }
    // The USB device's sysfs name is its port ("1-1.3"); read from the
    // path alone, nothing is opened.
    std::optional<std::string> listedPort(std::uint32_t index) override {
        if (index >= nodes_.size()) return std::nullopt;
        const std::string dir = usbDeviceDir(nodes_[index].syspath);
        const auto slash = dir.rfind('/');
        if (dir.empty() || slash == std::string::npos) return std::nullopt;
        std::string name = dir.substr(slash + 1);
        if (name.find('-') == std::string::npos || name.find(':') != std::string::npos) return std::nullopt;
        return name;
    }
    std::optional<std::string> listedSerial(std::uint32_t index) override {
        if (index >= nodes_.size()) return std::nullopt;
        const std::string dir = usbDeviceDir(nodes_[index].syspath);
        auto serial = dir.empty() ? std::nullopt : readSysfsText(dir + "/serial");
        if (serial && serial->empty()) return std::nullopt;
        return serial;
    }
    void closeDeviceList() override { nodes_.clear(); }

    NativeHandle open(const std::string& path) override;
    bool getAttributes(NativeHandle device, HidAttributes& attributes) override;
    bool getPreparsedData(NativeHandle device, PreparsedData& data) override;
    bool getCaps(const PreparsedData& data, HidCaps& caps) override {
        // A descriptor that does not parse is out of the protocol.
        return parseReportDescriptor(data.descriptor, caps) || fail(EPROTO);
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
    // Every failure leaves its own reason, so that lastError() never reports
    // an older one: false, or nullopt, after recording `error`.
    bool fail(int error) {
        lastErrno_ = error;
        return false;
    }
    template <typename T>
    std::optional<T> noValue(int error) {
        lastErrno_ = error;
        return std::nullopt;
    }

    udev* context();
    // The sysfs path of the hidraw node an open handle is on.
    std::optional<std::string> hidrawSyspath(int fd, bool listed);
    std::optional<unsigned long> usbDeviceNumber(int fd, const char* name, int base);
    std::optional<std::string> usbNodeOf(int fd);

    UdevPtr udev_;
    std::vector<ListedNode> nodes_;
    std::mutex openMutex_;
    std::map<int, std::string> openPaths_; // what each handle was opened as
    // Device node to sysfs path as the latest listing saw them; kept past
    // closeDeviceList, since callers open what they listed after closing it.
    std::map<std::string, std::string> listedSyspaths_;
    std::atomic<int> lastErrno_{0};
};

udev* LinuxHidAccess::context() {
    if (!udev_) udev_.reset(udev_new());
    return udev_.get();
}

// The kernel's own list of hidraw nodes, /sys/class/hidraw: one directory
// read and one link read per node. (A libudev enumeration builds a device
// object per node, resolving every path component, which made the listing
// the larger part of a lookup's cost per HID device.)
bool LinuxHidAccess::openDeviceList() {
    nodes_.clear();
    DIR* dir = ::opendir(kHidrawClassDir);
    // Without the hidraw class there is no hidraw device (yet, or any more,
    // as when its driver is unloaded): an empty list, so that devices
    // listed before count as gone.
    if (!dir && errno == ENOENT) {
        std::lock_guard lock(openMutex_);
        listedSyspaths_.clear();
        return true;
    }
    if (!dir) return fail(errno);
    while (const dirent* entry = ::readdir(dir)) {
        if (std::strncmp(entry->d_name, "hidraw", 6) != 0) continue;
        const std::string link = std::string(kHidrawClassDir) + "/" + entry->d_name;
        std::array<char, 4096> target{};
        const ssize_t length = ::readlink(link.c_str(), target.data(), target.size() - 1);
        if (length <= 0) continue;
        // The link leads to the device's own path (relative, as the kernel makes it).
        const std::filesystem::path resolved =
            (std::filesystem::path(kHidrawClassDir) / std::string(target.data(), static_cast<std::size_t>(length)))
                .lexically_normal();
        ListedNode node;
        node.number = std::strtoul(entry->d_name + 6, nullptr, 10);
        // The kernel names a hidraw node after its class device.
        node.devnode = std::string("/dev/") + entry->d_name;
        // A device being removed loses its node before its sysfs entry, and
        // its "remove" event may arrive in between: without a node it is gone.
        struct stat nodeStatus {};
        if (::stat(node.devnode.c_str(), &nodeStatus) != 0 && errno == ENOENT) continue;
        node.syspath = resolved.string();
        nodes_.push_back(std::move(node));
    }
    ::closedir(dir);
    // hidraw numbers give the order in which the devices appeared.
    std::sort(nodes_.begin(), nodes_.end(),
              [](const ListedNode& a, const ListedNode& b) { return a.number < b.number; });
    std::lock_guard lock(openMutex_);
    listedSyspaths_.clear();
    for (const ListedNode& node : nodes_) listedSyspaths_[node.devnode] = node.syspath;
    return true;
}

NativeHandle LinuxHidAccess::open(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        fail(errno);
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
    fail(error);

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

// By the name the handle was opened as, where the latest listing saw that
// node; else (or when `listed` is false) through udev, by that name or by the
// node's device number (for a node opened through another name).
std::optional<std::string> LinuxHidAccess::hidrawSyspath(int fd, bool listed) {
    if (fd < 0) return std::nullopt;
    std::string path;
    {
        std::lock_guard lock(openMutex_);
        if (auto it = openPaths_.find(fd); it != openPaths_.end()) path = it->second;
        if (auto it = listedSyspaths_.find(path); listed && it != listedSyspaths_.end()) return it->second;
    }
    udev* u = context();
    if (!u) return std::nullopt;
    UdevDevicePtr device;
    if (const auto slash = path.rfind('/'); slash != std::string::npos && slash + 1 < path.size()) {
        device.reset(udev_device_new_from_subsystem_sysname(u, "hidraw", path.substr(slash + 1).c_str()));
    }
    struct stat st {};
    if (!device && ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode)) {
        device.reset(udev_device_new_from_devnum(u, 'c', st.st_rdev));
    }
    const char* syspath = device ? udev_device_get_syspath(device.get()) : nullptr;
    if (!syspath) return std::nullopt;
    return std::string(syspath);
}

// A sysfs number of the USB device a handle's node belongs to. The path the
// listing saw is tried first: it names the device for as long as it is
// attached (the HID device's sequence number is never reused), so a file
// found there is this device's.
std::optional<unsigned long> LinuxHidAccess::usbDeviceNumber(int fd, const char* name, int base) {
    for (const bool listed : {true, false}) {
        const auto syspath = hidrawSyspath(fd, listed);
        const std::string usb = syspath ? usbDeviceDir(*syspath) : std::string();
        if (usb.empty()) continue;
        if (const auto value = readSysfsNumber(usb + "/" + name, base)) return value;
    }
    return std::nullopt;
}

std::optional<std::string> LinuxHidAccess::usbNodeOf(int fd) {
    const auto bus = usbDeviceNumber(fd, "busnum", 10);
    const auto dev = bus ? usbDeviceNumber(fd, "devnum", 10) : std::nullopt;
    if (!dev) return std::nullopt;
    char node[64];
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03lu/%03lu", *bus, *dev);
    return std::string(node);
}

bool LinuxHidAccess::getAttributes(NativeHandle device, HidAttributes& attributes) {
    const int fd = toFd(device);
    if (fd < 0) return fail(EBADF);
    hidraw_devinfo info{};
    if (::ioctl(fd, HIDIOCGRAWINFO, &info) < 0) return fail(errno);
    attributes.VendorID = static_cast<std::uint16_t>(info.vendor);
    attributes.ProductID = static_cast<std::uint16_t>(info.product);
    // The version is the USB device's bcdDevice: one sysfs file.
    const auto bcd = usbDeviceNumber(fd, "bcdDevice", 16);
    attributes.VersionNumber = static_cast<std::uint16_t>(bcd.value_or(0));
    return true;
}

bool LinuxHidAccess::getPreparsedData(NativeHandle device, PreparsedData& data) {
    const int fd = toFd(device);
    if (fd < 0) return fail(EBADF);
    int size = 0;
    if (::ioctl(fd, HIDIOCGRDESCSIZE, &size) < 0) return fail(errno);
    if (size < 0 || size > HID_MAX_DESCRIPTOR_SIZE) return fail(EPROTO);
    auto descriptor = std::make_unique<hidraw_report_descriptor>();
    descriptor->size = static_cast<__u32>(size);
    if (::ioctl(fd, HIDIOCGRDESC, descriptor.get()) < 0) return fail(errno);
    data.descriptor.assign(descriptor->value, descriptor->value + size);
    data.native = nullptr;
    return true;
}

bool LinuxHidAccess::getIndexedString(NativeHandle device, std::uint32_t index, std::span<char16_t> buffer) {
    const int fd = toFd(device);
    if (fd < 0) return fail(EBADF);
    if (index > 0xFF || buffer.empty()) return fail(EINVAL);
    const auto node = usbNodeOf(fd);
    if (!node) return fail(ENODEV);

    // A failed request keeps its errno; an answer that is no string descriptor is out of the protocol.
    int error = 0;
    const auto failed = [&](bool requestFailed) { return fail(requestFailed ? error : EPROTO); };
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
    if (fd < 0) return fail(EBADF);
    if (report.empty() || report.size() > kMaxFeatureLength) return fail(EINVAL);
    // The kernel only reads the buffer for a set request.
    if (::ioctl(fd, HIDIOCSFEATURE(report.size()), const_cast<std::uint8_t*>(report.data())) >= 0) return true;
    return fail(errno);
}

bool LinuxHidAccess::getFeature(NativeHandle device, std::span<std::uint8_t> report) {
    const int fd = toFd(device);
    if (fd < 0) return fail(EBADF);
    if (report.empty() || report.size() > kMaxFeatureLength) return fail(EINVAL);
    const std::uint8_t reportId = report[0];
    const int length = ::ioctl(fd, HIDIOCGFEATURE(report.size()), report.data());
    if (length < 0) return fail(errno);
    // A shorter reply, or one of another report, leaves bytes of an earlier
    // reply in the buffer that would pass for this one's.
    if (static_cast<std::size_t>(length) != report.size() || report[0] != reportId) return fail(EPROTO);
    return true;
}

} // namespace

std::unique_ptr<HidAccess> createSystemHidAccess() { return std::make_unique<LinuxHidAccess>(); }

} // namespace padflash::platform
