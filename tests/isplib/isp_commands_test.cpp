// The loader commands: the exact bytes of every report, the image they carry,
// and where each export stops on a failure.

#include "isp_fixture.h"

#include <cstdio>

namespace padflash::testing {
namespace {

using fakes::FakeHid;
using Bytes = std::vector<std::uint8_t>;

// Builds the report a download is expected to send for one page: 265 bytes, with byte 0 set to 1,
// command 0xA8 in byte 1, the page number in byte 2, bytes 3 to 5 set to 0x00 0x01 0x00, bytes 6
// to 8 zero, and the page's 256 image bytes from index 9 on. For example, page 3 copies image
// bytes 768 to 1023. The image must hold at least (page + 1) * 256 bytes.
Bytes pageWrite(std::uint8_t page, const Bytes& image) {
    Bytes r(265, 0);
    r[0] = 1;
    r[1] = 0xA8;
    r[2] = page;
    r[3] = 0;
    r[4] = 0x01;
    r[5] = 0x00;
    std::copy_n(image.begin() + page * 256, 256, r.begin() + 9);
    return r;
}

// Erase as the module's first command goes out as a single report: 0x02 and 0xA7 in bytes 0 and 1,
// with all other 263 bytes zero.
TEST_F(IspFixture, EraseFirstAfterLoadingIsCommandAndZeros) {
    addIspDevice();
    EXPECT_EQ(isp->USBMassErase165(), 0);
    Bytes expected(265, 0);
    expected[0] = 0x02;
    expected[1] = 0xA7;
    EXPECT_EQ(sentReports(), std::vector<Bytes>{expected});
    expectNothingOpen();
}

// A full 64 KiB image goes out as one report per page, in order 0 to 255, and the fake device's
// flash ends up equal to the image.
TEST_F(IspFixture, DownloadSendsEveryPageWithItsAddressAndData) {
    const Bytes image = pattern(65536);
    writeImage(image);
    addIspDevice();
    EXPECT_EQ(isp->USBDownload165(), 0);

    const auto sent = sentReports();
    // 65536 / 256 = 256 pages, so there is exactly one report per page.
    ASSERT_EQ(sent.size(), 256u);
    for (int page = 0; page < 256; ++page) {
        ASSERT_EQ(sent[page], pageWrite(static_cast<std::uint8_t>(page), image)) << "page " << page;
    }
    EXPECT_TRUE(std::equal(image.begin(), image.end(), hid.devices[0].flash.begin()));
    expectNothingOpen();
}

// Exit rewrites only bytes 0 and 1 (0x02, 0xA9) of the report buffer. The rest is still what the
// last page write left: page 0xFF, then 0x00 0x01 0x00, three zeros, and image bytes 65280 to
// 65535.
TEST_F(IspFixture, ExitAfterDownloadRepeatsTheLastPageBytes) {
    const Bytes image = pattern(65536);
    writeImage(image);
    addIspDevice();
    ASSERT_EQ(isp->USBDownload165(), 0);
    EXPECT_EQ(isp->USBExitIsp(), 0);

    // Byte 0 is 0x02 here, not the 1 of the page writes, so exit sets it again.
    Bytes expected = {0x02, 0xA9, 0xFF, 0x00, 0x01, 0x00, 0, 0, 0};
    expected.insert(expected.end(), image.begin() + 255 * 256, image.end());
    EXPECT_EQ(sentReports().back(), expected);
    expectNothingOpen();
}

// Erase after a download also keeps the leftover page-255 header and data, changing only the first
// two bytes.
TEST_F(IspFixture, EraseAfterDownloadSetsOnlyItsTwoBytes) {
    const Bytes image = pattern(65536);
    writeImage(image);
    addIspDevice();
    ASSERT_EQ(isp->USBDownload165(), 0);
    EXPECT_EQ(isp->USBMassErase165(), 0);

    Bytes expected = {0x02, 0xA7, 0xFF, 0x00, 0x01, 0x00, 0, 0, 0};
    expected.insert(expected.end(), image.begin() + 255 * 256, image.end());
    EXPECT_EQ(sentReports().back(), expected);
}

// Verify after a download sends 256 read requests after the 256 writes. Each request changes bytes
// 0 to 2 (0x02, 0xAA, the page). Bytes 3 to 5 read 0x00 0x01 0x00 and bytes 9 to 264 still hold
// page 255's data from the download. Verify returns 1 on a match, while the other commands return
// 0 on success.
TEST_F(IspFixture, ReadRequestsKeepTheOtherBytesOfTheLastReport) {
    const Bytes image = pattern(65536);
    writeImage(image);
    addIspDevice();
    ASSERT_EQ(isp->USBDownload165(), 0);
    ASSERT_EQ(isp->USBVerify165(), 1);

    const auto sent = sentReports();
    ASSERT_EQ(sent.size(), 512u);
    for (int page = 0; page < 256; ++page) {
        Bytes expected = {0x02, 0xAA, static_cast<std::uint8_t>(page), 0x00, 0x01, 0x00, 0, 0, 0};
        expected.insert(expected.end(), image.begin() + 255 * 256, image.end());
        ASSERT_EQ(sent[256 + page], expected) << "page " << page;
    }
    // Every reply is fetched into a 265-byte buffer whose report byte 0 is 1.
    for (const auto& fetch : hid.reports(FakeHid::Op::GetFeature)) {
        ASSERT_EQ(fetch.bytes.size(), 265u);
        ASSERT_EQ(fetch.bytes[0], 1);
    }
}

// Image files of any length: the first 64 KiB go to the flash, the rest of
// the 64 KiB is zero, and verify compares against exactly that.
class ImageSizeTable : public IspFixture, public ::testing::WithParamInterface<std::size_t> {};

// The flash is pre-filled with 0xEE, so any byte the download did not write would show up as 0xEE
// instead of the expected zero. With 1000 bytes, flash bytes 0 to 999 come from the file and 1000
// to 65535 are zero. With 70000, the last 4464 bytes are dropped. With 0, the whole flash is zero,
// yet all 256 pages are still sent.
TEST_P(ImageSizeTable, DownloadAndVerifyUseTheZeroFilledFirst64KiB) {
    const Bytes file = pattern(GetParam());
    writeImage(file);
    addIspDevice().flash.fill(0xEE);

    EXPECT_EQ(isp->USBDownload165(), 0);
    EXPECT_EQ(sentReports().size(), 256u);
    Bytes expected(65536, 0);
    std::copy_n(file.begin(), std::min<std::size_t>(file.size(), 65536), expected.begin());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), hid.devices[0].flash.begin()));

    EXPECT_EQ(isp->USBVerify165(), 1);
    EXPECT_TRUE(output.messages.empty());
    expectNothingOpen();
}

