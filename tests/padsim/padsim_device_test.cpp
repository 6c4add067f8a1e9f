// padsim seen from a program inside it, with nothing but sysfs, libudev and
// the raw hidraw and usbfs ioctls: the tree it builds, the probe and the
// re-enumeration, the loader's reports, and the way back to application mode.
// Each test runs in a fresh padsim (one CTest per test, see CMakeLists.txt).
#include "padsim_test_support.h"

#include <algorithm>
#include <csignal>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>

namespace padsim_test {
namespace {

constexpr std::uint16_t AppVid = 0x11C0;
constexpr std::uint16_t AppPid = 0x4650;
constexpr std::uint16_t IspVid = 0x040B;
constexpr std::uint16_t IspPid = 0x5865;
constexpr std::size_t ReportLength = 265;

// A 265-byte feature report with the given ID, command and page.
std::vector<std::uint8_t> report(std::uint8_t id, std::uint8_t command, std::uint8_t page = 0) {
    std::vector<std::uint8_t> bytes(ReportLength, 0);
    bytes[0] = id;
    bytes[1] = command;
    bytes[2] = page;
    bytes[4] = 0x01;
    return bytes;
}

int setFeature(int fd, std::vector<std::uint8_t> bytes) {
    return ::ioctl(fd, HIDIOCSFEATURE(bytes.size()), bytes.data());
}

std::vector<std::uint8_t> readPage(int fd, std::uint8_t page) {
    EXPECT_EQ(setFeature(fd, report(2, 0xAA, page)), static_cast<int>(ReportLength));
    std::vector<std::uint8_t> reply(ReportLength, 0);
    reply[0] = 1;
    EXPECT_EQ(::ioctl(fd, HIDIOCGFEATURE(reply.size()), reply.data()), static_cast<int>(ReportLength));
    return {reply.begin() + 1, reply.begin() + 257};
}

// While it lives, SIGALRM arrives every 20 ms and interrupts a blocking call
// (no SA_RESTART), so a call that waits for good fails with EINTR instead of
// hanging the test. Repeating, because a signal that lands just before the
// call starts interrupts nothing.
class Interrupter {
public:
    Interrupter() {
        struct sigaction action {};
        action.sa_handler = [](int) {};
        ::sigaction(SIGALRM, &action, &previous_);
        const itimerval every{{0, 20000}, {0, 20000}};
        ::setitimer(ITIMER_REAL, &every, nullptr);
    }
    ~Interrupter() {
        const itimerval off{};
        ::setitimer(ITIMER_REAL, &off, nullptr);
        ::sigaction(SIGALRM, &previous_, nullptr);
    }
    Interrupter(const Interrupter&) = delete;
    Interrupter& operator=(const Interrupter&) = delete;

private:
    struct sigaction previous_ {};
};

std::string versionOf(const std::vector<std::uint8_t>& flash) {
    const char* digits = "0123456789ABCDEF";
    const std::uint8_t major = flash.at(0xF7FC);
    const std::uint8_t minor = flash.at(0xF7FD);
    return {major < 16 ? digits[major] : '?', digits[minor >> 4], digits[minor & 0xF]};
}

TEST(PadsimTree, IsLaidOutAsTheKernelLaysItOut) {
    EXPECT_EQ(readText("/sys/bus/usb/devices/usb1/maxchild"), "4");
    EXPECT_EQ(readText("/sys/bus/usb/devices/usb1/bDeviceClass"), "09");
    EXPECT_TRUE(std::filesystem::exists("/dev/bus/usb/001/001"));
    EXPECT_EQ(readText("/sys/bus/pci/devices/0000:00:14.0/class"), "0x0c0330");

    const auto pad = findUsbDevice(AppVid, AppPid);
    ASSERT_TRUE(pad);
    EXPECT_EQ(pad->sysname, "1-1");
    const std::string dir = "/sys/bus/usb/devices/" + pad->sysname;
    EXPECT_EQ(readText(dir + "/bDeviceClass"), "00");
    EXPECT_EQ(readText(dir + "/product"), "Virtual Gamepad");
    const auto descriptors = readBytes(dir + "/descriptors");
    ASSERT_GE(descriptors.size(), 18u);
    EXPECT_EQ(descriptors[0], 18);
    EXPECT_EQ(descriptors[8] | descriptors[9] << 8, AppVid);
    EXPECT_EQ(descriptors[10] | descriptors[11] << 8, AppPid);
    EXPECT_EQ(readText(dir + "/" + pad->sysname + ":1.0/bInterfaceClass"), "03");

    // The hidraw node leads through libudev to the HID device and the USB device.
    struct stat st {};
    ASSERT_EQ(::stat("/dev/hidraw0", &st), 0);
    ASSERT_TRUE(S_ISCHR(st.st_mode));
    udev* u = udev_new();
    udev_device* hidraw = udev_device_new_from_devnum(u, 'c', st.st_rdev);
    ASSERT_NE(hidraw, nullptr);
    udev_device* hid = udev_device_get_parent_with_subsystem_devtype(hidraw, "hid", nullptr);
    ASSERT_NE(hid, nullptr);
    EXPECT_STREQ(udev_device_get_property_value(hid, "HID_ID"), "0003:000011C0:00004650");
    EXPECT_EQ(std::string(udev_device_get_sysname(hid)).substr(0, 15), "0003:11C0:4650.");
    udev_device* usb = udev_device_get_parent_with_subsystem_devtype(hidraw, "usb", "usb_device");
    ASSERT_NE(usb, nullptr);
    EXPECT_STREQ(udev_device_get_sysname(usb), "1-1");
    char node[64];
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d", std::atoi(udev_device_get_sysattr_value(usb, "busnum")),
                  std::atoi(udev_device_get_sysattr_value(usb, "devnum")));
    EXPECT_EQ(node, pad->node);
    udev_device_unref(hidraw);
    udev_unref(u);

