// The real Linux HID and USB hub layers against a device tree emulated by
// umockdev: sysfs, device nodes, hidraw ioctls and usbfs control requests.
// Runs under umockdev-wrapper; the ioctls are answered in this process by
// umockdev's handler thread.
#include <gtest/gtest.h>

#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <linux/usbdevice_fs.h>
#include <umockdev.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "padflash/hid_access.h"
#include "padflash/system_error.h"
#include "padflash/usb_hub_access.h"
#include "report_descriptors.h"

namespace padflash::platform {
namespace {

// The four nodes that SetUp attaches the ioctl handler to; each must match an N: entry in kTree.
// hidraw10 is listed in the tree but gets no handler, so nothing here answers its ioctls.
constexpr char kIspNode[] = "/dev/hidraw2";
constexpr char kKeyboardNode[] = "/dev/hidraw0";
// The usbfs nodes of the two parent USB devices (devnum 2 and 4 on bus 1); string and probe
// requests arrive here, and control() tells the ISP device apart by comparing against kIspUsbNode.
constexpr char kIspUsbNode[] = "/dev/bus/usb/001/002";
constexpr char kKeyboardUsbNode[] = "/dev/bus/usb/001/004";

// Bus 1: root hub usb1 with two ports; the ISP-mode device on port 1
// (hidraw2), a four-port hub on port 2 with a keyboard on its port 3 whose two
// interfaces are hidraw0 and hidraw10. Listing by path, by name and by number
// gives three different orders.
constexpr char kTree[] =
    "P: /devices/pci0000:00/0000:00:14.0/usb1\n"
    "N: bus/usb/001/001\n"
    "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\n"
    "A: busnum=1\nA: devnum=1\nA: maxchild=2\nA: bDeviceClass=09\nA: speed=480\n\n"

    "P: /devices/pci0000:00/0000:00:14.0/usb1/1-1\n"
    "N: bus/usb/001/002\n"
    "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\n"
    "A: busnum=1\nA: devnum=2\nA: maxchild=0\nA: bDeviceClass=00\nA: bcdDevice=0110\n"
    "A: bConfigurationValue=1\nA: speed=12\n"
    "H: descriptors=12010002000000400B04655810010102000109022200010100803209040000010300000000\n\n"

    "P: /devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0\n"
    "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\n\n"
    "P: /devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/0003:040B:5865.0003\n"
    "E: SUBSYSTEM=hid\nE: HID_ID=0003:0000040B:00005865\n\n"
    "P: /devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/0003:040B:5865.0003/hidraw/hidraw2\n"
    "N: hidraw2\nE: SUBSYSTEM=hidraw\nE: DEVNAME=/dev/hidraw2\n\n"

    "P: /devices/pci0000:00/0000:00:14.0/usb1/1-2\n"
    "N: bus/usb/001/003\n"
    "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\n"
    "A: busnum=1\nA: devnum=3\nA: maxchild=4\nA: bDeviceClass=09\nA: speed=480\n"
    "H: descriptors=12010002090001400B0B0E0B000100000001\n\n"

    "P: /devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2.3\n"
    "N: bus/usb/001/004\n"
    "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\n"
    "A: busnum=1\nA: devnum=4\nA: maxchild=0\nA: bDeviceClass=00\nA: bcdDevice=6400\nA: speed=1.5\n"
    "H: descriptors=12011001000000086D041CC3006401020001\n\n"
    "P: /devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2.3/1-2.3:1.0\n"
    "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\n\n"
    "P: /devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2.3/1-2.3:1.0/0003:046D:C31C.0001\n"
    "E: SUBSYSTEM=hid\n\n"
    "P: /devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2.3/1-2.3:1.0/0003:046D:C31C.0001/hidraw/hidraw0\n"
    "N: hidraw0\nE: SUBSYSTEM=hidraw\nE: DEVNAME=/dev/hidraw0\n\n"
    "P: /devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2.3/1-2.3:1.1\n"
    "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\n\n"
    "P: /devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2.3/1-2.3:1.1/0003:046D:C31C.0002\n"
    "E: SUBSYSTEM=hid\n\n"
    "P: /devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2.3/1-2.3:1.1/0003:046D:C31C.0002/hidraw/hidraw10\n"
    "N: hidraw10\nE: SUBSYSTEM=hidraw\nE: DEVNAME=/dev/hidraw10\n\n";

// One usbfs control transfer as it reached a device. The defaulted == lets a test compare the
// whole recorded list at once; length is the wLength the caller asked for, not the number of bytes
// answered.
struct ControlRequest {
    std::string node;
    unsigned requestType, request, value, index, length;
    bool operator==(const ControlRequest&) const = default;
};

// gtest calls this to print a mismatching request; the fields are shown in hex, and the stream is
// switched back to decimal for wLength.
void PrintTo(const ControlRequest& r, std::ostream* os) {
    *os << r.node << std::hex << " " << r.requestType << "/" << r.request << " wValue " << r.value << " wIndex "
        << r.index << std::dec << " wLength " << r.length;
}

// What the emulated devices answer, and what reached them.
class Devices {
public:
    // Returns a copy taken under the mutex, because handle() appends from umockdev's handler
    // thread while the test thread reads.
    std::vector<ControlRequest> controls() {
        std::lock_guard lock(mutex_);
        return controls_;
    }
    // A copy of every feature report set on the ISP node, in arrival order, including the ones the
    // device refused.
    std::vector<std::vector<std::uint8_t>> featuresSet() {
        std::lock_guard lock(mutex_);
        return featuresSet_;
    }

