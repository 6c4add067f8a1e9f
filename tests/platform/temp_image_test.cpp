// The temporary image file: where it lives, and that neither side can be
// redirected through a link or stalled by something that is not a file.

#include "padflash/temp_image.h"

#include <gtest/gtest.h>

#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

// The random suffix of the write's own file, made predictable on request:
// this definition takes the place of the C library's in this program.
namespace {
// Empty by default, so every getrandom call goes to the kernel. A test sets a start value and must
// reset it afterward, because this variable outlives the test.
std::optional<std::uint64_t> nextRandom;
}

// Only requests for exactly eight bytes, the size of one std::uint64_t, are answered from
// nextRandom, and each such request gets the next value in turn. For example, a start of 0xA0000
// yields 0xA0000 and then 0xA0001. Any other request, or any call while nextRandom is empty, goes
// to the kernel.
extern "C" ssize_t getrandom(void* buffer, std::size_t length, unsigned int flags) noexcept {
    if (nextRandom && length == sizeof *nextRandom) {
        std::memcpy(buffer, &*nextRandom, length);
        ++*nextRandom;
        return static_cast<ssize_t>(length);
    }
    // The raw system call goes past the C library wrapper that this definition replaces; calling
    // getrandom here would call this function again.
    return ::syscall(SYS_getrandom, buffer, length, flags);
}

using padflash::platform::readFileNoFollow;
using padflash::platform::tempImagePath;
using padflash::platform::writeFileNoFollow;

