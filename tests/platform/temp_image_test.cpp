// The temporary image file: where it lives, and that neither side can be
// redirected through a link or stalled by something that is not a file.

#include "padflash/temp_image.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using padflash::platform::readFileNoFollow;
using padflash::platform::tempImagePath;
using padflash::platform::writeFileNoFollow;

namespace {

// Sets or clears environment variables for one test and restores them after.
class ScopedEnv {
public:
    void set(const char* name, const std::optional<std::string>& value) {
        const char* old = std::getenv(name);
        saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }
    ~ScopedEnv() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else ::unsetenv(it->first.c_str());
        }
    }
private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

struct PathCase {
    const char* name;
    std::optional<std::string> temp, xdg, tmpdir;
    std::string expected;
};

class TempImagePathRules : public ::testing::TestWithParam<PathCase> {};

TEST_P(TempImagePathRules, FirstSetDirectoryWins) {
    const PathCase& c = GetParam();
    ScopedEnv env;
    env.set("Temp", c.temp);
    env.set("XDG_RUNTIME_DIR", c.xdg);
    env.set("TMPDIR", c.tmpdir);
    EXPECT_EQ(tempImagePath(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TempImagePathRules,
    ::testing::Values(
        PathCase{"TempFirst", "/t", "/run/user/1", "/var/tmp", "/t/~Ace.tmp"},
        PathCase{"TempWithSlash", "/t/", std::nullopt, std::nullopt, "/t/~Ace.tmp"},
        PathCase{"RuntimeDirNext", std::nullopt, "/run/user/1", "/var/tmp", "/run/user/1/~Ace.tmp"},
        PathCase{"EmptyTempIsUnset", "", "/run/user/1", std::nullopt, "/run/user/1/~Ace.tmp"},
        PathCase{"TmpdirThird", std::nullopt, std::nullopt, "/var/tmp", "/var/tmp/~Ace.tmp"},
        PathCase{"NothingSet", std::nullopt, std::nullopt, std::nullopt, "/tmp/~Ace.tmp"}),
    [](const auto& info) { return std::string(info.param.name); });

class TempImageFile : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/temp_image_test.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string path(const char* name) const { return (dir_ / name).string(); }
    static std::string contents(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    static void put(const std::string& p, const std::string& text) {
        std::ofstream(p, std::ios::binary) << text;
    }

    fs::path dir_;
};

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

TEST_F(TempImageFile, LinkRedirectsNeitherWriteNorRead) {
    const std::string target = path("target");
    const std::string link = path("~Ace.tmp");
    put(target, "keep");
    fs::create_symlink(target, link);

    const std::array<std::uint8_t, 1> bytes{9};
    EXPECT_FALSE(writeFileNoFollow(link, bytes));
    EXPECT_EQ(contents(target), "keep");

    std::array<std::uint8_t, 8> buffer{};
    EXPECT_EQ(readFileNoFollow(link, buffer), std::nullopt);
}

TEST_F(TempImageFile, FifoNeitherBlocksNorCounts) {
    const std::string fifo = path("~Ace.tmp");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::array<std::uint8_t, 8> buffer{};
    EXPECT_EQ(readFileNoFollow(fifo, buffer), std::nullopt);
    // No reader is on the other end: a blocking open would never return.
    EXPECT_FALSE(writeFileNoFollow(fifo, buffer));
}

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

} // namespace