    // A static trampoline for the GLib "handle-ioctl" signal; self is the Devices that SetUp
    // passed as user data. It returns TRUE for every request, so each ioctl on an attached node
    // ends here, even one that handle() answers with ENOTTY.
    static gboolean onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
        static_cast<Devices*>(self)->handle(client);
        return TRUE;
    }

private:
    // Dispatches on the node: any /dev/hidraw* node goes to hidraw(), and any other node answers
    // only USBDEVFS_CONTROL. A request that no branch takes keeps result -1 and completes with
    // ENOTTY.
    void handle(UMockdevIoctlClient* client) {
        const std::string node = umockdev_ioctl_client_get_devnode(client);
        const unsigned long request = umockdev_ioctl_client_get_request(client);
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
        long result = -1;
        int error = ENOTTY;
        // rfind with position 0 is a prefix test.
        if (node.rfind("/dev/hidraw", 0) == 0) {
            hidraw(node, request, arg, result, error);
        } else if (request == USBDEVFS_CONTROL) {
            control(node, arg, result, error);
        }
        // The errno is passed only when result is negative, so a successful request completes with
        // 0.
        umockdev_ioctl_client_complete(client, result, result < 0 ? error : 0);
    }

    // Maps the client's pointer argument into this process for `size` bytes starting at `offset`,
    // and returns nullptr if umockdev cannot do so. N is only the default size: resolve<sizeof
    // info>(arg) maps exactly the struct, while resolve<0>(arg, 0, size) is used for buffers whose
    // length varies.
    template <std::size_t N>
    static std::uint8_t* resolve(UMockdevIoctlData* arg, std::size_t offset = 0, std::size_t size = N) {
        UMockdevIoctlData* data = umockdev_ioctl_data_resolve(arg, offset, size, nullptr);
        return data ? data->data : nullptr;
    }