    // The report descriptor is the same in sysfs and through the ioctl.
    const auto sysfsDescriptor = readBytes("/sys/class/hidraw/hidraw0/device/report_descriptor");
    Fd fd(::open("/dev/hidraw0", O_RDWR));
    ASSERT_TRUE(fd.valid());
    int size = 0;
    ASSERT_EQ(::ioctl(fd.get(), HIDIOCGRDESCSIZE, &size), 0);
    hidraw_report_descriptor descriptor{};
    descriptor.size = static_cast<std::uint32_t>(size);
    ASSERT_EQ(::ioctl(fd.get(), HIDIOCGRDESC, &descriptor), 0);
    EXPECT_EQ(sysfsDescriptor, std::vector<std::uint8_t>(descriptor.value, descriptor.value + size));
    EXPECT_EQ(sysfsDescriptor.at(3), 0x05) << "a gamepad usage";
}

TEST(PadsimTree, VersionStringCarriesTheFlashVersion) {
    const auto pad = findUsbDevice(AppVid, AppPid);
    ASSERT_TRUE(pad);
    const auto text = usbString(pad->node, 200);
    ASSERT_TRUE(text);
    ASSERT_GE(text->size(), 14u);
    EXPECT_EQ(text->substr(11, 3), versionOf(readBytes(flashPath())));
    EXPECT_EQ(usbString(pad->node, 1), "padsim");
}

TEST(PadsimProbe, StallsThenThePadComesBackAsTheIspDevice) {
    const auto pad = findUsbDevice(AppVid, AppPid);
    ASSERT_TRUE(pad);
    Fd appHidraw(::open("/dev/hidraw0", O_RDWR));
    ASSERT_TRUE(appHidraw.valid());
    UdevMonitor monitor;

    errno = 0;
    EXPECT_FALSE(getDescriptor(pad->node, 0x03FE, 0x5865));
    EXPECT_EQ(errno, EPIPE);
    ASSERT_TRUE(monitor.waitFor("add", "hidraw"));

    // The whole branch leaves children first and comes back parents first.
    std::vector<std::string> seen;
    for (const auto& event : monitor.events) seen.push_back(event.action + " " + event.subsystem);
    const std::vector<std::string> expected = {"remove hidraw", "remove hid", "remove usb", "remove usb",
                                               "add usb",       "add usb",    "add hid",    "add hidraw"};
    EXPECT_EQ(seen, expected);

    EXPECT_FALSE(findUsbDevice(AppVid, AppPid));
    const auto isp = findUsbDevice(IspVid, IspPid);
    ASSERT_TRUE(isp);
    EXPECT_EQ(isp->sysname, "1-1");
    EXPECT_NE(isp->node, pad->node) << "a new device number";
    EXPECT_EQ(usbString(isp->node, 1), "USB ISP");
    EXPECT_EQ(findHidraw(IspVid, IspPid), "/dev/hidraw0");

    // A descriptor opened before the change belongs to a device that is gone.
    hidraw_devinfo info{};
    EXPECT_EQ(::ioctl(appHidraw.get(), HIDIOCGRAWINFO, &info), -1);
    EXPECT_EQ(errno, ENODEV);
    {
        Interrupter interrupter;
        std::array<std::uint8_t, 8> input{};
        errno = 0;
        EXPECT_EQ(::read(appHidraw.get(), input.data(), input.size()), -1);
        EXPECT_EQ(errno, EIO) << "hidraw's answer to a read once its device is gone";
    }
    const std::array<std::uint8_t, 2> output{0, 1};
    EXPECT_EQ(::write(appHidraw.get(), output.data(), output.size()), -1);
    EXPECT_EQ(errno, ENODEV);

    EXPECT_EQ(countContaining(logLines(), ProbeLogText), 1u);
    EXPECT_EQ(countContaining(logLines(), "SWITCH isp"), 1u);
}

TEST(PadsimProbe, IgnoredWithIgnoreProbe) {
    const auto pad = findUsbDevice(AppVid, AppPid);
    ASSERT_TRUE(pad);
    EXPECT_FALSE(getDescriptor(pad->node, 0x03FE, 0x5865));
    // padsim logs a mode change before it answers the request that causes it.
    EXPECT_EQ(countContaining(logLines(), ProbeLogText), 1u);
    EXPECT_EQ(countContaining(logLines(), SwitchLogText), 0u);
    EXPECT_TRUE(findUsbDevice(AppVid, AppPid));
}

// --isp-on-winch: WINCH does what the probe request does, for systems whose
// programs cannot send the probe.
TEST(PadsimProbe, WinchStandsInForTheProbe) {
    ASSERT_TRUE(findHidraw(AppVid, AppPid));
    UdevMonitor monitor;
    ::kill(::getppid(), SIGWINCH);
    ASSERT_TRUE(monitor.waitFor("remove", "hidraw"));
    ASSERT_TRUE(monitor.waitFor("add", "hidraw"));
    EXPECT_EQ(countContaining(logLines(), "SWITCH isp"), 1u);
    EXPECT_TRUE(findHidraw(IspVid, IspPid));
    EXPECT_FALSE(findHidraw(AppVid, AppPid));
}

TEST(PadsimLoader, ErasesWritesReadsAndRejectsMalformedReports) {
    const auto node = findHidraw(IspVid, IspPid);
    ASSERT_TRUE(node);
    Fd fd(::open(node->c_str(), O_RDWR));
    ASSERT_TRUE(fd.valid());

    ASSERT_EQ(setFeature(fd.get(), report(2, 0xA7)), static_cast<int>(ReportLength));
    EXPECT_EQ(readBytes(flashPath()), std::vector<std::uint8_t>(65536, 0xFF));

    auto write = report(1, 0xA8, 3);
    for (std::size_t i = 0; i < 256; ++i) write[9 + i] = static_cast<std::uint8_t>(i * 7 + 1);
    ASSERT_EQ(setFeature(fd.get(), write), static_cast<int>(ReportLength));
    const std::vector<std::uint8_t> page(write.begin() + 9, write.end());
    const auto flash = readBytes(flashPath());
    ASSERT_EQ(flash.size(), 65536u);
    EXPECT_EQ(std::vector<std::uint8_t>(flash.begin() + 0x300, flash.begin() + 0x400), page);
    EXPECT_EQ(readPage(fd.get(), 3), page);
    EXPECT_EQ(readPage(fd.get(), 4), std::vector<std::uint8_t>(256, 0xFF));

    // Every report but a 265-byte one is refused, whatever it carries: the
    // kernel passes any length through to the loader.
    const auto resized = [](std::vector<std::uint8_t> bytes, std::size_t length) {
        bytes.resize(length);
        return bytes;
    };
    enum class Way { Set, Get };
    struct Bad {
        const char* what;
        Way way;
        std::vector<std::uint8_t> bytes;
    };
    const Bad bad[] = {
        {"short report", Way::Set, std::vector<std::uint8_t>(64, 0)},
        {"long report", Way::Set, std::vector<std::uint8_t>(266, 0)},
        {"erase one byte short", Way::Set, resized(report(2, 0xA7), ReportLength - 1)},
        {"erase one byte long", Way::Set, resized(report(2, 0xA7), ReportLength + 1)},
        {"page write one byte short", Way::Set, resized(write, ReportLength - 1)},
        {"page write one byte long", Way::Set, resized(write, ReportLength + 1)},
        {"unknown report ID", Way::Set, report(3, 0xA7)},
        {"unknown command", Way::Set, report(2, 0x55)},
        {"write on the command report", Way::Set, report(2, 0xA8)},
        {"erase on the data report", Way::Set, report(1, 0xA7)},
        {"fetch of the command report", Way::Get, resized({2}, ReportLength)},
        {"fetch one byte short", Way::Get, resized({1}, ReportLength - 1)},
        {"fetch one byte long", Way::Get, resized({1}, ReportLength + 1)},
    };
    for (auto b : bad) {
        errno = 0;
        if (b.way == Way::Set) EXPECT_EQ(setFeature(fd.get(), b.bytes), -1) << b.what;
        else EXPECT_EQ(::ioctl(fd.get(), HIDIOCGFEATURE(b.bytes.size()), b.bytes.data()), -1) << b.what;
        EXPECT_EQ(errno, EPIPE) << b.what;
    }
    EXPECT_EQ(readBytes(flashPath()), flash) << "rejected reports change nothing";
}

// Another program may compare the flash file with an image at any moment: it
// holds every page the moment that page's report returns, written in place
// (the same file throughout, never a rewritten copy).
TEST(PadsimLoader, FlashFileHoldsEveryPageWhenItsReportReturns) {
    const auto node = findHidraw(IspVid, IspPid);
    ASSERT_TRUE(node);
    Fd fd(::open(node->c_str(), O_RDWR));
    ASSERT_TRUE(fd.valid());
    ASSERT_EQ(setFeature(fd.get(), report(2, 0xA7)), static_cast<int>(ReportLength));
    struct stat before {};
    ASSERT_EQ(::stat(flashPath().c_str(), &before), 0);

    std::vector<std::uint8_t> expected(65536, 0xFF);
    for (unsigned page = 0; page < 256; ++page) {
        auto write = report(1, 0xA8, static_cast<std::uint8_t>(page));
        for (std::size_t i = 0; i < 256; ++i) write[9 + i] = static_cast<std::uint8_t>(page * 31 + i * 7 + 1);
        ASSERT_EQ(setFeature(fd.get(), write), static_cast<int>(ReportLength)) << "page " << page;
        std::copy(write.begin() + 9, write.end(), expected.begin() + page * 256);
        ASSERT_EQ(readBytes(flashPath()), expected) << "after page " << page;
    }
    struct stat after {};
    ASSERT_EQ(::stat(flashPath().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the pages went into the file in place";
}

TEST(PadsimLoader, ExitReturnsToApplicationModeWithTheNewVersion) {
    const auto node = findHidraw(IspVid, IspPid);
    ASSERT_TRUE(node);
    Fd fd(::open(node->c_str(), O_RDWR));
    ASSERT_TRUE(fd.valid());
    // The loader starts only a firmware whose every page was written.
    ASSERT_EQ(setFeature(fd.get(), report(2, 0xA7)), static_cast<int>(ReportLength));
    for (unsigned page = 0; page < 256; ++page) {
        auto write = report(1, 0xA8, static_cast<std::uint8_t>(page));
        std::fill(write.begin() + 9, write.end(), 0x00);
        if (page == 0xF7) {
            write[9 + 0xFC] = 0x02;
            write[9 + 0xFD] = 0x3A;
        }
        ASSERT_EQ(setFeature(fd.get(), write), static_cast<int>(ReportLength)) << page;
    }

    UdevMonitor monitor;
    ASSERT_EQ(setFeature(fd.get(), report(2, 0xA9)), static_cast<int>(ReportLength));
    ASSERT_TRUE(monitor.waitFor("add", "hidraw"));
    EXPECT_FALSE(findHidraw(IspVid, IspPid));
    const auto pad = findUsbDevice(AppVid, AppPid);
    ASSERT_TRUE(pad);
    const auto text = usbString(pad->node, 200);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->substr(11, 3), "23A");
}

TEST(PadsimLoader, FailingExitKeepsIspMode) {
    const auto node = findHidraw(IspVid, IspPid);
    ASSERT_TRUE(node);
    Fd fd(::open(node->c_str(), O_RDWR));
    EXPECT_EQ(setFeature(fd.get(), report(2, 0xA9)), -1);
    EXPECT_EQ(errno, EPIPE);
    EXPECT_EQ(setFeature(fd.get(), report(2, 0xA7)), -1) << "--fail-erase";
    EXPECT_EQ(countContaining(logLines(), SwitchLogText), 0u);
    EXPECT_TRUE(findHidraw(IspVid, IspPid));
}

// USR2 unplugs the same pad and plugs it in again, as after a power loss: a
// pad with valid firmware comes back running it.
TEST(PadsimReplug, ValidFirmwareComesBackInApplicationMode) {
    ASSERT_TRUE(findHidraw(AppVid, AppPid));
    UdevMonitor monitor;
    ::kill(::getppid(), SIGUSR2);
    ASSERT_TRUE(monitor.waitFor("remove", "hidraw"));
    ASSERT_TRUE(monitor.waitFor("add", "hidraw"));
    EXPECT_TRUE(findHidraw(AppVid, AppPid));
    EXPECT_FALSE(findHidraw(IspVid, IspPid));
    EXPECT_EQ(readText(flashPath() + ".state"), "valid");
}

// An erased pad stays in its loader: the exit command and a re-plug both
// bring it back in ISP mode, and the flash file's sidecar says why.
TEST(PadsimReplug, ErasedPadComesBackInIspMode) {
    const auto node = findHidraw(IspVid, IspPid);
    ASSERT_TRUE(node);
    {
        Fd fd(::open(node->c_str(), O_RDWR));
        ASSERT_EQ(setFeature(fd.get(), report(2, 0xA7)), static_cast<int>(ReportLength));
        UdevMonitor monitor;
        ASSERT_EQ(setFeature(fd.get(), report(2, 0xA9)), static_cast<int>(ReportLength));
        ASSERT_TRUE(monitor.waitFor("add", "hidraw"));
    }
    EXPECT_EQ(countContaining(logLines(), "SWITCH isp"), 1u);
    EXPECT_TRUE(findHidraw(IspVid, IspPid));
    EXPECT_FALSE(findHidraw(AppVid, AppPid));
    EXPECT_EQ(readText(flashPath() + ".state"), "incomplete");

    UdevMonitor monitor;
    ::kill(::getppid(), SIGUSR2);
    ASSERT_TRUE(monitor.waitFor("remove", "hidraw"));
    ASSERT_TRUE(monitor.waitFor("add", "hidraw"));
    EXPECT_TRUE(findHidraw(IspVid, IspPid));
    EXPECT_FALSE(findHidraw(AppVid, AppPid));
}

TEST(PadsimExtraDevices, HubKeyboardAndMouseComeBeforeThePad) {
    EXPECT_EQ(readText("/sys/bus/usb/devices/1-1/bDeviceClass"), "09");
    EXPECT_EQ(readText("/sys/bus/usb/devices/1-1/maxchild"), "4");
    EXPECT_EQ(findHidraw(0x046D, 0xC31C), "/dev/hidraw0");
    EXPECT_EQ(findHidraw(0x046D, 0xC077), "/dev/hidraw1");
    EXPECT_EQ(findHidraw(AppVid, AppPid), "/dev/hidraw2");
    const auto pad = findUsbDevice(AppVid, AppPid);
    ASSERT_TRUE(pad);
    EXPECT_EQ(pad->sysname, "1-2");
    const auto keyboard = findUsbDevice(0x046D, 0xC31C);
    ASSERT_TRUE(keyboard);
    EXPECT_EQ(keyboard->sysname, "1-1.1");

    // Only the pad reacts to the probe.
    EXPECT_FALSE(getDescriptor(keyboard->node, 0x03FE, 0x5865));
    EXPECT_EQ(countContaining(logLines(), SwitchLogText), 0u);
    EXPECT_EQ(findHidraw(AppVid, AppPid), "/dev/hidraw2");
}

// --extra-hid N: N keyboards behind hubs, every one of them ahead of the pad.
TEST(PadsimExtraHid, KeyboardsComeBeforeThePad) {
    const char* given = std::getenv("PADSIM_EXTRA_HID");
    ASSERT_TRUE(given) << "the CTest sets PADSIM_EXTRA_HID to padsim's --extra-hid";
    const unsigned count = static_cast<unsigned>(std::stoul(given));
    std::vector<std::string> keyboards;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/sys/class/hidraw", error)) {
        const std::string node = "/dev/" + entry.path().filename().string();
        Fd fd(::open(node.c_str(), O_RDWR | O_CLOEXEC));
        hidraw_devinfo info{};
        ASSERT_TRUE(fd.valid()) << node;
        ASSERT_EQ(::ioctl(fd.get(), HIDIOCGRAWINFO, &info), 0) << node;
        if (static_cast<std::uint16_t>(info.vendor) == 0x046D) keyboards.push_back(node);
    }
    EXPECT_EQ(keyboards.size(), count);
    EXPECT_EQ(findHidraw(IspVid, IspPid), "/dev/hidraw" + std::to_string(count));
    EXPECT_EQ(readText("/sys/bus/usb/devices/1-3/bDeviceClass"), "09");
    EXPECT_TRUE(findUsbDevice(0x046D, 0xC31C));
}

// Every hidraw node present. A kernel's node hands out input reports only as
// the device sends them (none of the emulated devices sends any): read()
// waits, or answers EAGAIN without blocking, and poll() shows nothing to read.
// A write() is an output report: taken by a device that has one (the
// keyboard's LEDs), stalled by the others, and never read back.
TEST(PadsimHidraw, ReadsWaitForInputReportsAndWritesAreNeverReadBack) {
    struct Known {
        std::uint16_t vendor, product;
        bool takesOutputReports;
    };
    const Known known[] = {
        {IspVid, IspPid, false}, {AppVid, AppPid, false}, {0x046D, 0xC31C, true}, {0x046D, 0xC077, false}};
    std::vector<std::string> nodes;
    for (const auto& entry : std::filesystem::directory_iterator("/sys/class/hidraw"))
        nodes.push_back("/dev/" + entry.path().filename().string());
    ASSERT_FALSE(nodes.empty());

    std::array<std::uint8_t, 300> input{};
    for (const auto& node : nodes) {
        Fd fd(::open(node.c_str(), O_RDWR | O_NONBLOCK));
        ASSERT_TRUE(fd.valid()) << node;
        hidraw_devinfo info{};
        ASSERT_EQ(::ioctl(fd.get(), HIDIOCGRAWINFO, &info), 0) << node;
        const auto device = std::find_if(std::begin(known), std::end(known), [&](const Known& k) {
            return k.vendor == static_cast<std::uint16_t>(info.vendor) &&
                   k.product == static_cast<std::uint16_t>(info.product);
        });
        ASSERT_NE(device, std::end(known)) << node;

        errno = 0;
        EXPECT_EQ(::read(fd.get(), input.data(), input.size()), -1) << node;
        EXPECT_EQ(errno, EAGAIN) << node;
        pollfd readable{fd.get(), POLLIN, 0};
        EXPECT_EQ(::poll(&readable, 1, 0), 0) << node;
        {
            Interrupter interrupter;
            Fd blocking(::open(node.c_str(), O_RDONLY));
            ASSERT_TRUE(blocking.valid()) << node << ": " << std::strerror(errno);
            errno = 0;
            EXPECT_EQ(::read(blocking.get(), input.data(), input.size()), -1) << node;
            EXPECT_EQ(errno, EINTR) << node << ": read() waits until a signal ends it";
        }

        const std::array<std::uint8_t, 2> output{0x00, 0x01};
        errno = 0;
        const ssize_t written = ::write(fd.get(), output.data(), output.size());
        if (device->takesOutputReports) {
            EXPECT_EQ(written, 2) << node;
        } else {
            EXPECT_EQ(written, -1) << node;
            EXPECT_EQ(errno, EPIPE) << node;
        }
        errno = 0;
        EXPECT_EQ(::read(fd.get(), input.data(), input.size()), -1) << node << ": the written report came back";
        EXPECT_EQ(errno, EAGAIN) << node;
    }
    EXPECT_EQ(countContaining(logLines(), " WRITE 0001 -> "), nodes.size());
}

// The pad as sysfs shows it at its port, and the device descriptor its
// usbfs node answers.
struct PadOnBus {
    unsigned busnum = 0;
    unsigned devnum = 0;
    std::uint16_t vendor = 0;
    std::string node;
    std::optional<std::vector<std::uint8_t>> descriptor;
};

PadOnBus padAt(const std::string& sysname) {
    const std::string dir = "/sys/bus/usb/devices/" + sysname;
    PadOnBus pad;
    pad.busnum = static_cast<unsigned>(std::stoul(readText(dir + "/busnum")));
    pad.devnum = static_cast<unsigned>(std::stoul(readText(dir + "/devnum")));
    pad.vendor = static_cast<std::uint16_t>(std::stoul(readText(dir + "/idVendor"), nullptr, 16));
    char node[64];
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03u/%03u", pad.busnum, pad.devnum);
    pad.node = node;
    pad.descriptor = getDescriptor(pad.node, 0x0100, 0, 18);
    return pad;
}

// Device numbers wrap within the bus as a kernel's do, and a number given
// again names a node that answers as the new device. With --extra-devices the
// root hub, the hub, the keyboard and the mouse hold 1 to 4 for the whole run.
TEST(PadsimDevnum, WrapsWithinTheBusSkippingPresentDevicesAndReusedNodesAnswer) {
    constexpr int Cycles = 66; // 132 mode changes: the pad's 123 numbers and some
    constexpr unsigned FirstFree = 5;
    constexpr char PadPort[] = "1-2";
    constexpr char PadHidraw[] = "/dev/hidraw2";

    UdevMonitor monitor;
    PadOnBus pad = padAt(PadPort);
    ASSERT_EQ(pad.devnum, FirstFree);
    Fd firstPadNode(::open(pad.node.c_str(), O_RDWR));
    ASSERT_TRUE(firstPadNode.valid());
    const std::string firstNodePath = pad.node;

    // Once the first pad's number is given again, a descriptor opened on the
    // first pad still belongs to the device that left, while the node opened
    // anew answers as the present one.
    bool reuseSeen = false;
    const auto checkReusedNode = [&] {
        if (reuseSeen || pad.node != firstNodePath) return;
        reuseSeen = true;
        usbdevfs_ctrltransfer transfer{};
        std::array<std::uint8_t, 18> data{};
        transfer.bRequestType = 0x80;
        transfer.bRequest = 6;
        transfer.wValue = 0x0100;
        transfer.wLength = data.size();
        transfer.timeout = 1000;
        transfer.data = data.data();
        errno = 0;
        EXPECT_EQ(::ioctl(firstPadNode.get(), USBDEVFS_CONTROL, &transfer), -1);
        EXPECT_EQ(errno, ENODEV);
    };

    bool wrapped = false;
    const auto expectNext = [&](std::uint16_t vendor, const std::string& step) {
        const unsigned expected = pad.devnum == 127 ? FirstFree : pad.devnum + 1;
        wrapped = wrapped || expected < pad.devnum;
        pad = padAt(PadPort);
        EXPECT_EQ(pad.busnum, 1u) << step;
        EXPECT_EQ(pad.devnum, expected) << step;
        EXPECT_EQ(pad.vendor, vendor) << step;
        ASSERT_TRUE(pad.descriptor) << step << ": " << pad.node << " does not answer";
        ASSERT_EQ(pad.descriptor->size(), 18u) << step;
        EXPECT_EQ((*pad.descriptor)[8] | (*pad.descriptor)[9] << 8, vendor) << step;
        checkReusedNode();
    };

    for (int cycle = 0; cycle < Cycles; ++cycle) {
        const std::string step = "cycle " + std::to_string(cycle);
        errno = 0;
        ASSERT_FALSE(getDescriptor(pad.node, 0x03FE, 0x5865)) << step;
        ASSERT_EQ(errno, EPIPE) << step;
        ASSERT_TRUE(monitor.waitFor("add", "hidraw")) << step << ": no ISP-mode device";
        expectNext(IspVid, step + " probe");

        Fd hidraw(::open(PadHidraw, O_RDWR));
        ASSERT_TRUE(hidraw.valid()) << step;
        ASSERT_EQ(setFeature(hidraw.get(), report(2, 0xA9)), static_cast<int>(ReportLength)) << step;
        ASSERT_TRUE(monitor.waitFor("add", "hidraw")) << step << ": no application-mode device";
        expectNext(AppVid, step + " exit");
    }
    EXPECT_TRUE(wrapped);
    EXPECT_TRUE(reuseSeen);

    // The last change left the pad in application mode, once, and nothing else moved.
    EXPECT_EQ(countContaining(logLines(), SwitchLogText), 2u * Cycles);
    const auto app = findUsbDevice(AppVid, AppPid);
    ASSERT_TRUE(app);
    EXPECT_EQ(app->node, pad.node);
    EXPECT_FALSE(findUsbDevice(IspVid, IspPid));
    EXPECT_EQ(findHidraw(AppVid, AppPid), PadHidraw);
    const auto keyboard = findUsbDevice(0x046D, 0xC31C);
    const auto mouse = findUsbDevice(0x046D, 0xC077);
    ASSERT_TRUE(keyboard && mouse);
    EXPECT_EQ(keyboard->node, "/dev/bus/usb/001/003");
    EXPECT_EQ(mouse->node, "/dev/bus/usb/001/004");
    const auto text = usbString(pad.node, 200);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->substr(11, 3), versionOf(readBytes(flashPath())));
}

