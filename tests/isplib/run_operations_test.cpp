// The library core's in-process operations, beside the exports: one lookup
// per run, the image from memory, page progress, a stop between pages, and
// the detail of every failure.

#include "isp_fixture.h"

#include <algorithm>
#include <cerrno>
#include <tuple>

namespace padflash::testing {
namespace {

using fakes::FakeHid;
using isp::IspOperation;

// Copies the first FlashSize bytes; bytes must hold at least that many.
std::array<std::uint8_t, isp::FlashSize> imageOf(const std::vector<std::uint8_t>& bytes) {
    std::array<std::uint8_t, isp::FlashSize> image{};
    std::copy_n(bytes.begin(), image.size(), image.begin());
    return image;
}

// Records every progress report. It asks for a stop once the total number of recorded reports,
// across all operations, reaches stopAfterPages.
class RecordingProgress final : public isp::IspProgress {
public:
    struct Call {
        IspOperation operation;
        std::size_t done, total;
        bool operator==(const Call&) const = default;
    };
    std::vector<Call> calls;
    std::optional<std::size_t> stopAfterPages; // of any operation
    void pagesDone(IspOperation operation, std::size_t done, std::size_t total) override {
        calls.push_back({operation, done, total});
    }
    // With stopAfterPages 5, stopRequested turns true after the fifth pagesDone call and stays
    // true from then on.
    bool stopRequested() override { return stopAfterPages && calls.size() >= *stopAfterPages; }
};

class RunOperations : public IspFixture {
protected:
    // Each test starts with the ISP device present and the recorder attached to the module's own
    // session.
    void SetUp() override {
        IspFixture::SetUp();
        addIspDevice();
        session.setProgress(&progress);
    }
    // A reference to the session owned by isp, which is built in the base fixture before this
    // member is initialised.
    isp::LoaderSession& session = isp->session();
    RecordingProgress progress;
    std::array<std::uint8_t, isp::FlashSize> image = imageOf(pattern(isp::FlashSize));
};

// One open covers erase, write, verify, read and exit, with a single device list and no boxes.
// Progress reports are erase 1/1, then pages 1 to PageCount of PageCount for each of write, verify
// and read, then exit 1/1. After a full success, lastError names no operation.
TEST_F(RunOperations, AWholeRunLooksTheDeviceUpOnceAndReportsEveryPage) {
    ASSERT_TRUE(session.open());
    ASSERT_TRUE(session.erase());
    ASSERT_TRUE(session.write(image));
    std::optional<isp::FlashMismatch> mismatch;
    ASSERT_TRUE(session.verify(image, mismatch));
    EXPECT_FALSE(mismatch);
    std::array<std::uint8_t, isp::FlashSize> read{};
    ASSERT_TRUE(session.read(read));
    ASSERT_TRUE(session.exit());
    session.close();

    EXPECT_EQ(hid.opens(), 1) << "one lookup, one open for the whole run";
    EXPECT_EQ(hid.calls(FakeHid::Op::OpenDeviceList), 1);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), hid.devices[0].flash.begin()));
    EXPECT_EQ(read, image);
    EXPECT_TRUE(output.messages.empty()) << "the in-process operations show no boxes";
    expectNothingOpen();

    std::vector<RecordingProgress::Call> expected{{IspOperation::Erase, 1, 1}};
    for (IspOperation operation : {IspOperation::Write, IspOperation::Verify, IspOperation::Read})
        for (std::size_t page = 1; page <= isp::PageCount; ++page)
            expected.push_back({operation, page, isp::PageCount});
    expected.push_back({IspOperation::Exit, 1, 1});
    EXPECT_EQ(progress.calls, expected);
    EXPECT_EQ(session.lastError().operation, IspOperation::None);
}

