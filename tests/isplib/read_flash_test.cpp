// The flash dump into a file: what the file holds on each outcome and which
// message tells the outcome.

#include "isp_fixture.h"

namespace padflash::testing {
namespace {

using fakes::FakeHid;
using Bytes = std::vector<std::uint8_t>;

// Reads the whole file as bytes; a file that cannot be opened yields an empty vector.
Bytes readAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The dump holds exactly the 65536 flash bytes in address order, replacing the older 100000-byte
// file completely. The device stays open while the OK box is shown.
TEST_F(IspFixture, ReadFlashDumpsTheWholeFlashInAddressOrder) {
    const Bytes flash = pattern(65536);
    addIspDevice();
    std::copy(flash.begin(), flash.end(), hid.devices[0].flash.begin());
    const auto dump = tempDir / "dump.bin";
    // An older, longer file of that name is replaced.
    std::ofstream(dump, std::ios::binary) << std::string(100000, 'z');

    bool openWhileShown = false;
    output.whileShown = [&] { openWhileShown = hid.openHandles() == 1; };
    EXPECT_EQ(isp->ReadFlash(dump.c_str()), 1);
    EXPECT_EQ(output.messages, std::vector<std::string>{"Read Function OK !"});
    EXPECT_EQ(readAll(dump), flash);
    EXPECT_TRUE(openWhileShown);
    expectNothingOpen();
}

struct ReadFailure {
    const char* name;
    FakeHid::Op op;
    int page; // the page whose transfer fails
};
void PrintTo(const ReadFailure& c, std::ostream* os) { *os << c.name; }

class ReadFailureTable : public IspFixture, public ::testing::WithParamInterface<ReadFailure> {};

// ReadFlash returns 1 on failure as well, so only the message tells the outcome. Page p fails at
// call p + 1, and the file keeps the p * 256 bytes read before it. For example, failing the reply
// of page 100 leaves 25600 bytes, pages 0 to 99.
TEST_P(ReadFailureTable, KeepsThePagesReadBeforeTheFailure) {
    const ReadFailure& c = GetParam();
    const Bytes flash = pattern(65536);
    addIspDevice();
    std::copy(flash.begin(), flash.end(), hid.devices[0].flash.begin());
    hid.failCall(c.op, c.page + 1);
    const auto dump = tempDir / "dump.bin";

    EXPECT_EQ(isp->ReadFlash(dump.c_str()), 1);
    EXPECT_EQ(output.messages, std::vector<std::string>{"Read Function Fail !!!"});
    EXPECT_EQ(readAll(dump), Bytes(flash.begin(), flash.begin() + c.page * 256));
    expectNothingOpen();
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadFailureTable,
                         ::testing::Values(ReadFailure{"SendAtPage0", FakeHid::Op::SetFeature, 0},
                                           ReadFailure{"SendAtPage17", FakeHid::Op::SetFeature, 17},
                                           ReadFailure{"FetchAtPage100", FakeHid::Op::GetFeature, 100},
                                           ReadFailure{"FetchAtPage255", FakeHid::Op::GetFeature, 255}),
                         [](const auto& test) { return std::string(test.param.name); });

// The dump file is opened before any lookup, so a missing folder stops the call before any device
// list is opened.
TEST_F(IspFixture, ReadFlashIntoAMissingFolderReadsNothing) {
    addIspDevice();
    EXPECT_EQ(isp->ReadFlash((tempDir / "no-such-folder" / "dump.bin").c_str()), 1);
    EXPECT_EQ(output.messages, std::vector<std::string>{"Open file error !!"});
    EXPECT_EQ(hid.calls(FakeHid::Op::OpenDeviceList), 0);
    EXPECT_FALSE(hid.touchedDevices());
}

// A null path is treated like a file that cannot be opened.
TEST_F(IspFixture, ReadFlashWithoutPathReadsNothing) {
    addIspDevice();
    EXPECT_EQ(isp->ReadFlash(nullptr), 1);
    EXPECT_EQ(output.messages, std::vector<std::string>{"Open file error !!"});
    EXPECT_FALSE(hid.touchedDevices());
}

// The file is created before the device lookup fails, so an empty file remains.
TEST_F(IspFixture, ReadFlashWithoutDeviceLeavesAnEmptyFile) {
    const auto dump = tempDir / "dump.bin";
    EXPECT_EQ(isp->ReadFlash(dump.c_str()), 1);
    EXPECT_EQ(output.messages, std::vector<std::string>{"Read Function Fail !!!"});
    ASSERT_TRUE(std::filesystem::exists(dump));
    EXPECT_EQ(std::filesystem::file_size(dump), 0u);
    expectNothingOpen();
}

TEST_F(IspFixture, AFileThatRefusesTheDataIsAFailureNotOk) {
    // /dev/full takes the open and refuses every write.
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    addIspDevice();
    EXPECT_EQ(isp->ReadFlash("/dev/full"), 1);
    EXPECT_EQ(output.messages, std::vector<std::string>{"Read Function Fail !!!"});
    // It stops at the first refused page.
    EXPECT_EQ(hid.reports(FakeHid::Op::GetFeature).size(), 1u);
    expectNothingOpen();
}

} // namespace
} // namespace padflash::testing