TEST(PadsimIspVid, IspModeDeviceUsesTheGivenVendor) {
    EXPECT_TRUE(findHidraw(0x11CF, IspPid));
    EXPECT_FALSE(findHidraw(IspVid, IspPid));
}

// The exit command resets the pad at once: until it is back, its ISP device
// answers no report (ENODEV, as a device that is going) and the flash stays
// as the exit found it. A write cut short leaves no valid firmware, so the
// pad comes back in ISP mode, where its loader answers again.
TEST(PadsimLoader, AfterTheExitTheIspDeviceAnswersNothing) {
    const auto node = findHidraw(IspVid, IspPid);
    ASSERT_TRUE(node);
    Fd fd(::open(node->c_str(), O_RDWR));
    ASSERT_TRUE(fd.valid());
    auto write = report(1, 0xA8, 3);
    std::fill(write.begin() + 9, write.end(), 0x00);
    ASSERT_EQ(setFeature(fd.get(), write), static_cast<int>(ReportLength));
    const auto atExit = readBytes(flashPath());
    UdevMonitor monitor;
    ASSERT_EQ(setFeature(fd.get(), report(2, 0xA9)), static_cast<int>(ReportLength));

    write[2] = 4;
    std::vector<std::uint8_t> fetch(ReportLength, 0);
    fetch[0] = 1;
    struct Case {
        const char* what;
        int result;
    };
    const Case cases[] = {
        {"erase", setFeature(fd.get(), report(2, 0xA7))},
        {"page write", setFeature(fd.get(), write)},
        {"read command", setFeature(fd.get(), report(2, 0xAA, 3))},
        {"fetch", ::ioctl(fd.get(), HIDIOCGFEATURE(fetch.size()), fetch.data())},
    };
    for (const Case& c : cases) EXPECT_EQ(c.result, -1) << c.what;
    errno = 0;
    EXPECT_EQ(setFeature(fd.get(), report(2, 0xA7)), -1);
    EXPECT_EQ(errno, ENODEV);
    // Still plugged in (the mode change is slow here): the loader, not an
    // unplug, refused them.
    EXPECT_EQ(countContaining(logLines(), "UNPLUG"), 0u);
    EXPECT_EQ(readBytes(flashPath()), atExit);

    ASSERT_TRUE(monitor.waitFor("add", "hidraw"));
    EXPECT_EQ(readBytes(flashPath()), atExit);
    const auto back = findHidraw(IspVid, IspPid);
    ASSERT_TRUE(back);
    Fd again(::open(back->c_str(), O_RDWR));
    ASSERT_TRUE(again.valid());
    EXPECT_EQ(readPage(again.get(), 3), std::vector<std::uint8_t>(256, 0x00));
    EXPECT_EQ(setFeature(again.get(), report(2, 0xA7)), static_cast<int>(ReportLength));
}

} // namespace
} // namespace padsim_test