// Each failure names the operation, the page and the system's reason.
TEST_F(RunOperations, EveryFailureCarriesItsDetail) {
    struct Case {
        const char* name;
        FakeHid::Op failingOp;
        int nthCall;
        IspOperation operation;
        std::optional<std::size_t> page;
        const char* reason;
    };
    // Call counts include earlier operations. Erase is SetFeature call 1 and pages 0 to 17 are
    // calls 2 to 19, so call 19 is page 17. Calls 1 + 256 + 3 are erase, all writes, then the
    // third read request (page 2). GetFeature call 5 is page 4's reply.
    const Case cases[] = {
        {"erase refused", FakeHid::Op::SetFeature, 1, IspOperation::Erase, std::nullopt,
         "set feature report: EPIPE (Broken pipe)"},
        {"page 17 refused", FakeHid::Op::SetFeature, 19, IspOperation::Write, 17,
         "set feature report: EPIPE (Broken pipe)"},
        {"read request refused", FakeHid::Op::SetFeature, 1 + 256 + 3, IspOperation::Verify, 2,
         "set feature report: EPIPE (Broken pipe)"},
        {"reply not fetched", FakeHid::Op::GetFeature, 5, IspOperation::Verify, 4,
         "get feature report: EPIPE (Broken pipe)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case uses its own FakeHid with copies of the devices, so call counting starts at
        // zero and the fixture's flash stays unchanged.
        FakeHid fresh;
        fresh.devices = hid.devices;
        fresh.failCall(c.failingOp, c.nthCall);
        isp::LoaderSession module(fresh, hub, &output);
        ASSERT_TRUE(module.open());
        std::optional<isp::FlashMismatch> mismatch;
        // The && chain stops at the first failing operation, so lastError comes from that one. A
        // transfer failure never fills mismatch.
        const bool ok = module.erase() && module.write(image) && module.verify(image, mismatch);
        module.close();
        EXPECT_FALSE(ok);
        EXPECT_FALSE(mismatch);
        EXPECT_EQ(module.lastError().operation, c.operation);
        EXPECT_EQ(module.lastError().page, c.page);
        EXPECT_EQ(module.lastError().reason, c.reason);
    }
}

// Without an open session, erase makes its own lookup and records that failure under Erase, with
// the lookup's reason.
TEST_F(RunOperations, NoDeviceIsALookupFailure) {
    hid.devices.clear();
    EXPECT_FALSE(session.open());
    EXPECT_EQ(session.lastError().operation, IspOperation::Lookup);
    EXPECT_EQ(session.lastError().reason, "no ISP-mode device found");
    EXPECT_FALSE(session.erase());
    EXPECT_EQ(session.lastError().operation, IspOperation::Erase);
    EXPECT_EQ(session.lastError().reason, "no ISP-mode device found");
    expectNothingOpen();
}

// Pages 0 to 4 report progress 1 to 5, after which stopRequested is true. The write stops before
// page 5 and records page 5 as the stopped page.
TEST_F(RunOperations, AStopEndsTheWriteBetweenPages) {
    progress.stopAfterPages = 5;
    ASSERT_TRUE(session.open());
    EXPECT_FALSE(session.write(image));
    session.close();
    EXPECT_EQ(sentReports().size(), 5u) << "pages 0 to 4 written, nothing after";
    EXPECT_EQ(session.lastError().operation, IspOperation::Write);
    EXPECT_EQ(session.lastError().page, 5u);
    EXPECT_EQ(session.lastError().reason, "stopped on request");
}

// The first difference is at 0x1234, on page 0x12 (0x1234 / 256). The later one at 0x2000 is not
// reported.
TEST_F(RunOperations, AMismatchNamesTheFirstDifferingByte) {
    ASSERT_TRUE(session.open());
    ASSERT_TRUE(session.write(image));
    hid.devices[0].flash[0x1234] ^= 0x5A;
    hid.devices[0].flash[0x2000] ^= 0x01;
    std::optional<isp::FlashMismatch> mismatch;
    EXPECT_FALSE(session.verify(image, mismatch));
    session.close();
    ASSERT_TRUE(mismatch);
    EXPECT_EQ(mismatch->address, 0x1234u);
    EXPECT_EQ(mismatch->expected, image[0x1234]);
    EXPECT_EQ(mismatch->actual, image[0x1234] ^ 0x5A);
    EXPECT_EQ(session.lastError().page, 0x12u);
    EXPECT_EQ(session.lastError().reason, "the flash differs at 0x1234");
    EXPECT_TRUE(output.messages.empty());
}

// The exports record the detail too, and nothing else about them changes.
TEST_F(RunOperations, AnExportLeavesItsFailureDetail) {
    session.setProgress(nullptr);
    writeImage(pattern(isp::FlashSize));
    hid.failCall(FakeHid::Op::SetFeature, 18);
    EXPECT_EQ(isp->USBDownload165(), 1);
    EXPECT_EQ(session.lastError().operation, IspOperation::Write);
    EXPECT_EQ(session.lastError().page, 17u);
    EXPECT_EQ(session.lastError().reason, "set feature report: EPIPE (Broken pipe)");
    expectNothingOpen();
}

// A failed export leaves one line naming the operation, the page and the
// system's error; a call that succeeds leaves none.
TEST_F(RunOperations, EachFailedExportWritesOneLine) {
    session.setProgress(nullptr);
    std::vector<std::string> lines;
    isp::IspModule module(hid, hub, output, [&lines](const std::string& line) { lines.push_back(line); });
    writeImage(pattern(isp::FlashSize));

    hid.failCall(FakeHid::Op::SetFeature, 18);
    EXPECT_EQ(module.USBDownload165(), 1);
    EXPECT_EQ(lines, std::vector<std::string>{"write failed at page 17: set feature report: EPIPE (Broken pipe)"});
    EXPECT_EQ(module.session().lastError().system.kind, platform::ErrorKind::Protocol);
    EXPECT_EQ(module.session().lastError().system.code, EPIPE);

    lines.clear();
    EXPECT_EQ(module.USBExitIsp(), 0);
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(module.USBVerify165(), 0) << "the flash misses page 17 onwards";
    ASSERT_EQ(lines.size(), 1u);
    // rfind at position 0 checks only that the line starts with this text.
    EXPECT_EQ(lines[0].rfind("verify failed at page 17: the flash differs at 0x1100", 0), 0u) << lines[0];

    lines.clear();
    hid.devices[0].heldByAnotherProgram = true;
    EXPECT_EQ(module.USBExitIsp(), 1);
    EXPECT_EQ(lines, std::vector<std::string>{
                         "exit failed: flock /dev/hidraw-isp: EWOULDBLOCK, another program is using the device"});

    lines.clear();
    hid.devices.clear();
    EXPECT_EQ(module.USBMassErase165(), 1);
    EXPECT_EQ(lines, std::vector<std::string>{"erase failed: no ISP-mode device found"});
    expectNothingOpen();
}

} // namespace
} // namespace padflash::testing