    // The ISP node gets kIspDescriptor, and every other hidraw node gets the boot keyboard
    // descriptor. Feature reports are answered only on the ISP node; on the keyboard they fall
    // through to ENOTTY.
    void hidraw(const std::string& node, unsigned long request, UMockdevIoctlData* arg, long& result, int& error) {
        const bool isp = node == kIspNode;
        const auto descriptor =
            isp ? std::vector<std::uint8_t>(padsim::kIspDescriptor.begin(), padsim::kIspDescriptor.end())
                : std::vector<std::uint8_t>(padsim::kBootKeyboardDescriptor.begin(),
                                            padsim::kBootKeyboardDescriptor.end());
        // HIDIOCSFEATURE(len) and HIDIOCGFEATURE(len) encode the buffer length in the request
        // number. Taking the size back out of the request and rebuilding the number with it lets a
        // single comparison match a feature call of any length, for example 265 bytes.
        const unsigned size = _IOC_SIZE(request);
        if (request == HIDIOCGRAWINFO) {
            hidraw_devinfo info{};
            // Bus type 3 is BUS_USB in the Linux input headers.
            info.bustype = 3;
            info.vendor = static_cast<__s16>(isp ? 0x040B : 0x046D);
            // The fields are __s16, so 0xC31C wraps to a negative value.
            // OtherDevicesAndMissingNodes still expects 0xC31C back, so the layer must read these
            // fields as unsigned.
            info.product = static_cast<__s16>(isp ? 0x5865 : 0xC31C); // both above 0x7FFF as signed
            std::memcpy(resolve<sizeof info>(arg), &info, sizeof info);
            result = 0;
        } else if (request == HIDIOCGRDESCSIZE) {
            // HIDIOCGRDESCSIZE expects an int, not a size_t.
            const int length = static_cast<int>(descriptor.size());
            std::memcpy(resolve<sizeof length>(arg), &length, sizeof length);
            result = 0;
        } else if (request == HIDIOCGRDESC) {
            // Maps the whole hidraw_report_descriptor and copies the descriptor into its value
            // array. The size the caller wrote into the struct is not read.
            auto* out = reinterpret_cast<hidraw_report_descriptor*>(resolve<sizeof(hidraw_report_descriptor)>(arg));
            std::copy(descriptor.begin(), descriptor.end(), out->value);
            result = 0;
        } else if (isp && request == HIDIOCSFEATURE(size)) {
            const std::uint8_t* bytes = resolve<0>(arg, 0, size);
            std::lock_guard lock(mutex_);
            featuresSet_.emplace_back(bytes, bytes + size);
            if (bytes[0] == 1 || bytes[0] == 2) {
                result = size;
            } else {
                error = EPIPE; // the loader knows no other report
            }
        } else if (isp && request == HIDIOCGFEATURE(size)) {
            // Byte 0, the report ID, is left as the caller set it; byte i becomes i*7 truncated to
            // 8 bits. For example, byte 1 is 7 and byte 264 is 1848 mod 256 = 56. The report ID is
            // not checked.
            std::uint8_t* bytes = resolve<0>(arg, 0, size);
            for (unsigned i = 1; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
            result = size;
        }
    }

    // String 0 lists US English; string 1 is "USB ISP"; anything else stalls
    // on the ISP device and answers "x" elsewhere.
    void control(const std::string& node, UMockdevIoctlData* arg, long& result, int& error) {
        // The argument points at the transfer, whose `data` member points at the buffer.
        UMockdevIoctlData* setup = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_ctrltransfer), nullptr);
        // The transfer header itself could not be mapped.
        if (!setup) {
            error = EFAULT;
            return;
        }
        auto* transfer = reinterpret_cast<usbdevfs_ctrltransfer*>(setup->data);
        {
            // Each transfer is recorded before it is answered, so a request that then stalls still
            // appears in controls(); ProbeRequestReachesTheDeviceOnThePort relies on this.
            std::lock_guard lock(mutex_);
            controls_.push_back({node, transfer->bRequestType, transfer->bRequest, transfer->wValue, transfer->wIndex,
                                 transfer->wLength});
        }
        std::vector<std::uint8_t> answer;
        // A standard device-to-host GET_DESCRIPTOR (request 6) for string 0 is answered with the
        // language list: length 4, type 3, then LANGID 0x0409 in little-endian order. The node is
        // not checked, so every device answers this request.
        if (transfer->bRequestType == 0x80 && transfer->bRequest == 6 && transfer->wValue == 0x0300) {
            answer = {4, 3, 0x09, 0x04};
        } else if (node == kIspUsbNode && transfer->wValue == 0x0301 && transfer->wIndex == 0x0409) {
            answer = {2, 3};
            for (char c : std::string("USB ISP")) answer.insert(answer.end(), {static_cast<std::uint8_t>(c), 0});
            answer[0] = static_cast<std::uint8_t>(answer.size());
        } else if (node != kIspUsbNode) {
            answer = {4, 3, 'x', 0};
        } else {
            // Any remaining request on the ISP node stalls, for example string 2 or the 0x03FE
            // probe.
            error = EPIPE;
            return;
        }
        // At most wLength bytes are copied; with the 255 that the layers ask for, the whole answer
        // fits. The result is the number of bytes copied, as usbfs returns the transferred length.
        const std::size_t n = std::min<std::size_t>(answer.size(), transfer->wLength);
        // Follows the transfer's `data` pointer member to the caller's buffer and maps wLength
        // bytes of it.
        std::uint8_t* data = resolve<0>(setup, offsetof(usbdevfs_ctrltransfer, data), transfer->wLength);
        if (!data) {
            error = EFAULT;
            return;
        }
        std::copy_n(answer.begin(), n, data);
        result = static_cast<long>(n);
    }

    // Guards both records, which the handler thread writes and the test thread reads.
    std::mutex mutex_;
    std::vector<ControlRequest> controls_;
    std::vector<std::vector<std::uint8_t>> featuresSet_;
};

