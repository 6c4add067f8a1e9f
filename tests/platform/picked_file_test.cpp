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

// A directory of the test's own, removed after it.
class PickedFileDir : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/picked_file_test.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

class PickedFileCases : public PickedFileDir, public ::testing::WithParamInterface<PickCase> {};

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

// Whether the file as opened is the user's own, for a reader that writes it
// into the pad unjudged: said for a read file (and one too large) by the
// opened file's owner and mode.
TEST_F(PickedFileDir, TellsWhetherTheOpenedFileIsTheUsersOwn) {
    const struct {
        const char* name;
        fs::perms mode;
        std::size_t size;
        bool other; // owned by another user (nobody); only where the test may give it away
        std::string untrusted; // after the path
    } cases[] = {
        {"own, private", fs::perms::owner_read | fs::perms::owner_write, 3, false, ""},
        {"own, others may read", static_cast<fs::perms>(0644), 3, false, ""},
        {"group may write", static_cast<fs::perms>(0664), 3, false, " can be written by other users (mode 0664)"},
        {"others may write", static_cast<fs::perms>(0646), 3, false, " can be written by other users (mode 0646)"},
        {"too large, others may write", static_cast<fs::perms>(0666), Limit + 1, false,
         " can be written by other users (mode 0666)"},
        {"another user's", static_cast<fs::perms>(0644), 3, true, " belongs to another user (65534)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.other && ::geteuid() != 0) continue; // only root can give a file away
        const std::string path = putBytes(dir_ / "f", c.size);
        fs::permissions(path, c.mode);
        if (c.other) {
            ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
        }
        // Through a link of the user's own: the file it leads to is judged.
        fs::remove(dir_ / "link");
        fs::create_symlink(path, dir_ / "link");
        for (const std::string& read : {path, (dir_ / "link").string()}) {
            const PickedFile file = readPickedFile(read, Limit);
            EXPECT_EQ(file.status, c.size > Limit ? Status::TooLarge : Status::Read);
            EXPECT_EQ(file.untrusted, c.untrusted.empty() ? "" : read + c.untrusted) << read;
        }
        fs::remove(path);
    }
    // Nothing is said of a file that could not be opened.
    EXPECT_EQ(readPickedFile((dir_ / "missing").string(), Limit).untrusted, "");
}

} // namespace