// Covers an empty file, a short file, one byte short of full, exactly full, and a file longer than
// the flash.
INSTANTIATE_TEST_SUITE_P(Sizes, ImageSizeTable, ::testing::Values(0u, 1000u, 65535u, 65536u, 70000u));

// The zero-filled image has 0 at offset 1000, so setting flash[1000] to 1 makes verify fail there.
// pBuffer shows the absolute offset 1000 as 3e8. GetFeature_Buffer shows e8, the offset within
// page 3 (1000 - 768 = 232). Values are printed in hex without leading zeros.
TEST_F(IspFixture, VerifyNoticesZerosBeyondAShortImage) {
    writeImage(pattern(1000));
    addIspDevice();
    ASSERT_EQ(isp->USBDownload165(), 0);
    hid.devices[0].flash[1000] = 0x01;
    EXPECT_EQ(isp->USBVerify165(), 0);
    EXPECT_EQ(output.messages, std::vector<std::string>{"CheckSum Fail! pBuffer[3e8]:0 \n GetFeature_Buffer[e8]:1 \n"});
}

// The image file is checked before any device lookup. Without it, download returns 1 and shows
// nothing, while verify returns 0 and shows the open error. Neither opens a device list.
TEST_F(IspFixture, MissingImageFailsWithoutTouchingTheDevice) {
    addIspDevice();
    EXPECT_EQ(isp->USBDownload165(), 1);
    EXPECT_TRUE(output.messages.empty());
    EXPECT_EQ(isp->USBVerify165(), 0);
    EXPECT_EQ(output.messages, std::vector<std::string>{"Open file error !!"});
    EXPECT_EQ(hid.calls(FakeHid::Op::OpenDeviceList), 0);
    EXPECT_FALSE(hid.touchedDevices());
    expectNothingOpen();
}

