// The ISP library end to end: the built 71K4600S.so, loaded with dlopen and
// called export by export, on the real Linux layers, against the pad that
// padsim emulates around this process. Each test runs in a fresh padsim with
// the options its CTest entry gives (see CMakeLists.txt).
#include <dlfcn.h>
#include <sys/file.h>

#include <mutex>

#include "isp_exports.h"
#include "padsim_test_support.h"

namespace e2e {
namespace {

using namespace padsim_test;

constexpr std::size_t FlashSize = 65536;
constexpr std::uint16_t AppVid = 0x11C0;
constexpr std::uint16_t AppPid = 0x4650;

std::mutex messagesMutex;
std::vector<std::string> messages;

void captureMessage(const char* text) {
    std::lock_guard lock(messagesMutex);
    messages.emplace_back(text ? text : "");
}

std::vector<std::string> takeMessages() {
    std::lock_guard lock(messagesMutex);
    return std::exchange(messages, {});
}

// The library as the flasher uses it: loaded once, every export looked up by
// name at the moment of the call.
class IspLibrary {
public:
    IspLibrary() : handle_(dlopen(ISP_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL)) {}
    ~IspLibrary() {
        if (handle_) dlclose(handle_);
    }
    bool loaded() const { return handle_ != nullptr; }

    std::int32_t call(const char* name) {
        const auto fn = reinterpret_cast<IspCommandFn>(dlsym(handle_, name));
        if (!fn) {
            ADD_FAILURE() << "no export " << name;
            return -1;
        }
        return fn();
    }
    std::int32_t readFlash(const std::string& path) {
        const auto fn = reinterpret_cast<IspReadFlashFn>(dlsym(handle_, isp_export::ReadFlash));
        if (!fn) {
            ADD_FAILURE() << "no export ReadFlash";
            return -1;
        }
        return fn(path.c_str());
    }
    void captureMessages() {
        const auto fn = reinterpret_cast<IspSetMessageHandlerFn>(dlsym(handle_, isp_export::SetMessageHandler));
        ASSERT_NE(fn, nullptr);
        fn(captureMessage);
    }

private:
    void* handle_;
};

IspLibrary& library() {
    static IspLibrary instance;
    return instance;
}

std::string imagePath() { return testDir() + "/~Ace.tmp"; }

// A firmware image with every byte value in every page and version 1.05.
std::vector<std::uint8_t> makeImage() {
    std::vector<std::uint8_t> image(FlashSize);
    std::uint32_t state = 0x12345678;
    for (auto& byte : image) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<std::uint8_t>(state >> 24);
    }
    image[0xF7FC] = 0x01;
    image[0xF7FD] = 0x05;
    return image;
}

class E2e : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(library().loaded()) << dlerror();
        library().captureMessages();
        takeMessages();
        image_ = makeImage();
        writeBytes(imagePath(), image_);
    }

    std::vector<std::uint8_t> image_;
};

// What a flash run does: into ISP mode, erase, write, out of ISP mode, and
// the pad back in application mode showing the new version.
void flashWholeImage(const std::vector<std::uint8_t>& image) {
    ASSERT_EQ(library().call(isp_export::USBReconnect), 0);
    ASSERT_EQ(library().call(isp_export::USBMassErase165), 0);
    ASSERT_EQ(library().call(isp_export::USBDownload165), 0);
    EXPECT_EQ(readBytes(flashPath()), image);

    UdevMonitor monitor;
    ASSERT_EQ(library().call(isp_export::USBExitIsp), 0);
    ASSERT_TRUE(monitor.waitFor("add", "hidraw")) << "the pad does not come back";
    const auto pad = findUsbDevice(AppVid, AppPid);
    ASSERT_TRUE(pad);
    const auto version = usbString(pad->node, 200);
    ASSERT_TRUE(version);
    ASSERT_GE(version->size(), 14u);
    EXPECT_EQ(version->substr(11, 3), "105");
    EXPECT_TRUE(takeMessages().empty());
}