// Each test gets a fresh testbed built from kTree, with one handler attached to the four nodes.
// hid_ and hubs_ are created by member initializers when the fixture is constructed, which is
// before SetUp adds the tree.
class EmulatedTree : public ::testing::Test {
protected:
    void SetUp() override {
        // Without umockdev's preload library, the layers would open the real /dev and /sys instead
        // of the testbed.
        const char* preload = std::getenv("LD_PRELOAD");
        ASSERT_TRUE(preload && std::strstr(preload, "umockdev-preload")) << "run this test under umockdev-wrapper";
        testbed_ = umockdev_testbed_new();
        GError* error = nullptr;
        // error->message is evaluated only when the assertion fails, which is when error has been
        // set.
        ASSERT_TRUE(umockdev_testbed_add_from_string(testbed_, kTree, &error)) << error->message;
        handler_ = umockdev_ioctl_base_new();
        // devices_ is a fixture member, so the user data stays valid for as long as handler_ is in
        // use.
        g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(&Devices::onIoctl), &devices_);
        for (const char* node : {kIspNode, kKeyboardNode, kIspUsbNode, kKeyboardUsbNode}) {
            ASSERT_TRUE(umockdev_testbed_attach_ioctl(testbed_, node, handler_, &error)) << node << error->message;
        }
    }
    // The null checks cover an ASSERT in SetUp that stops before either object was created.
    void TearDown() override {
        if (testbed_) g_object_unref(testbed_);
        if (handler_) g_object_unref(handler_);
    }

    UMockdevTestbed* testbed_ = nullptr;
    UMockdevIoctlBase* handler_ = nullptr;
    Devices devices_;
    std::unique_ptr<HidAccess> hid_ = createSystemHidAccess();
    std::unique_ptr<UsbHubAccess> hubs_ = createSystemUsbHubAccess();
};

// An open HID handle that is closed at the end of the test whatever happens.
struct OpenHid {
    HidAccess& hid;
    NativeHandle handle;
    ~OpenHid() {
        // A test that closes the handle itself must set it to InvalidHandle, or it is closed
        // twice.
        if (handle != InvalidHandle) hid.close(handle);
    }
};

// The expected order is numeric: hidraw10 comes after hidraw2. Lexical order would put hidraw10
// first, and tree order would put hidraw2 first.
TEST_F(EmulatedTree, ListsHidrawNodesByNumber) {
    ASSERT_TRUE(hid_->openDeviceList());
    std::vector<std::string> paths;
    for (std::uint32_t i = 0; hid_->enumerateInterface(i); ++i) {
        paths.push_back(hid_->interfacePath(i).value_or("<none>"));
    }
    EXPECT_EQ(paths, (std::vector<std::string>{"/dev/hidraw0", "/dev/hidraw2", "/dev/hidraw10"}));
    // There are three nodes, so index 3 has no path.
    EXPECT_FALSE(hid_->interfacePath(3).has_value());
    hid_->closeDeviceList();
    // Once the list is closed, enumeration yields nothing, even at index 0.
    EXPECT_FALSE(hid_->enumerateInterface(0));
}

// Covers the full lookup on the ISP node: attributes from HIDIOCGRAWINFO plus sysfs, the
// descriptor through HIDIOCGRDESC, caps parsed from it, and string 1 through the parent's usbfs
// node.
TEST_F(EmulatedTree, IspDeviceAnswersLikeTheLookupNeeds) {
    OpenHid device{*hid_, hid_->open(kIspNode)};
    ASSERT_NE(device.handle, InvalidHandle);

    HidAttributes attributes;
    ASSERT_TRUE(hid_->getAttributes(device.handle, attributes));
    EXPECT_EQ(attributes.VendorID, 0x040B);
    EXPECT_EQ(attributes.ProductID, 0x5865);
    // The version comes from bcdDevice in sysfs, not from the hidraw ioctl.
    EXPECT_EQ(attributes.VersionNumber, 0x0110); // bcdDevice of the parent USB device

    PreparsedData data;
    ASSERT_TRUE(hid_->getPreparsedData(device.handle, data));
    EXPECT_TRUE(std::equal(data.descriptor.begin(), data.descriptor.end(), padsim::kIspDescriptor.begin(),
                           padsim::kIspDescriptor.end()));
    HidCaps caps;
    EXPECT_TRUE(hid_->getCaps(data, caps));
    hid_->freePreparsedData(data);
    // Freeing empties the descriptor.
    EXPECT_TRUE(data.descriptor.empty());
    EXPECT_EQ(caps.Usage, 1);
    EXPECT_EQ(caps.UsagePage, 0xFF00);
    EXPECT_EQ(caps.FeatureReportByteLength, 265);
    EXPECT_EQ(caps.NumberFeatureButtonCaps, 2);
    EXPECT_EQ(caps.NumberFeatureDataIndices, 2);

    std::array<char16_t, 16> text{};
    // Filling with '?' means the u16string comparison passes only if a terminating zero follows
    // the seven characters.
    text.fill(u'?');
    ASSERT_TRUE(hid_->getIndexedString(device.handle, 1, text));
    EXPECT_EQ(std::u16string(text.data()), u"USB ISP");
    // The language comes from string 0; both requests go to the parent's usbfs node.
    EXPECT_EQ(devices_.controls(), (std::vector<ControlRequest>{{kIspUsbNode, 0x80, 6, 0x0300, 0, 255},
                                                                {kIspUsbNode, 0x80, 6, 0x0301, 0x0409, 255}}));
}