// A symbolic link at the image path is refused like a missing file, even though it points at a
// valid 64 KiB file.
TEST_F(IspFixture, ImageBehindASymbolicLinkCountsAsMissing) {
    const auto real = tempDir / "real.bin";
    std::ofstream(real, std::ios::binary) << std::string(65536, 'x');
    std::filesystem::create_symlink(real, imagePath());
    addIspDevice();
    EXPECT_EQ(isp->USBDownload165(), 1);
    EXPECT_FALSE(hid.touchedDevices());
}

class DownloadFailureTable : public IspFixture, public ::testing::WithParamInterface<int> {};

// failCall fails the n-th call of that operation, counting from 1, so failingPage + 1 hits the
// send of page failingPage. The refused report is still recorded, which is why failingPage + 1
// reports show up. The export returns 1 and still closes the device.
TEST_P(DownloadFailureTable, AFailedPageEndsTheDownload) {
    const int failingPage = GetParam();
    const Bytes image = pattern(65536);
    writeImage(image);
    addIspDevice();
    hid.failCall(FakeHid::Op::SetFeature, failingPage + 1);

    EXPECT_EQ(isp->USBDownload165(), 1);
    const auto sent = sentReports();
    // Pages before the failing one were delivered, the failing one was tried, nothing after.
    ASSERT_EQ(sent.size(), static_cast<std::size_t>(failingPage + 1));
    // Byte 2 of each sent report holds its page number.
    for (int page = 0; page <= failingPage; ++page) EXPECT_EQ(sent[page][2], page);
    expectNothingOpen();
}

// The first page, a middle page and the last page.
INSTANTIATE_TEST_SUITE_P(Pages, DownloadFailureTable, ::testing::Values(0, 17, 255));

// Without the ISP-mode device every command fails; exit sends nothing.
TEST_F(IspFixture, NoDeviceFailsEveryCommand) {
    // Only verify shows a box. Erase, download and exit return 1 silently, and not a single report
    // is sent.
    writeImage(pattern(65536));
    EXPECT_EQ(isp->USBMassErase165(), 1);
    EXPECT_EQ(isp->USBDownload165(), 1);
    EXPECT_EQ(isp->USBExitIsp(), 1);
    EXPECT_EQ(isp->USBVerify165(), 0);
    EXPECT_EQ(output.messages, std::vector<std::string>{"Verify Function Fail !!!"});
    EXPECT_TRUE(sentReports().empty());
    expectNothingOpen();
}

// One failure row: the fake operation to fail and at which call, the command to run, its expected
// return value, and the exact messages it shows.
struct CommandFailure {
    const char* name;
    FakeHid::Op op;
    int call;
    // A pointer to a parameterless IspModule member, invoked on *isp in the test body.
    std::int32_t (isp::IspModule::*command)();
    std::int32_t expected;
    std::vector<std::string> messages;
};
// Lets gtest print a row by its name instead of its raw bytes.
void PrintTo(const CommandFailure& c, std::ostream* os) { *os << c.name; }

class CommandFailureTable : public IspFixture, public ::testing::WithParamInterface<CommandFailure> {};