TEST_F(E2e, ReconnectFromApplicationModeProbesOnce) {
    ASSERT_TRUE(findHidraw(AppVid, AppPid)) << "starts in application mode";
    EXPECT_EQ(library().call(isp_export::USBReconnect), 0);
    EXPECT_TRUE(findHidraw(0x040B, 0x5865));
    EXPECT_EQ(countContaining(logLines(), ProbeLogText), 1u);
    EXPECT_TRUE(takeMessages().empty());
}

TEST_F(E2e, FlashRunLeavesTheImageInTheFlash) { flashWholeImage(image_); }

// With --extra-devices: the keyboard and mouse get the probe like the pad,
// the hubs do not.
TEST_F(E2e, FlashRunPastOtherDevices) {
    flashWholeImage(image_);
    const auto lines = logLines();
    EXPECT_EQ(countContaining(lines, ProbeLogText), 3u);
    for (const auto& line : lines) {
        if (line.find(ProbeLogText) != std::string::npos) {
            EXPECT_EQ(line.find("1d6b:0002"), std::string::npos) << line;
            EXPECT_EQ(line.find("05e3:0608"), std::string::npos) << line;
        }
    }
}

TEST_F(E2e, VerifyAndReadFlashCompareTheFlash) {
    ASSERT_EQ(library().call(isp_export::USBMassErase165), 0);
    ASSERT_EQ(library().call(isp_export::USBDownload165), 0);
    EXPECT_EQ(library().call(isp_export::USBVerify165), 1);
    EXPECT_TRUE(takeMessages().empty());

    const std::string dump = testDir() + "/dump.bin";
    EXPECT_EQ(library().readFlash(dump), 1);
    EXPECT_EQ(takeMessages(), std::vector<std::string>{"Read Function OK !"});
    EXPECT_EQ(readBytes(dump), readBytes(flashPath()));
    EXPECT_EQ(readBytes(dump), image_);

    auto changed = image_;
    changed[0x1234] = static_cast<std::uint8_t>(image_[0x1234] ^ 0x5A);
    writeBytes(imagePath(), changed);
    EXPECT_EQ(library().call(isp_export::USBVerify165), 0);
    char expected[128];
    std::snprintf(expected, sizeof expected, "CheckSum Fail! pBuffer[1234]:%x \n GetFeature_Buffer[34]:%x \n",
                  changed[0x1234], image_[0x1234]);
    EXPECT_EQ(takeMessages(), std::vector<std::string>{expected});
}

// With --short-reply-page 5 or --wrong-report-id-page 5 the answer to the
// read of page 5 is no whole reply of the data report: verify and read-back
// fail there, and never take what an earlier reply left in the buffer.
TEST_F(E2e, FaultyReplyFailsVerifyAndReadFlash) {
    ASSERT_EQ(library().call(isp_export::USBMassErase165), 0);
    ASSERT_EQ(library().call(isp_export::USBDownload165), 0);
    EXPECT_EQ(library().call(isp_export::USBVerify165), 0);
    EXPECT_EQ(takeMessages(), std::vector<std::string>{"Verify Function Fail !!!"});

    const std::string dump = testDir() + "/dump.bin";
    EXPECT_EQ(library().readFlash(dump), 1);
    EXPECT_EQ(takeMessages(), std::vector<std::string>{"Read Function Fail !!!"});
    EXPECT_EQ(readBytes(dump), std::vector<std::uint8_t>(image_.begin(), image_.begin() + 5 * 256))
        << "pages 0 to 4, nothing of page 5";
}

