// The views of one Output in a gang run tell from several threads at once:
// each line, object and board row arrives whole, under its own pad's port,
// whatever the writer. Run under ThreadSanitizer with the "thread" tests.

#include <gtest/gtest.h>

#include <cstdio>
#include <latch>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "output.h"

namespace {

using namespace padflash::cli;

// Standard output and standard error, as files to read back.
struct Streams {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    Streams() = default;
    Streams(const Streams&) = delete;
    Streams& operator=(const Streams&) = delete;
    ~Streams() {
        std::fclose(out);
        std::fclose(err);
    }
};

std::string captured(std::FILE* file) {
    std::rewind(file);
    std::string text;
    for (int c; (c = std::fgetc(file)) != EOF;) text += static_cast<char>(c);
    return text;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> all;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) all.push_back(line);
    return all;
}

constexpr std::size_t Pages = 256;
const std::vector<std::string> Ports = {"1-1", "1-2", "1-3", "1-4"};

// Each pad's flash as its worker tells it: steps, every page, a note, and a
// failure or a result.
void tellPads(Output& out) {
    std::vector<std::thread> pads;
    // All at once, as pads that were plugged in together.
    std::latch ready(static_cast<std::ptrdiff_t>(Ports.size()));
    for (std::size_t i = 0; i < Ports.size(); ++i) {
        pads.emplace_back([&out, &ready, i] {
            ready.arrive_and_wait();
            Output view(out, Ports[i]);
            view.step(Step::Erase);
            view.step(Step::Write);
            for (std::size_t page = 1; page <= Pages; ++page) view.progress(Step::Write, page, Pages);
            view.note("note of " + Ports[i]);
            if (i % 2 == 0) view.failure(Failure{Step::Verify, "EPIPE", i});
            else view.result("ok, firmware 1.06", JsonLine("pad_result").add("ok", true));
        });
    }
    for (auto& pad : pads) pad.join();
    out.closeBoard();
}

TEST(OutputViews, PlainLinesStayWholeUnderTheirPort) {
    const Streams streams;
    std::FILE* out = streams.out;
    std::FILE* err = streams.err;
    {
        Output output(OutputMode{}, out, err);
        tellPads(output);
    }
    std::map<std::string, int> perPort;
    for (const auto& line : lines(captured(out))) {
        const auto colon = line.find(": ");
        ASSERT_NE(colon, std::string::npos) << line;
        const std::string port = line.substr(0, colon), said = line.substr(colon + 2);
        ++perPort[port];
        EXPECT_TRUE(said == "erase ..." || said == "write ..." || said.starts_with("write ") ||
                    said == "note of " + port || said == "ok, firmware 1.06")
            << line;
    }
    // Two steps, four quarters, the note, and the result of the pads that did not fail.
    for (std::size_t i = 0; i < Ports.size(); ++i) EXPECT_EQ(perPort[Ports[i]], i % 2 == 0 ? 7 : 8) << Ports[i];
    EXPECT_EQ(lines(captured(err)).size(), 2u);
}

TEST(OutputViews, JsonObjectsStayWholeWithTheirPort) {
    const Streams streams;
    std::FILE* out = streams.out;
    std::FILE* err = streams.err;
    {
        Output output(OutputMode{.json = true}, out, err);
        output.start("flash");
        tellPads(output);
        output.finish(1);
    }
    const auto all = lines(captured(out));
    ASSERT_GE(all.size(), 2u);
    EXPECT_TRUE(all.front().starts_with("{\"event\":\"start\",\"schema\":")) << all.front();
    EXPECT_TRUE(all.back().starts_with("{\"event\":\"result\",\"ok\":false,")) << all.back();
    std::map<std::string, std::size_t> progress;
    for (std::size_t n = 1; n + 1 < all.size(); ++n) {
        const std::string& line = all[n];
        EXPECT_TRUE(line.starts_with("{\"event\":\"") && line.ends_with("}")) << line;
        const auto at = line.find("\"port\":\"");
        ASSERT_NE(at, std::string::npos) << line;
        const std::string port = line.substr(at + 8, 3);
        if (line.starts_with("{\"event\":\"progress\"")) ++progress[port];
    }
    for (const auto& port : Ports) EXPECT_EQ(progress[port], Pages) << port;
}

// On a terminal: a board row per pad, each redraw a whole escape sequence,
// and the failures held back until the board is closed.
TEST(OutputViews, TheBoardIsDrawnWholeAndItsFailuresFollowIt) {
    const Streams streams;
    std::FILE* out = streams.out;
    std::FILE* err = streams.err;
    {
        Output output(OutputMode{.terminal = true}, out, err);
        tellPads(output);
    }
    const std::string board = captured(out);
    std::size_t redraws = 0;
    for (std::size_t at = board.find("\033["); at != std::string::npos; at = board.find("\033[", at + 1)) {
        // "\033[<n>A\r\033[K<row>\033[<n>B\r": up, rewrite, and back down, unbroken.
        if (board[at + 2] < '1' || board[at + 2] > '4' || board[at + 3] != 'A') continue;
        ++redraws;
        const auto down = board.find("\033[", at + 4 + 4);
        ASSERT_NE(down, std::string::npos);
        EXPECT_EQ(board.substr(at + 4, 4), "\r\033[K") << board.substr(at, 80);
        EXPECT_EQ(board.find('\n', at), board.find('\n', down)) << "a line break inside a redraw";
    }
    EXPECT_GT(redraws, Ports.size());
    const auto failures = lines(captured(err));
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_EQ(failures[0].rfind("padflash-cli: 1-", 0), 0u) << failures[0];
}

} // namespace