// The download runs before failCall is set, so call 1 of SetFeature is the command's own first
// send. "VerifyLaterSend" fails the 200th read request, "VerifyFetch" the reply for page 6, and
// "VerifyLookup" verify's own device lookup.
TEST_P(CommandFailureTable, AFailedTransferIsTheCommandsFailure) {
    const CommandFailure& c = GetParam();
    writeImage(pattern(65536));
    addIspDevice();
    ASSERT_EQ(isp->USBDownload165(), 0); // the device holds the image
    hid.failCall(c.op, c.call);
    // Calls the chosen member function through the pointer on the module object.
    EXPECT_EQ(((*isp).*c.command)(), c.expected);
    EXPECT_EQ(output.messages, c.messages);
    expectNothingOpen();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CommandFailureTable,
    ::testing::Values(
        CommandFailure{"EraseSend", FakeHid::Op::SetFeature, 1, &isp::IspModule::USBMassErase165, 1, {}},
        CommandFailure{"ExitSend", FakeHid::Op::SetFeature, 1, &isp::IspModule::USBExitIsp, 1, {}},
        CommandFailure{"VerifyFirstSend",
                       FakeHid::Op::SetFeature,
                       1,
                       &isp::IspModule::USBVerify165,
                       0,
                       {"Verify Function Fail !!!"}},
        CommandFailure{"VerifyLaterSend",
                       FakeHid::Op::SetFeature,
                       200,
                       &isp::IspModule::USBVerify165,
                       0,
                       {"Verify Function Fail !!!"}},
        CommandFailure{
            "VerifyFetch", FakeHid::Op::GetFeature, 7, &isp::IspModule::USBVerify165, 0, {"Verify Function Fail !!!"}},
        CommandFailure{"VerifyLookup",
                       FakeHid::Op::OpenDeviceList,
                       1,
                       &isp::IspModule::USBVerify165,
                       0,
                       {"Verify Function Fail !!!"}}),
    [](const auto& test) { return std::string(test.param.name); });

// Another program holds the device: every call says so and then fails as
// after a failed send, with nothing sent, no probe and nothing left open.
struct BusyCase {
    const char* name;
    // Takes the module and the temp folder, so that ReadFlash can put its dump inside the test's
    // folder.
    std::function<std::int32_t(isp::IspModule&, const std::filesystem::path&)> call;
    std::int32_t expected;
    std::vector<std::string> laterMessages; // after the busy message
};
void PrintTo(const BusyCase& c, std::ostream* os) { *os << c.name; }

class BusyTable : public IspFixture, public ::testing::WithParamInterface<BusyCase> {};

// A device held by another program makes every export show the busy message first, then its own
// failure text. It returns what a failed send returns, sends no report, makes no hub probe or
// pause, and leaves nothing open.
TEST_P(BusyTable, ADeviceHeldElsewhereFailsLikeAFailedSend) {
    const BusyCase& c = GetParam();
    writeImage(pattern(65536));
    addIspDevice().heldByAnotherProgram = true;
    hub.controllers[0] = {true, u"ROOT0", true};

    EXPECT_EQ(c.call(*isp, tempDir), c.expected);
    std::vector<std::string> expected{
        "Cannot take the ISP device: flock /dev/hidraw-isp: EWOULDBLOCK, another program is using the device"};
    expected.insert(expected.end(), c.laterMessages.begin(), c.laterMessages.end());
    EXPECT_EQ(output.messages, expected);
    EXPECT_TRUE(hid.reports().empty());
    EXPECT_TRUE(hub.probes().empty());
    EXPECT_TRUE(hub.pauses().empty());
    expectNothingOpen();
}