// Another program holds the ISP-mode device (a flock on its node): each call
// says so and fails, and nothing of it reaches the pad; once the other
// program lets go, the calls go through.
TEST_F(E2e, DeviceHeldByAnotherProgramIsLeftAlone) {
    const auto node = findHidraw(0x040B, 0x5865);
    ASSERT_TRUE(node);
    {
        Fd other(::open(node->c_str(), O_RDWR | O_CLOEXEC));
        ASSERT_TRUE(other.valid());
        ASSERT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0);

        EXPECT_EQ(library().call(isp_export::USBMassErase165), 1);
        EXPECT_EQ(library().call(isp_export::USBDownload165), 1);
        EXPECT_EQ(library().call(isp_export::USBVerify165), 0);
        const std::string busy =
            "Cannot take the ISP device: flock " + *node + ": EWOULDBLOCK, another program is using the device";
        EXPECT_EQ(takeMessages(), (std::vector<std::string>{busy, busy, busy, "Verify Function Fail !!!"}));
        EXPECT_EQ(countContaining(logLines(), "SET_FEATURE"), 0u);
        EXPECT_EQ(countContaining(logLines(), "GET_FEATURE"), 0u);
    }
    EXPECT_EQ(library().call(isp_export::USBMassErase165), 0);
    EXPECT_EQ(library().call(isp_export::USBDownload165), 0);
    EXPECT_EQ(library().call(isp_export::USBVerify165), 1);
    EXPECT_TRUE(takeMessages().empty());
}

// With --extra-hid 25 the ISP-mode device is the 26th HID interface: the
// exports look at the first 20 only, as their callers may expect, and say
// that the device is there but past them; nothing reaches it.
TEST_F(E2e, DevicePastTheFirstTwentyInterfacesIsToldNotTaken) {
    const auto node = findHidraw(0x040B, 0x5865);
    ASSERT_EQ(node, "/dev/hidraw25");
    EXPECT_EQ(library().call("USBMassErase165"), 1);
    EXPECT_EQ(library().call("USBReconnect"), 1);
    const std::string told = "ISP-mode device found beyond the first 20 HID interfaces; the library looks no "
                             "further: unplug some other HID devices (keyboards, mice, ...) or flash with "
                             "padflash-cli, which looks at all of them (/dev/hidraw25)";
    EXPECT_EQ(takeMessages(), (std::vector<std::string>{told, told}));
    EXPECT_EQ(countContaining(logLines(), "SET_FEATURE"), 0u);
    EXPECT_EQ(countContaining(logLines(), ProbeLogText), 0u) << "the reconnect saw the device before probing";
}

TEST_F(E2e, FailingPageEndsTheDownload) {
    EXPECT_EQ(library().call(isp_export::USBDownload165), 1);
    std::vector<int> expected(18);
    for (int page = 0; page < 18; ++page) expected[static_cast<std::size_t>(page)] = page;
    EXPECT_EQ(loggedWritePages(logLines()), expected) << "pages 0 to 17 tried, none after";
}

// The result is all the window sees of a failure; its reason goes to
// standard error as one line.
TEST_F(E2e, FailingPageIsNamedOnStandardError) {
    ::testing::internal::CaptureStderr();
    const std::int32_t result = library().call(isp_export::USBDownload165);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, 1);
    EXPECT_EQ(err, "71K4600S: write failed at page 17: set feature report: EPIPE (Broken pipe)\n");
}

TEST_F(E2e, UnplugDuringDownloadFailsWithoutHanging) {
    EXPECT_EQ(library().call(isp_export::USBDownload165), 1);
    const auto pages = loggedWritePages(logLines());
    ASSERT_FALSE(pages.empty());
    EXPECT_EQ(pages.back(), 100);
    EXPECT_EQ(pages.size(), 101u);
    EXPECT_FALSE(findHidraw(0x040B, 0x5865));
    EXPECT_EQ(library().call(isp_export::USBMassErase165), 1) << "no device any more";
}

} // namespace
} // namespace e2e

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // The library and the test name the same image file through "Temp".
    setenv("Temp", padsim_test::testDir().c_str(), 1);
    return RUN_ALL_TESTS();
}
