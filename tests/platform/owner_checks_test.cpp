// The owner and mode checks, judged for users other than the one running the
// suite: another user's files and folders cannot be made without root, but
// their stat facts can be written down.

#include "owner_checks.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

using padflash::platform::linux_detail::isPrivateImageFile;
using padflash::platform::linux_detail::privateFolderProblem;
using padflash::platform::linux_detail::StatFacts;
using padflash::platform::linux_detail::untrustedFileProblem;

namespace {

// The user IDs that are judged. Root is 0, and the suite never runs as User or Other.
constexpr uid_t Root = 0;
constexpr uid_t User = 1000;
constexpr uid_t Other = 1001;

// StatFacts is filled in the order mode, owner, link count. A folder has 2 links, a file defaults
// to 1, and a symbolic link has mode 0777 because the facts describe the link itself, not its
// target.
StatFacts folder(mode_t permissions, uid_t owner) { return {S_IFDIR | permissions, owner, 2}; }
StatFacts file(mode_t permissions, uid_t owner, nlink_t links = 1) { return {S_IFREG | permissions, owner, links}; }
StatFacts symbolicLink(uid_t owner) { return {S_IFLNK | 0777, owner, 1}; }

struct FolderCase {
    const char* name;
    StatFacts facts;
    uid_t user;
    // An empty expected value means the folder passes.
    std::string expected; // after "the folder /tmp/padflash-1000 is not a private folder of this user "; "" for none
};

void PrintTo(const FolderCase& c, std::ostream* os) { *os << c.name; }

class PrivateFolderJudgement : public ::testing::TestWithParam<FolderCase> {};

TEST_P(PrivateFolderJudgement, OnlyTheUsersOwnClosedFolder) {
    const FolderCase& c = GetParam();
    const std::string dir = "/tmp/padflash-1000";
    // The full message is built only for a rejection.
    const std::string expected =
        c.expected.empty() ? "" : "the folder " + dir + " is not a private folder of this user " + c.expected;
    EXPECT_EQ(privateFolderProblem(dir, c.facts, c.user), expected);
}

// Only a directory owned by the judged user passes; a folder owned by root passes only for root.
// No group or other bit may be set, not even 0710 or 0704, although the sticky bit is allowed. A
// link is reported as not a directory, with the link's own 0777 mode.
INSTANTIATE_TEST_SUITE_P(
    Cases, PrivateFolderJudgement,
    ::testing::Values(FolderCase{"OwnClosed", folder(0700, User), User, ""},
                      FolderCase{"RootsOwnAsRoot", folder(0700, Root), Root, ""},
                      FolderCase{"OwnWithStickyBit", folder(01700, User), User, ""},
                      FolderCase{"AnotherUsers", folder(0700, Other), User, "(owner 1001, mode 0700)"},
                      FolderCase{"RootsForAUser", folder(0700, Root), User, "(owner 0, mode 0700)"},
                      FolderCase{"AUsersForRoot", folder(0700, User), Root, "(owner 1000, mode 0700)"},
                      FolderCase{"GroupWritable", folder(0770, User), User, "(owner 1000, mode 0770)"},
                      FolderCase{"GroupMayEnter", folder(0710, User), User, "(owner 1000, mode 0710)"},
                      FolderCase{"OthersMayRead", folder(0704, User), User, "(owner 1000, mode 0704)"},
                      FolderCase{"OpenToAll", folder(0777, User), User, "(owner 1000, mode 0777)"},
                      FolderCase{"NotADirectory", file(0700, User), User, "(owner 1000, mode 0700, not a directory)"},
                      FolderCase{"ALink", symbolicLink(User), User, "(owner 1000, mode 0777, not a directory)"},
                      FolderCase{"AnotherUsersLink", symbolicLink(Other), User,
                                 "(owner 1001, mode 0777, not a directory)"}),
    [](const auto& test) { return std::string(test.param.name); });

struct LibraryCase {
    const char* name;
    StatFacts facts;
    uid_t user;
    std::string expected; // after "/opt/padflash/71K4600S.so "; "" for trusted
};

void PrintTo(const LibraryCase& c, std::ostream* os) { *os << c.name; }

class LibraryFileJudgement : public ::testing::TestWithParam<LibraryCase> {};

TEST_P(LibraryFileJudgement, OnlyTheUsersOrRootsAndClosedToOthers) {
    const LibraryCase& c = GetParam();
    const std::string path = "/opt/padflash/71K4600S.so";
    EXPECT_EQ(untrustedFileProblem(path, c.facts, c.user), c.expected.empty() ? "" : path + " " + c.expected);
}

// A file passes if it is owned by the user or by root and cannot be written by group or others.
// Setuid and world-read are allowed. The checks run in this order: a file that is not regular,
// then another owner, then write bits; so another user's directory is rejected as not a regular
// file, and another user's 0777 file is rejected for its owner. A user's file is not trusted by
// root.
INSTANTIATE_TEST_SUITE_P(
    Cases, LibraryFileJudgement,
    ::testing::Values(
        LibraryCase{"Own", file(0755, User), User, ""}, LibraryCase{"OwnReadOnly", file(0500, User), User, ""},
        LibraryCase{"Roots", file(0755, Root), User, ""}, LibraryCase{"OwnAsRoot", file(0755, Root), Root, ""},
        LibraryCase{"OwnSetUser", file(04755, User), User, ""},
        LibraryCase{"AnotherUsers", file(0755, Other), User, "belongs to another user (1001)"},
        LibraryCase{"AnotherUsersAndWritable", file(0777, Other), User, "belongs to another user (1001)"},
        LibraryCase{"AUsersForRoot", file(0755, User), Root, "belongs to another user (1000)"},
        LibraryCase{"OwnGroupWritable", file(0775, User), User, "can be written by other users (mode 0775)"},
        LibraryCase{"OwnOthersWritable", file(0757, User), User, "can be written by other users (mode 0757)"},
        LibraryCase{"RootsWritableByAll", file(0666, Root), User, "can be written by other users (mode 0666)"},
        LibraryCase{"ADirectory", folder(0755, User), User, "is not a regular file"},
        LibraryCase{"AnotherUsersDirectory", folder(0755, Other), User, "is not a regular file"}),
    [](const auto& test) { return std::string(test.param.name); });

struct ImageCase {
    const char* name;
    StatFacts facts;
    uid_t user;
    // taken is true when the file may be used as a private image.
    bool taken;
};

void PrintTo(const ImageCase& c, std::ostream* os) { *os << c.name; }

class ImageFileJudgement : public ::testing::TestWithParam<ImageCase> {};

TEST_P(ImageFileJudgement, OnlyTheUsersOwnSingleNamedFile) {
    const ImageCase& c = GetParam();
    EXPECT_EQ(isPrivateImageFile(c.facts, c.user), c.taken);
}

// Only a regular file owned by exactly the judged user, with no group or other write bit and a
// single link, is taken; read access for others is allowed. Root's file is refused for a user, and
// a second hard link, a FIFO or a directory is refused.
INSTANTIATE_TEST_SUITE_P(Cases, ImageFileJudgement,
                         ::testing::Values(ImageCase{"Own", file(0600, User), User, true},
                                           ImageCase{"OwnReadableByAll", file(0644, User), User, true},
                                           ImageCase{"OwnAsRoot", file(0600, Root), Root, true},
                                           ImageCase{"AnotherUsers", file(0600, Other), User, false},
                                           ImageCase{"RootsForAUser", file(0600, Root), User, false},
                                           ImageCase{"AUsersForRoot", file(0600, User), Root, false},
                                           ImageCase{"GroupWritable", file(0620, User), User, false},
                                           ImageCase{"OthersWritable", file(0602, User), User, false},
                                           ImageCase{"SecondName", file(0600, User, 2), User, false},
                                           ImageCase{"AFifo", {S_IFIFO | 0600, User, 1}, User, false},
                                           ImageCase{"ADirectory", folder(0700, User), User, false}),
                         [](const auto& test) { return std::string(test.param.name); });

} // namespace