// Reconnect, erase, download and exit return 1 with no further message. Verify returns 0 and
// ReadFlash returns 1, each adding its fail box.
INSTANTIATE_TEST_SUITE_P(
    Exports, BusyTable,
    ::testing::Values(
        BusyCase{"Reconnect", [](isp::IspModule& m, const auto&) { return m.USBReconnect(); }, 1, {}},
        BusyCase{"Erase", [](isp::IspModule& m, const auto&) { return m.USBMassErase165(); }, 1, {}},
        BusyCase{"Download", [](isp::IspModule& m, const auto&) { return m.USBDownload165(); }, 1, {}},
        BusyCase{
            "Verify", [](isp::IspModule& m, const auto&) { return m.USBVerify165(); }, 0, {"Verify Function Fail !!!"}},
        BusyCase{"Exit", [](isp::IspModule& m, const auto&) { return m.USBExitIsp(); }, 1, {}},
        BusyCase{"ReadFlash",
                 [](isp::IspModule& m, const auto& dir) { return m.ReadFlash((dir / "dump.bin").c_str()); },
                 1,
                 {"Read Function Fail !!!"}}),
    [](const auto& test) { return std::string(test.param.name); });

// One mismatch row: the offset in the 64 KiB image, the byte put in the file there, a different
// byte put in the flash, and the exact box text.
struct Mismatch {
    std::size_t offset;
    std::uint8_t fileByte;
    std::uint8_t flashByte;
    const char* message;
};
void PrintTo(const Mismatch& m, std::ostream* os) { *os << "offset " << m.offset; }

class MismatchTable : public IspFixture, public ::testing::WithParamInterface<Mismatch> {};

// The flash is a copy of the image except at one offset. whileShown checks that exactly one handle
// is open while the box is up, which shows the device is closed only after the message.
TEST_P(MismatchTable, NamesTheFirstDifferingByte) {
    const Mismatch& m = GetParam();
    Bytes image = pattern(65536);
    image[m.offset] = m.fileByte;
    addIspDevice();
    std::copy(image.begin(), image.end(), hid.devices[0].flash.begin());
    hid.devices[0].flash[m.offset] = m.flashByte;
    writeImage(image);

    bool openWhileShown = false;
    output.whileShown = [&] { openWhileShown = hid.openHandles() == 1; };
    EXPECT_EQ(isp->USBVerify165(), 0);
    EXPECT_EQ(output.messages, std::vector<std::string>{m.message});
    EXPECT_TRUE(openWhileShown) << "the device is closed only after the box";
    expectNothingOpen();
}

// At 0x1234, pBuffer names the whole offset and GetFeature_Buffer names 0x34, the low byte of the
// offset within the page. 0xFFFF is the very last byte. Offset 0 checks that zero prints as 0 and
// 0x0A as a.
INSTANTIATE_TEST_SUITE_P(
    Offsets, MismatchTable,
    ::testing::Values(Mismatch{0xFFFF, 0x12, 0xFF, "CheckSum Fail! pBuffer[ffff]:12 \n GetFeature_Buffer[ff]:ff \n"},
                      Mismatch{0x1234, 0x5A, 0xFF, "CheckSum Fail! pBuffer[1234]:5a \n GetFeature_Buffer[34]:ff \n"},
                      Mismatch{0, 0x00, 0x0A, "CheckSum Fail! pBuffer[0]:0 \n GetFeature_Buffer[0]:a \n"}));

// Both differences lie in page 3 (0x300 to 0x3FF). Only 0x300 is named, and just four replies are
// fetched (pages 0 to 3) before verify stops.
TEST_F(IspFixture, VerifyReportsOnlyTheFirstOfSeveralDifferences) {
    Bytes image = pattern(65536);
    writeImage(image);
    addIspDevice();
    std::copy(image.begin(), image.end(), hid.devices[0].flash.begin());
    hid.devices[0].flash[0x300] ^= 0xFF;
    hid.devices[0].flash[0x301] ^= 0xFF;
    EXPECT_EQ(isp->USBVerify165(), 0);
    ASSERT_EQ(output.messages.size(), 1u);
    EXPECT_NE(output.messages[0].find("pBuffer[300]:"), std::string::npos);
    // Nothing is read past the failing page.
    EXPECT_EQ(hid.reports(FakeHid::Op::GetFeature).size(), 4u);
}

