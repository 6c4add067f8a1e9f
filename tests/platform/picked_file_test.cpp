// Reading the file the user picked: whole regular files only, judged as
// opened, and nothing that could stall the reader.

#include "padflash/picked_file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace fs = std::filesystem;
using padflash::platform::PickedFile;
using padflash::platform::readPickedFile;
using Status = PickedFile::Status;

namespace {

constexpr std::size_t Limit = 16;

struct PickCase {
    const char* name;
    // Makes what lies at `path` in the test's own directory; returns the path to read.
    std::function<std::string(const fs::path& dir)> make;
    Status status;
    std::size_t size; // of the bytes read
};
void PrintTo(const PickCase& c, std::ostream* os) { *os << c.name; }

std::string putBytes(const fs::path& p, std::size_t size) {
    std::ofstream(p, std::ios::binary) << std::string(size, 'x');
    return p.string();
}

class PickedFileCases : public ::testing::TestWithParam<PickCase> {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/picked_file_test.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST_P(PickedFileCases, ReadsOnlyAWholeRegularFileWithinTheLimit) {
    const PickCase& c = GetParam();
    const PickedFile file = readPickedFile(c.make(dir_), Limit);
    EXPECT_EQ(file.status, c.status);
    EXPECT_EQ(file.bytes.size(), c.size);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PickedFileCases,
    ::testing::Values(
        PickCase{"Empty", [](const fs::path& d) { return putBytes(d / "f", 0); }, Status::Read, 0},
        PickCase{"AtTheLimit", [](const fs::path& d) { return putBytes(d / "f", Limit); }, Status::Read, Limit},
        PickCase{"OneByteOver", [](const fs::path& d) { return putBytes(d / "f", Limit + 1); }, Status::TooLarge, 0},
        PickCase{"LinkToAFile",
                 [](const fs::path& d) {
                     putBytes(d / "f", 3);
                     fs::create_symlink(d / "f", d / "link");
                     return (d / "link").string();
                 },
                 Status::Read, 3},
        PickCase{"Missing", [](const fs::path& d) { return (d / "missing").string(); }, Status::CannotOpen, 0},
        PickCase{"Directory", [](const fs::path& d) { return d.string(); }, Status::CannotOpen, 0},
        // Nobody writes into it: an open or read that waited would never return.
        PickCase{"Fifo",
                 [](const fs::path& d) {
                     const std::string p = (d / "fifo").string();
                     ::mkfifo(p.c_str(), 0600);
                     return p;
                 },
                 Status::CannotOpen, 0},
        PickCase{"CharacterDevice", [](const fs::path&) { return std::string("/dev/zero"); }, Status::CannotOpen, 0}),
    [](const auto& test) { return std::string(test.param.name); });

} // namespace
