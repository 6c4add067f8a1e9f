#pragma once
// Helpers for programs that run as padsim's child: the files padsim keeps
// (flash, request log), udev events, and the raw hidraw and usbfs requests.
// The test directory comes from PADSIM_TEST_DIR, which the CTest command sets.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <libudev.h>
#include <linux/hidraw.h>
#include <linux/usbdevice_fs.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace padsim_test {

inline std::string testDir() {
    const char* dir = std::getenv("PADSIM_TEST_DIR");
    return dir ? dir : ".";
}
inline std::string flashPath() { return testDir() + "/flash.bin"; }
inline std::string logPath() { return testDir() + "/requests.log"; }
// With --pads N (add_padsim_pads_test): the flash of the pad at `port`, and
// the file that names the ports signal USR1 acts on.
inline std::string padFlashPath(const std::string& port) { return testDir() + "/pads/" + port + ".bin"; }
inline std::string controlPath() { return testDir() + "/control"; }

inline std::vector<std::uint8_t> readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void writeBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::string readText(const std::string& path) {
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

inline std::vector<std::string> logLines() {
    std::ifstream in(logPath());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

inline std::size_t countContaining(const std::vector<std::string>& lines, const std::string& needle) {
    std::size_t n = 0;
    for (const auto& line : lines) n += line.find(needle) != std::string::npos;
    return n;
}

// The probe request as the request log writes it.
inline constexpr char ProbeLogText[] = "CONTROL 80 06 03fe 5865 00ff";
// padsim announces every mode change of the pad with this line.
inline constexpr char SwitchLogText[] = "SWITCH ";

// Page numbers of the page writes in the log, in order.
inline std::vector<int> loggedWritePages(const std::vector<std::string>& lines) {
    std::vector<int> pages;
    const std::string marker = "SET_FEATURE 01a8";
    for (const auto& line : lines)
        if (const auto at = line.find(marker); at != std::string::npos)
            pages.push_back(std::stoi(line.substr(at + marker.size(), 2), nullptr, 16));
    return pages;
}

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Fd& operator=(Fd&&) = delete;
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

private:
    int fd_;
};

// A USB GET_DESCRIPTOR on a usbfs node. nullopt with errno kept on failure.
inline std::optional<std::vector<std::uint8_t>> getDescriptor(const std::string& node, std::uint16_t value,
                                                              std::uint16_t index, std::uint16_t length = 255) {
    Fd fd(::open(node.c_str(), O_RDWR | O_CLOEXEC));
    if (!fd.valid()) return std::nullopt;
    std::vector<std::uint8_t> data(length);
    usbdevfs_ctrltransfer transfer{};
    transfer.bRequestType = 0x80;
    transfer.bRequest = 6;
    transfer.wValue = value;
    transfer.wIndex = index;
    transfer.wLength = length;
    transfer.timeout = 1000;
    transfer.data = data.data();
    const int result = ::ioctl(fd.get(), USBDEVFS_CONTROL, &transfer);
    if (result < 0) return std::nullopt;
    data.resize(static_cast<std::size_t>(result));
    return data;
}

// A USB string as ASCII text, read the way the HID layer reads it.
inline std::optional<std::string> usbString(const std::string& node, std::uint8_t index) {
    const auto languages = getDescriptor(node, 0x0300, 0);
    if (!languages || languages->size() < 4) return std::nullopt;
    const std::uint16_t language = static_cast<std::uint16_t>((*languages)[2] | (*languages)[3] << 8);
    const auto descriptor = getDescriptor(node, static_cast<std::uint16_t>(0x0300 | index), language);
    if (!descriptor || descriptor->size() < 2) return std::nullopt;
    std::string text;
    for (std::size_t i = 2; i + 1 < descriptor->size() && i < (*descriptor)[0]; i += 2)
        text += static_cast<char>((*descriptor)[i]);
    return text;
}

struct UsbNodeDevice {
    std::string sysname; // "1-1"
    std::string node;    // /dev/bus/usb/001/002
};

// The USB device (not interface) whose idVendor and idProduct match.
inline std::optional<UsbNodeDevice> findUsbDevice(std::uint16_t vendor, std::uint16_t product) {
    namespace fs = std::filesystem;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/sys/bus/usb/devices", error)) {
        const std::string dir = entry.path().string();
        const std::string vid = readText(dir + "/idVendor");
        const std::string pid = readText(dir + "/idProduct");
        if (vid.empty() || std::stoul(vid, nullptr, 16) != vendor || std::stoul(pid, nullptr, 16) != product) continue;
        char node[64];
        std::snprintf(node, sizeof node, "/dev/bus/usb/%03lu/%03lu", std::stoul(readText(dir + "/busnum")),
                      std::stoul(readText(dir + "/devnum")));
        return UsbNodeDevice{entry.path().filename().string(), node};
    }
    return std::nullopt;
}

// The hidraw node whose HIDIOCGRAWINFO names this vendor and product.
inline std::optional<std::string> findHidraw(std::uint16_t vendor, std::uint16_t product) {
    namespace fs = std::filesystem;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/sys/class/hidraw", error)) {
        const std::string node = "/dev/" + entry.path().filename().string();
        Fd fd(::open(node.c_str(), O_RDWR | O_CLOEXEC));
        hidraw_devinfo info{};
        if (fd.valid() && ::ioctl(fd.get(), HIDIOCGRAWINFO, &info) == 0 &&
            static_cast<std::uint16_t>(info.vendor) == vendor && static_cast<std::uint16_t>(info.product) == product)
            return node;
    }
    return std::nullopt;
}

struct UdevEvent {
    std::string action;
    std::string subsystem;
    std::string sysname;
};

// Listens to udev events from its construction on.
class UdevMonitor {
public:
    UdevMonitor() : udev_(udev_new()) {
        monitor_ = udev_monitor_new_from_netlink(udev_, "udev");
        udev_monitor_enable_receiving(monitor_);
    }
    ~UdevMonitor() {
        udev_monitor_unref(monitor_);
        udev_unref(udev_);
    }
    UdevMonitor(const UdevMonitor&) = delete;
    UdevMonitor& operator=(const UdevMonitor&) = delete;

    // Collects events until one with this action and subsystem arrives (true)
    // or the time runs out (false): a bounded wait for the device's own delay.
    bool waitFor(const std::string& action, const std::string& subsystem,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{udev_monitor_get_fd(monitor_), POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            udev_device* device = udev_monitor_receive_device(monitor_);
            if (!device) continue;
            UdevEvent event{value(udev_device_get_action(device)), value(udev_device_get_subsystem(device)),
                            value(udev_device_get_sysname(device))};
            udev_device_unref(device);
            events.push_back(event);
            if (event.action == action && event.subsystem == subsystem) return true;
        }
    }

    std::vector<UdevEvent> events;

private:
    static std::string value(const char* text) { return text ? text : ""; }
    udev* udev_;
    udev_monitor* monitor_;
};

} // namespace padsim_test