// A matching flash takes one reply per page, 256 in all, returns 1 and shows nothing.
TEST_F(IspFixture, VerifyOfAnIdenticalFlashSaysNothing) {
    const Bytes image = pattern(65536);
    writeImage(image);
    addIspDevice();
    std::copy(image.begin(), image.end(), hid.devices[0].flash.begin());
    EXPECT_EQ(isp->USBVerify165(), 1);
    EXPECT_TRUE(output.messages.empty());
    EXPECT_EQ(hid.reports(FakeHid::Op::GetFeature).size(), 256u);
    expectNothingOpen();
}

// Test only shows its text and returns 1; it opens no device list and sends nothing. The erase
// that follows produces the same lone all-zero report as a fresh module, so Test leaves no report
// buffer state behind.
TEST_F(IspFixture, TestShowsItsTextAndTouchesNothing) {
    addIspDevice();
    EXPECT_EQ(isp::Test(output), 1);
    EXPECT_EQ(output.messages, std::vector<std::string>{"ReadProtect Function OK !!!"});
    EXPECT_EQ(hid.calls(FakeHid::Op::OpenDeviceList), 0);
    EXPECT_TRUE(hid.reports().empty());

    // The next command behaves as if Test had not run.
    EXPECT_EQ(isp->USBMassErase165(), 0);
    Bytes expected(265, 0);
    expected[0] = 0x02;
    expected[1] = 0xA7;
    EXPECT_EQ(sentReports(), std::vector<Bytes>{expected});
}

// Every export leaves the device closed, with and without a device.
struct ExportCall {
    const char* name;
    std::function<std::int32_t(isp::IspModule&, const std::filesystem::path&)> call;
};
void PrintTo(const ExportCall& c, std::ostream* os) { *os << c.name; }

// Each export is paired with true or false for whether the ISP device exists.
class ExportClosesTable : public IspFixture, public ::testing::WithParamInterface<std::tuple<ExportCall, bool>> {};

// With or without a device, each export returns 0 or 1, releases its handle, and closes every
// device it opened.
TEST_P(ExportClosesTable, IspHandleIsInvalidAfterwards) {
    const auto& [call, withDevice] = GetParam();
    writeImage(pattern(65536));
    if (withDevice) addIspDevice();
    const std::int32_t result = call.call(*isp, tempDir);
    EXPECT_TRUE(result == 0 || result == 1);
    expectNothingOpen();
    EXPECT_EQ(hid.opens(), hid.closes());
}

INSTANTIATE_TEST_SUITE_P(
    Exports, ExportClosesTable,
    ::testing::Combine(
        ::testing::Values(ExportCall{"Reconnect", [](isp::IspModule& m, const auto&) { return m.USBReconnect(); }},
                          ExportCall{"Erase", [](isp::IspModule& m, const auto&) { return m.USBMassErase165(); }},
                          ExportCall{"Download", [](isp::IspModule& m, const auto&) { return m.USBDownload165(); }},
                          ExportCall{"Verify", [](isp::IspModule& m, const auto&) { return m.USBVerify165(); }},
                          ExportCall{"Exit", [](isp::IspModule& m, const auto&) { return m.USBExitIsp(); }},
                          ExportCall{"ReadFlash",
                                     [](isp::IspModule& m,
                                        const auto& dir) { return m.ReadFlash((dir / "dump.bin").c_str()); }}),
        ::testing::Bool()),
    [](const auto& test) {
        // Builds names such as "EraseWithDevice" and "ReadFlashNoDevice" from the call name and
        // the flag.
        return std::string(std::get<0>(test.param).name) + (std::get<1>(test.param) ? "WithDevice" : "NoDevice");
    });

} // namespace
} // namespace padflash::testing