// The call gets only the first four of six units. It still succeeds and fills them with "USB "
// without a terminator, while positions 4 and 5 keep '#'.
TEST_F(EmulatedTree, IndexedStringNeverWritesPastTheBuffer) {
    OpenHid device{*hid_, hid_->open(kIspNode)};
    ASSERT_NE(device.handle, InvalidHandle);
    std::array<char16_t, 6> text{};
    text.fill(u'#');
    ASSERT_TRUE(hid_->getIndexedString(device.handle, 1, std::span(text).first(4)));
    EXPECT_EQ(std::u16string(text.begin(), text.end()), u"USB ##");
    // A string the device stalls on is a failure.
    EXPECT_FALSE(hid_->getIndexedString(device.handle, 2, text));
}

// Report ID 2 is accepted. Report ID 3 is refused with EPIPE but is still recorded. The returned
// reply shows the i*7 pattern, with byte 264 equal to 56.
TEST_F(EmulatedTree, FeatureReportsReachTheDevice) {
    OpenHid device{*hid_, hid_->open(kIspNode)};
    ASSERT_NE(device.handle, InvalidHandle);

    std::vector<std::uint8_t> command(265, 0);
    command[0] = 2;
    command[1] = 0xA7;
    ASSERT_TRUE(hid_->setFeature(device.handle, command));
    std::vector<std::uint8_t> unknown(265, 0);
    unknown[0] = 3;
    EXPECT_FALSE(hid_->setFeature(device.handle, unknown)); // refused by the device
    EXPECT_EQ(devices_.featuresSet(), (std::vector<std::vector<std::uint8_t>>{command, unknown}));

    std::vector<std::uint8_t> reply(265, 0);
    reply[0] = 1;
    ASSERT_TRUE(hid_->getFeature(device.handle, reply));
    EXPECT_EQ(reply[0], 1);
    EXPECT_EQ(reply[1], 7);
    EXPECT_EQ(reply[264], static_cast<std::uint8_t>(264 * 7));
}

// The lock belongs to the open file: a second open of the node cannot take
// the device while the first holds it, even inside one process, and gets it
// once the first is closed.
TEST_F(EmulatedTree, OneHandleAtATimeHoldsTheDevice) {
    OpenHid first{*hid_, hid_->open(kIspNode)};
    OpenHid second{*hid_, hid_->open(kIspNode)};
    ASSERT_NE(first.handle, InvalidHandle);
    ASSERT_NE(second.handle, InvalidHandle);
    std::string reason;
    ASSERT_TRUE(hid_->lockExclusive(first.handle, reason)) << reason;
    EXPECT_TRUE(hid_->lockExclusive(first.handle, reason)) << "taking it again through the same handle";
    EXPECT_FALSE(hid_->lockExclusive(second.handle, reason));
    EXPECT_EQ(reason, std::string("flock ") + kIspNode + ": EWOULDBLOCK, another program is using the device");

    hid_->close(first.handle);
    // The handle is reset so that OpenHid's destructor does not close it again.
    first.handle = InvalidHandle;
    EXPECT_TRUE(hid_->lockExclusive(second.handle, reason)) << reason;
    EXPECT_FALSE(hid_->lockExclusive(InvalidHandle, reason));
    // The reason text shows that InvalidHandle is fd -1 here.
    EXPECT_EQ(reason, "flock fd -1: EBADF");
}

// hidraw7 is not in the tree, so opening it fails. The keyboard's version 0x6400 comes from
// bcdDevice of 1-2.3, and its caps come from the boot keyboard descriptor, which has no feature
// buttons.
TEST_F(EmulatedTree, OtherDevicesAndMissingNodes) {
    EXPECT_EQ(hid_->open("/dev/hidraw7"), InvalidHandle);
    OpenHid keyboard{*hid_, hid_->open(kKeyboardNode)};
    ASSERT_NE(keyboard.handle, InvalidHandle);
    HidAttributes attributes;
    ASSERT_TRUE(hid_->getAttributes(keyboard.handle, attributes));
    EXPECT_EQ(attributes.VendorID, 0x046D);
    EXPECT_EQ(attributes.ProductID, 0xC31C);
    EXPECT_EQ(attributes.VersionNumber, 0x6400);
    PreparsedData data;
    ASSERT_TRUE(hid_->getPreparsedData(keyboard.handle, data));
    HidCaps caps;
    EXPECT_TRUE(hid_->getCaps(data, caps));
    EXPECT_EQ(caps.Usage, 6);
    EXPECT_EQ(caps.NumberFeatureButtonCaps, 0);
}