namespace {

// Sets or clears environment variables for one test and restores them after.
class ScopedEnv {
public:
    // The value before the change is recorded, as nullopt when the variable was unset, so the
    // destructor knows whether to restore it or remove it. A nullopt value unsets the variable
    // instead of setting it to empty.
    void set(const char* name, const std::optional<std::string>& value) {
        const char* old = std::getenv(name);
        saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }
    // Values are restored in reverse order of set, so when one name is set twice, the value it had
    // before the first set is the one that comes back.
    ~ScopedEnv() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else ::unsetenv(it->first.c_str());
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Each of temp, xdg and tmpdir is nullopt for an unset variable. An empty string sets the variable
// to empty, which EmptyTempIsUnset expects to be treated as unset.
struct PathCase {
    const char* name;
    std::optional<std::string> temp, xdg, tmpdir;
    std::string expected;
};

class TempImagePathRules : public ::testing::TestWithParam<PathCase> {};

// All three variables are set or cleared in every case, so whatever the test process inherited
// never decides the result.
TEST_P(TempImagePathRules, FirstSetDirectoryWins) {
    const PathCase& c = GetParam();
    ScopedEnv env;
    env.set("Temp", c.temp);
    env.set("XDG_RUNTIME_DIR", c.xdg);
    env.set("TMPDIR", c.tmpdir);
    // "{uid}" stands for the user's ID.
    std::string expected = c.expected;
    // Only the first placeholder is replaced, and each expected path holds at most one.
    if (const auto at = expected.find("{uid}"); at != std::string::npos)
        expected.replace(at, 5, std::to_string(::geteuid()));
    EXPECT_EQ(tempImagePath(), expected);
}

// Temp wins over XDG_RUNTIME_DIR, which wins over TMPDIR. An empty Temp counts as unset, and a
// trailing slash on Temp is not doubled in the result.
INSTANTIATE_TEST_SUITE_P(
    Cases, TempImagePathRules,
    ::testing::Values(PathCase{"TempFirst", "/t", "/run/user/1", "/var/tmp", "/t/~Ace.tmp"},
                      PathCase{"TempWithSlash", "/t/", std::nullopt, std::nullopt, "/t/~Ace.tmp"},
                      PathCase{"RuntimeDirNext", std::nullopt, "/run/user/1", "/var/tmp", "/run/user/1/~Ace.tmp"},
                      PathCase{"EmptyTempIsUnset", "", "/run/user/1", std::nullopt, "/run/user/1/~Ace.tmp"},
                      // Without a runtime directory: the user's private folder in TMPDIR, else /tmp.
                      PathCase{"TmpdirThird", std::nullopt, std::nullopt, "/var/tmp",
                               "/var/tmp/padflash-{uid}/~Ace.tmp"},
                      PathCase{"NothingSet", std::nullopt, std::nullopt, std::nullopt, "/tmp/padflash-{uid}/~Ace.tmp"}),
    [](const auto& test) { return std::string(test.param.name); });

// Each test works in a fresh directory made by mkdtemp and removed whole afterward, so planted
// files, FIFOs and links never outlive the test.
class TempImageFile : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/temp_image_test.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string path(const char* name) const { return (dir_ / name).string(); }
    // The file is read whole through its path, following a link if there is one, so it shows what
    // the named file really holds.
    static std::string contents(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    static void put(const std::string& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

    // The names in the directory, sorted.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        // Listing the directory catches any extra name a write left behind, and sorting makes the
        // comparison independent of directory order.
        for (const auto& entry : fs::directory_iterator(dir_)) out.push_back(entry.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    fs::path dir_;
};

// Another account's IDs, for files planted by someone else.
constexpr uid_t OtherUser = 65534;
constexpr gid_t OtherGroup = 65534;
constexpr const char* NeedsRoot = "only root can give a file to another user";

// The old file is longer than the new image and readable by others. Afterward it must hold exactly
// the three new bytes, with none of the old tail left, and have mode 0600 whatever the old mode
// was.
TEST_F(TempImageFile, WriteReplacesContentAndKeepsItPrivate) {
    const std::string p = path("~Ace.tmp");
    put(p, "an older and longer image");
    ::chmod(p.c_str(), 0644);
    const std::array<std::uint8_t, 3> bytes{1, 2, 3};
    ASSERT_TRUE(writeFileNoFollow(p, bytes));
    EXPECT_EQ(contents(p), std::string("\x01\x02\x03", 3));
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The link's target is a readable file of the user's own, yet the read returns nullopt, because
// the name itself is never followed.
TEST_F(TempImageFile, LinkRedirectsNeitherWriteNorRead) {
    const std::string target = path("target");
    const std::string link = path("~Ace.tmp");
    put(target, "keep");
    fs::create_symlink(target, link);

    std::array<std::uint8_t, 8> buffer{};
    EXPECT_EQ(readFileNoFollow(link, buffer), std::nullopt);

    // The write puts a file of its own in the link's place; the target stays.
    const std::array<std::uint8_t, 1> bytes{9};
    EXPECT_TRUE(writeFileNoFollow(link, bytes));
    EXPECT_EQ(contents(target), "keep");
    EXPECT_FALSE(fs::is_symlink(link));
    EXPECT_EQ(contents(link), "\x09");
}

// mkfifo's 0600 makes the FIFO the user's own and private, so only its kind can keep the read from
// taking it.
TEST_F(TempImageFile, FifoNeitherBlocksNorCounts) {
    const std::string fifo = path("~Ace.tmp");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::array<std::uint8_t, 8> buffer{};
    EXPECT_EQ(readFileNoFollow(fifo, buffer), std::nullopt);
    // No reader is on the other end: a write that opened it would never
    // return. The write puts a file of its own in its place instead.
    EXPECT_TRUE(writeFileNoFollow(fifo, buffer));
    // symlink_status looks at the name itself, so this shows that a regular file now stands where
    // the FIFO was.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(fifo)));
}

// The read fills at most the buffer and returns the count. Six bytes read into four places give 4
// and "abcd", into sixteen places they give 6, and a missing file gives nullopt rather than 0.
TEST_F(TempImageFile, ReadTakesAtMostTheBuffer) {
    const std::string p = path("~Ace.tmp");
    put(p, "abcdef");
    std::array<std::uint8_t, 4> small{};
    EXPECT_EQ(readFileNoFollow(p, small), 4u);
    EXPECT_EQ(std::string(small.begin(), small.end()), "abcd");
    std::array<std::uint8_t, 16> large{};
    EXPECT_EQ(readFileNoFollow(p, large), 6u);
    EXPECT_EQ(readFileNoFollow(path("missing"), large), std::nullopt);
}

// What someone else may have left under the name: the reader takes none of
// them, as if there were no file.
struct PlantedCase {
    const char* name;
    // A case that gives the file to another account can only be set up as root, and it is skipped
    // otherwise.
    bool needsRoot;
    // Changes the image after it has been written as a private file of the user's own; other is a
    // free name in the same directory, used for a second link.
    std::function<void(const std::string& image, const std::string& other)> plant;
};

void PrintTo(const PlantedCase& c, std::ostream* os) { *os << c.name; }

class TempImagePlanted : public TempImageFile, public ::testing::WithParamInterface<PlantedCase> {};

TEST_P(TempImagePlanted, ReaderTakesOnlyAPrivateFileOfItsOwn) {
    const PlantedCase& c = GetParam();
    if (c.needsRoot && ::geteuid() != 0) GTEST_SKIP() << NeedsRoot;
    const std::string image = path("~Ace.tmp");
    const std::string other = path("other");
    // Before plant runs, the image is one the reader would take, so each case's single change is
    // the whole reason for the refusal.
    put(image, "planted image");
    ::chmod(image.c_str(), 0600);
    c.plant(image, other);

    std::array<std::uint8_t, 16> buffer{};
    EXPECT_EQ(readFileNoFollow(image, buffer), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Cases, TempImagePlanted,
                         ::testing::Values(PlantedCase{"OwnedByAnotherUser", true,
                                                       [](const std::string& image, const std::string&) {
                                                           // Only the owner changes here, and the mode stays
                                                           // 0600.
                                                           ASSERT_EQ(::chown(image.c_str(), OtherUser, OtherGroup), 0);
                                                       }},
                                           PlantedCase{"GroupWritable", false,
                                                       [](const std::string& image, const std::string&) {
                                                           // 0620 lets the group write. The next case's 0602
                                                           // lets others write, and the owner's bits stay as
                                                           // they were.
                                                           ASSERT_EQ(::chmod(image.c_str(), 0620), 0);
                                                       }},
                                           PlantedCase{"OthersWritable", false,
                                                       [](const std::string& image, const std::string&) {
                                                           ASSERT_EQ(::chmod(image.c_str(), 0602), 0);
                                                       }},
                                           PlantedCase{"HardLinkElsewhere", false,
                                                       [](const std::string& image, const std::string& other) {
                                                           // A second name raises the link count to two, and
                                                           // the reader refuses the file even though its owner
                                                           // and mode are fine.
                                                           ASSERT_EQ(::link(image.c_str(), other.c_str()), 0);
                                                       }}),
                         [](const auto& test) { return std::string(test.param.name); });

// The write never goes into an existing file: a second name of that file, or
// its owner, would see or change the image after it was written.
TEST_F(TempImageFile, WriteLeavesAHardLinkedFileAlone) {
    const std::string image = path("~Ace.tmp");
    const std::string other = path("other");
    put(other, "someone else's file");
    // The image name is now a hard link to other, so writing into it in place would change other
    // as well.
    ASSERT_EQ(::link(other.c_str(), image.c_str()), 0);

    const std::array<std::uint8_t, 3> bytes{1, 2, 3};
    ASSERT_TRUE(writeFileNoFollow(image, bytes));
    EXPECT_EQ(contents(other), "someone else's file");
    EXPECT_EQ(contents(image), std::string("\x01\x02\x03", 3));
    std::array<std::uint8_t, 16> buffer{};
    // After the write, the image is a separate file with a single name, so the reader, which
    // refuses hard-linked files, now takes it.
    EXPECT_EQ(readFileNoFollow(image, buffer), 3u);
    // Only these two names remain, so the write's temporary name is gone.
    EXPECT_EQ(names(), (std::vector<std::string>{"other", "~Ace.tmp"}));
}

TEST_F(TempImageFile, WriteTakesTheNameFromAnotherUsersFile) {
    if (::geteuid() != 0) GTEST_SKIP() << NeedsRoot;
    const std::string image = path("~Ace.tmp");
    put(image, "another user's image");
    // The old file belongs to another account and everyone may write it. The write replaces it
    // rather than writing into it.
    ASSERT_EQ(::chmod(image.c_str(), 0666), 0);
    ASSERT_EQ(::chown(image.c_str(), OtherUser, OtherGroup), 0);

    const std::array<std::uint8_t, 3> bytes{4, 5, 6};
    ASSERT_TRUE(writeFileNoFollow(image, bytes));
    struct stat st {};
    ASSERT_EQ(::lstat(image.c_str(), &st), 0);
    // lstat checks the name itself: a new file owned by the effective user now stands there.
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::array<std::uint8_t, 16> buffer{};
    ASSERT_EQ(readFileNoFollow(image, buffer), 3u);
    EXPECT_EQ(buffer[0], 4);
}

// The new file is written under a name of its own and renamed over; neither a
// success nor a failure leaves that name behind.
TEST_F(TempImageFile, NoOtherNameIsLeftBehind) {
    const std::string image = path("~Ace.tmp");
    const std::array<std::uint8_t, 3> bytes{7, 8, 9};
    ASSERT_TRUE(writeFileNoFollow(image, bytes));
    // The second write renames over an existing image of its own, and that too must leave no
    // temporary name.
    ASSERT_TRUE(writeFileNoFollow(image, bytes));
    EXPECT_EQ(names(), std::vector<std::string>{"~Ace.tmp"});

    fs::remove(image);
    // A directory under the image name makes the final step fail. The write returns false, leaves
    // no temporary file, and the directory stays.
    fs::create_directory(image);
    EXPECT_FALSE(writeFileNoFollow(image, bytes));
    EXPECT_EQ(names(), std::vector<std::string>{"~Ace.tmp"});
    EXPECT_TRUE(fs::is_directory(image));

    // A directory that does not exist: nothing is created anywhere.
    EXPECT_FALSE(writeFileNoFollow(path("missing/~Ace.tmp"), bytes));
    EXPECT_EQ(names(), std::vector<std::string>{"~Ace.tmp"});
}

// The write's own file is made new: a file planted under the name it is
// about to take is neither written nor taken over.
TEST_F(TempImageFile, WriteCreatesItsOwnFileExclusively) {
    const std::string image = path("~Ace.tmp");
    // This is the first name the write will try: the image name, then ".partial-", then the drawn
    // value 0xA0000 as sixteen lower-case hex digits.
    const std::string planted = image + ".partial-00000000000a0000";
    put(planted, "planted");
    // The first eight-byte draw is set to 0xA0000, which collides with the planted name.
    nextRandom = 0xA0000;
    const std::array<std::uint8_t, 3> bytes{1, 2, 3};
    const bool written = writeFileNoFollow(image, bytes);
    // The value is copied before the reset, because the reset would lose how many values were
    // drawn.
    const std::optional<std::uint64_t> next = nextRandom;
    // The reset happens at once, so no later test or other getrandom caller gets predictable
    // values.
    nextRandom.reset();
    ASSERT_TRUE(written);
    // Two draws happened: 0xA0000 hit the planted file and 0xA0001 was free, which leaves 0xA0002.
    EXPECT_EQ(next, 0xA0002u) << "a second name was drawn";
    EXPECT_EQ(contents(planted), "planted");
    EXPECT_EQ(contents(image), std::string("\x01\x02\x03", 3));
    // The planted file is untouched, and the name from the second draw has been renamed away.
    EXPECT_EQ(names(), (std::vector<std::string>{"~Ace.tmp", "~Ace.tmp.partial-00000000000a0000"}));
}

// A Temp that is itself a link to a directory is followed; only the file's
// own name is never a link.
TEST_F(TempImageFile, TempMayBeALinkToADirectory) {
    fs::create_directory(dir_ / "real");
    fs::create_directory_symlink(dir_ / "real", dir_ / "linked");
    // The path passes through a directory link, and only the last component is refused for being a
    // link.
    const std::string image = path("linked/~Ace.tmp");
    const std::array<std::uint8_t, 2> bytes{1, 2};
    ASSERT_TRUE(writeFileNoFollow(image, bytes));
    std::array<std::uint8_t, 4> buffer{};
    EXPECT_EQ(readFileNoFollow(image, buffer), 2u);
    // The file was made inside the real directory, and its own name there is not a link.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir_ / "real" / "~Ace.tmp")));
}

} // namespace

namespace {

// Without a runtime directory the image goes into the user's own folder in
// TMPDIR, never straight into a shared directory.
class PrivateFallbackFolder : public TempImageFile {
protected:
    // All three variables are replaced, so the TMPDIR pointing at the test directory decides the
    // folder. The env member restores them when the fixture is destroyed, which happens after
    // TearDown.
    void SetUp() override {
        TempImageFile::SetUp();
        env.set("Temp", std::nullopt);
        env.set("XDG_RUNTIME_DIR", std::nullopt);
        env.set("TMPDIR", dir_.string());
        // own is the folder path tempImagePath should use: TMPDIR, then "padflash-" and the
        // effective user ID, such as padflash-1000 for ID 1000.
        own = (dir_ / ("padflash-" + std::to_string(::geteuid()))).string();
    }
    ScopedEnv env;
    std::string own;
};

TEST_F(PrivateFallbackFolder, IsMadePrivateWhenMissing) {
    EXPECT_EQ(tempImagePath(), own + "/~Ace.tmp");
    struct stat st {};
    ASSERT_EQ(::lstat(own.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The folder must be a real directory, not a link, with exactly 0700 and no setuid, setgid or
    // sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    const std::array<std::uint8_t, 2> bytes{4, 5};
    // Write and read both work through the path that tempImagePath gives.
    EXPECT_TRUE(writeFileNoFollow(tempImagePath(), bytes));
    std::array<std::uint8_t, 4> back{};
    EXPECT_EQ(readFileNoFollow(tempImagePath(), back), std::optional<std::size_t>(2));
}

struct PlantedFolder {
    const char* name;
    // Plants something at own before tempImagePath runs. A false result means the case cannot be
    // set up here, so the test is skipped.
    std::function<bool(const std::string& own, const fs::path& dir)> plant; // false: skip
};

class PrivateFallbackPlanted : public PrivateFallbackFolder, public ::testing::WithParamInterface<PlantedFolder> {};

TEST_P(PrivateFallbackPlanted, NothingGoesIntoIt) {
    if (!GetParam().plant(own, dir_)) GTEST_SKIP() << NeedsRoot;
    // When the folder at own is unfit, tempImagePath gives an empty path, and both the write and
    // the read then fail on it.
    EXPECT_EQ(tempImagePath(), "");
    const std::array<std::uint8_t, 1> bytes{1};
    EXPECT_FALSE(writeFileNoFollow(tempImagePath(), bytes));
    std::array<std::uint8_t, 1> buffer{};
    EXPECT_EQ(readFileNoFollow(tempImagePath(), buffer), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PrivateFallbackPlanted,
    ::testing::Values(PlantedFolder{"OpenToAll",
                                    [](const std::string& own, const fs::path&) {
                                        // mkdir's mode is reduced by the umask, so chmod sets the
                                        // wide mode exactly.
                                        return ::mkdir(own.c_str(), 0700) == 0 && ::chmod(own.c_str(), 0777) == 0;
                                    }},
                      PlantedFolder{"GroupMayEnter",
                                    [](const std::string& own, const fs::path&) {
                                        return ::mkdir(own.c_str(), 0700) == 0 && ::chmod(own.c_str(), 0750) == 0;
                                    }},
                      PlantedFolder{"AnotherUsers",
                                    [](const std::string& own, const fs::path&) {
                                        // Only root can give the folder to another account, so
                                        // without root the case returns false and is skipped.
                                        return ::geteuid() == 0 && ::mkdir(own.c_str(), 0700) == 0 &&
                                               ::chown(own.c_str(), OtherUser, OtherGroup) == 0;
                                    }},
                      PlantedFolder{"LinkToAFolder",
                                    [](const std::string& own, const fs::path& dir) {
                                        // The link's target is a private directory of the user's
                                        // own, so the link alone is what makes the folder unfit.
                                        fs::create_directory(dir / "elsewhere");
                                        ::chmod((dir / "elsewhere").c_str(), 0700);
                                        return ::symlink((dir / "elsewhere").c_str(), own.c_str()) == 0;
                                    }},
                      PlantedFolder{"AFile",
                                    [](const std::string& own, const fs::path&) {
                                        // A regular file takes the folder's name, and exists
                                        // confirms that it was made.
                                        std::ofstream(own) << "x";
                                        return fs::exists(own);
                                    }}),
    [](const auto& test) { return std::string(test.param.name); });

// untrustedFileReason gives an empty string for an acceptable file; otherwise it gives a sentence
// naming the path and the reason, with the permission bits shown in octal.
TEST_F(TempImageFile, TrustedFileIsOursOrRootsAndNotWritableByOthers) {
    using padflash::platform::untrustedFileReason;
    const std::string p = path("71K4600S.so");
    put(p, "library");
    ::chmod(p.c_str(), 0755);
    // With 0755 only the owner may write, so there is no reason to give.
    EXPECT_EQ(untrustedFileReason(p), "");
    ::chmod(p.c_str(), 0775);
    EXPECT_EQ(untrustedFileReason(p), p + " can be written by other users (mode 0775)");
    ::chmod(p.c_str(), 0757);
    EXPECT_EQ(untrustedFileReason(p), p + " can be written by other users (mode 0757)");
    // A path that cannot be examined gives a reason starting with "cannot examine ", which rfind
    // at position 0 checks.
    EXPECT_EQ(untrustedFileReason(path("missing")).rfind("cannot examine ", 0), 0u);
    EXPECT_EQ(untrustedFileReason(dir_.string()), dir_.string() + " is not a regular file");
    // The checks above run for any user, and only the change of owner needs root.
    if (::geteuid() != 0) GTEST_SKIP() << NeedsRoot;
    ::chmod(p.c_str(), 0755);
    // With the mode back at 0755, the owner is the only thing wrong with the file.
    ASSERT_EQ(::chown(p.c_str(), OtherUser, OtherGroup), 0);
    EXPECT_EQ(untrustedFileReason(p), p + " belongs to another user (65534)");
}

} // namespace