// Each failure leaves its own reason: an older error (here the ENOENT of a
// missing node) is never what lastError() reports after a later failure.
struct FailureCase {
    const char* name;
    // Fails on the ISP node, opened twice (the first handle holds the lock).
    std::function<bool(HidAccess&, NativeHandle holder, NativeHandle other)> fails;
    // The errno that lastError() must report after `fails` returns false.
    int error;
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class FailureReasons : public EmulatedTree, public ::testing::WithParamInterface<FailureCase> {};

// Each case first causes an ENOENT by opening a missing node, and then checks that its own failure
// replaced that code. The text must equal errnoText of the new code.
TEST_P(FailureReasons, EachFailureReportsItsOwnError) {
    const FailureCase& c = GetParam();
    OpenHid holder{*hid_, hid_->open(kIspNode)};
    OpenHid other{*hid_, hid_->open(kIspNode)};
    ASSERT_NE(holder.handle, InvalidHandle);
    ASSERT_NE(other.handle, InvalidHandle);
    std::string reason;
    ASSERT_TRUE(hid_->lockExclusive(holder.handle, reason)) << reason;
    ASSERT_EQ(hid_->open("/dev/hidraw7"), InvalidHandle);
    ASSERT_EQ(hid_->lastError().code, ENOENT);

    EXPECT_FALSE(c.fails(*hid_, holder.handle, other.handle));
    const SystemError error = hid_->lastError();
    EXPECT_EQ(error.code, c.error) << error.text;
    EXPECT_EQ(error.text, errnoText(c.error));
}

// Each case is named by its `name` field. Together they cover a held lock, a bad handle, an
// oversized ioctl, an out-of-range string index and a truncated descriptor.
INSTANTIATE_TEST_SUITE_P(
    Paths, FailureReasons,
    ::testing::Values(FailureCase{"LockHeldElsewhere",
                                  [](HidAccess& hid, NativeHandle, NativeHandle other) {
                                      std::string reason;
                                      return hid.lockExclusive(other, reason);
                                  },
                                  EWOULDBLOCK},
                      FailureCase{"FeatureOnNoHandle",
                                  [](HidAccess& hid, NativeHandle, NativeHandle) {
                                      std::vector<std::uint8_t> reply(265, 0);
                                      reply[0] = 1;
                                      return hid.getFeature(InvalidHandle, reply);
                                  },
                                  EBADF},
                      FailureCase{"FeatureTooLongForTheIoctl",
                                  [](HidAccess& hid, NativeHandle holder, NativeHandle) {
                                      // 1 << 14 = 16384 bytes is one more than the 14-bit size
                                      // field of a Linux ioctl number can hold (16383).
                                      std::vector<std::uint8_t> report(1u << 14, 0);
                                      report[0] = 2;
                                      return hid.setFeature(holder, report);
                                  },
                                  EINVAL},
                      FailureCase{"StringIndexBeyondAByte",
                                  [](HidAccess& hid, NativeHandle holder, NativeHandle) {
                                      std::array<char16_t, 16> text{};
                                      // 0x100 does not fit into the one-byte string index.
                                      return hid.getIndexedString(holder, 0x100, text);
                                  },
                                  EINVAL},
                      FailureCase{"TruncatedReportDescriptor",
                                  [](HidAccess& hid, NativeHandle, NativeHandle) {
                                      PreparsedData data;
                                      data.descriptor = {0x06, 0x00}; // Usage Page with one of its two bytes
                                      HidCaps caps;
                                      return hid.getCaps(data, caps);
                                  },
                                  EPROTO}),
    [](const auto& test) { return std::string(test.param.name); });

// Reads a little-endian 32-bit value at `at`. The top byte is widened to uint32 before the 24-bit
// shift, so a byte of 0x80 or above does not shift into the sign bit of an int.
std::uint32_t le32(std::span<const std::uint8_t> r, std::size_t at) {
    return r[at] | (r[at + 1] << 8) | (r[at + 2] << 16) | (std::uint32_t{r[at + 3]} << 24);
}
// Reads UTF-16LE units until a zero unit or the end of the span, keeping only the low byte of
// each; this is enough for ASCII names. For example, 'u',0,'s',0,'b',0,'1',0,0,0 gives "usb1".
std::string utf16Name(std::span<const std::uint8_t> r, std::size_t at) {
    std::string name;
    for (; at + 1 < r.size() && (r[at] || r[at + 1]); at += 2) name.push_back(static_cast<char>(r[at]));
    return name;
}

// An open hub handle that is closed at the end of the test whatever happens.
struct OpenHub {
    UsbHubAccess& hubs;
    NativeHandle handle;
    ~OpenHub() {
        if (handle != InvalidHandle) hubs.close(handle);
    }
};

TEST_F(EmulatedTree, HostControllerZeroIsBusOne) {
    OpenHub controller{*hubs_, hubs_->open("\\\\.\\HCD0")};
    ASSERT_NE(controller.handle, InvalidHandle);
    EXPECT_EQ(hubs_->open("\\\\.\\HCD1"), InvalidHandle); // no bus 2
    EXPECT_EQ(hubs_->open("\\\\.\\HCD"), InvalidHandle);
    EXPECT_EQ(hubs_->open("HCD0"), InvalidHandle);

    // First the size, as the walk asks, then the whole record.
    std::array<std::uint8_t, 6> head{};
    ASSERT_TRUE(hubs_->getRootHubName(controller.handle, head));
    const std::uint32_t actualLength = le32(head, 0);
    // The length includes its own 4 bytes plus "usb1" and a terminator in UTF-16: 4 + 2*5 = 14.
    EXPECT_EQ(actualLength, 4u + 2 * 5);
    std::vector<std::uint8_t> record(actualLength, 0xEE);
    ASSERT_TRUE(hubs_->getRootHubName(controller.handle, record));
    EXPECT_EQ(utf16Name(record, 4), "usb1");
    EXPECT_EQ(record[actualLength - 2], 0);
    EXPECT_EQ(record[actualLength - 1], 0);
    // A controller is no hub.
    std::array<std::uint8_t, 76> info{};
    EXPECT_FALSE(hubs_->getNodeInformation(controller.handle, info));
}

// Hubs open by their sysfs names, either a root hub (usb1) or a hub device (1-2); a plain device,
// an interface or an unknown name is refused.
TEST_F(EmulatedTree, HubsPortsAndConnections) {
    OpenHub root{*hubs_, hubs_->open("\\\\.\\usb1")};
    ASSERT_NE(root.handle, InvalidHandle);
    EXPECT_EQ(hubs_->open("\\\\.\\1-1"), InvalidHandle);     // a device, not a hub
    EXPECT_EQ(hubs_->open("\\\\.\\1-2:1.0"), InvalidHandle); // not a device
    EXPECT_EQ(hubs_->open("\\\\.\\9-9"), InvalidHandle);

    std::array<std::uint8_t, 76> info{};
    ASSERT_TRUE(hubs_->getNodeInformation(root.handle, info));
    EXPECT_EQ(le32(info, 0), 0u); // UsbHub
    EXPECT_EQ(info[4], 9);
    EXPECT_EQ(info[5], 0x29);
    // The port count is the root hub's maxchild, 2.
    EXPECT_EQ(info[6], 2);

    std::array<std::uint8_t, 365> connection{};
    // Byte 0 carries the port number in.
    connection[0] = 1;
    ASSERT_TRUE(hubs_->getNodeConnectionInformation(root.handle, connection));
    const std::array<std::uint8_t, 18> ispDescriptor = {0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40, 0x0B,
                                                        0x04, 0x65, 0x58, 0x10, 0x01, 0x01, 0x02, 0x00, 0x01};
    // The device descriptor is placed at offset 4 and equals the first 18 bytes of the descriptors
    // attribute of 1-1 in kTree.
    EXPECT_TRUE(std::equal(ispDescriptor.begin(), ispDescriptor.end(), connection.begin() + 4));
    EXPECT_EQ(connection[22], 1);        // configuration
    EXPECT_EQ(connection[24], 0);        // no hub
    // The address is devnum of the device on the port.
    EXPECT_EQ(connection[25], 2);        // address
    EXPECT_EQ(le32(connection, 31), 1u); // DeviceConnected

    connection.fill(0);
    connection[0] = 2;
    ASSERT_TRUE(hubs_->getNodeConnectionInformation(root.handle, connection));
    EXPECT_EQ(connection[24], 1);
    EXPECT_EQ(connection[25], 3);
    connection.fill(0);
    // maxchild is 2, so port 3 fails.
    connection[0] = 3; // beyond the hub's ports
    EXPECT_FALSE(hubs_->getNodeConnectionInformation(root.handle, connection));

    // The hub on port 2 has a name; the device on port 1 has none.
    std::array<std::uint8_t, 10> nameHead{};
    // The port goes into the first bytes. The answer puts the actual length at offset 4 and the
    // name from offset 8.
    nameHead[0] = 2;
    ASSERT_TRUE(hubs_->getNodeConnectionName(root.handle, nameHead));
    const std::uint32_t nameLength = le32(nameHead, 4);
    // The length is 8 header bytes plus "1-2" and a terminator in UTF-16: 8 + 2*4 = 16.
    EXPECT_EQ(nameLength, 8u + 2 * 4);
    std::vector<std::uint8_t> name(nameLength, 0xEE);
    // The first four bytes are cleared so the port reads as 2 rather than the 0xEE filler.
    std::fill_n(name.begin(), 4, 0);
    name[0] = 2;
    ASSERT_TRUE(hubs_->getNodeConnectionName(root.handle, name));
    EXPECT_EQ(utf16Name(name, 8), "1-2");
    nameHead.fill(0);
    nameHead[0] = 1;
    ASSERT_TRUE(hubs_->getNodeConnectionName(root.handle, nameHead));
    // A device with no name needs no more than the 10-byte head.
    EXPECT_LE(le32(nameHead, 4), 10u);

    OpenHub hub{*hubs_, hubs_->open("\\\\.\\1-2")};
    ASSERT_NE(hub.handle, InvalidHandle);
    ASSERT_TRUE(hubs_->getNodeInformation(hub.handle, info));
    // The port count is maxchild of 1-2, which is 4.
    EXPECT_EQ(info[6], 4);
    connection.fill(0);
    connection[0] = 1;
    ASSERT_TRUE(hubs_->getNodeConnectionInformation(hub.handle, connection));
    EXPECT_EQ(le32(connection, 31), 0u); // nothing on port 1
    connection.fill(0);
    connection[0] = 3;
    ASSERT_TRUE(hubs_->getNodeConnectionInformation(hub.handle, connection));
    EXPECT_EQ(le32(connection, 31), 1u);
    // The speed byte is 1 because the keyboard's sysfs speed is 1.5.
    EXPECT_EQ(connection[23], 1); // low speed
    EXPECT_EQ(connection[25], 4);
}

// Builds a 267-byte request buffer: the port in byte 0, wValue, wIndex and wLength little-endian
// at 6 to 11, and 255 bytes of data from offset 12 (12 + 255 = 267). Bytes 4 and 5 stay 0, yet the
// recorded transfers show 0x80 and 6, so the layer fills in the request type and request itself.
std::array<std::uint8_t, 267> probeRequest(std::uint8_t port) {
    std::array<std::uint8_t, 267> r{};
    r[0] = port;
    r[6] = 0xFE;
    r[7] = 0x03; // wValue 0x03FE
    r[8] = 0x65;
    r[9] = 0x58; // wIndex 0x5865
    r[10] = 0xFF;
    r[11] = 0x00; // wLength 255
    return r;
}

TEST_F(EmulatedTree, ProbeRequestReachesTheDeviceOnThePort) {
    OpenHub root{*hubs_, hubs_->open("\\\\.\\usb1")};
    OpenHub hub{*hubs_, hubs_->open("\\\\.\\1-2")};
    ASSERT_NE(root.handle, InvalidHandle);
    ASSERT_NE(hub.handle, InvalidHandle);

    auto toIsp = probeRequest(1);
    // The ISP node stalls anything except strings 0 and 1.
    EXPECT_FALSE(hubs_->getDescriptorFromNodeConnection(root.handle, toIsp)); // the device stalls it
    auto toKeyboard = probeRequest(3);
    EXPECT_TRUE(hubs_->getDescriptorFromNodeConnection(hub.handle, toKeyboard));
    EXPECT_EQ(toKeyboard[12], 4);
    EXPECT_EQ(toKeyboard[13], 3);
    EXPECT_EQ(toKeyboard[14], 'x');
    auto toEmptyPort = probeRequest(2);
    // Port 2 of the hub has nothing on it. The call fails without reaching any device, which is
    // why the recorded list below holds only two transfers.
    EXPECT_FALSE(hubs_->getDescriptorFromNodeConnection(hub.handle, toEmptyPort));

    EXPECT_EQ(devices_.controls(), (std::vector<ControlRequest>{{kIspUsbNode, 0x80, 6, 0x03FE, 0x5865, 255},
                                                                {kKeyboardUsbNode, 0x80, 6, 0x03FE, 0x5865, 255}}));
}

} // namespace
} // namespace padflash::platform
