// padflash-cli's parts on their own: the command line and the output forms.

#include <gtest/gtest.h>

#include <cstdio>

#include "cli_options.h"
#include "output.h"

namespace {

using namespace padflash;
using namespace padflash::cli;

std::variant<CliOptions, UsageError> parse(std::vector<std::string_view> args) { return parseCommandLine(args); }

TEST(CliOptionsTest, CommandsAndTheirOptions) {
    struct Case {
        std::vector<std::string_view> args;
        bool ok;
        const char* errorPart;
    };
    const Case cases[] = {
        {{"list"}, true, ""},
        {{"list", "--app-vid", "0f0d", "--wait", "2.5", "--json"}, true, ""},
        {{"info", "a.bin", "--json"}, true, ""},
        {{"flash", "a.bin", "--force", "--no-verify", "--loop", "--quiet", "--mode-timeout=5"}, true, ""},
        {{"verify", "a.bin", "--force"}, true, ""},
        {{"dump", "out.bin", "--wait", "3"}, true, ""},
        {{"--help"}, true, ""},
        {{"flash", "--help"}, true, ""},
        {{}, false, "no command given"},
        {{"erase"}, false, "unknown command: erase"},
        {{"flash"}, false, "flash needs a FILE"},
        {{"flash", "a.bin", "b.bin"}, false, "unexpected argument: b.bin"},
        {{"info", "a.bin", "--wait", "1"}, false, "unknown option for info: --wait"},
        {{"dump", "a.bin", "--force"}, false, "unknown option for dump: --force"},
        {{"list", "--loop"}, false, "unknown option for list: --loop"},
        {{"list", "--app-vid", "12345"}, false, "--app-vid needs a 16-bit hexadecimal"},
        {{"list", "--wait", "soon"}, false, "--wait needs seconds"},
        {{"list", "--wait"}, false, "--wait needs seconds"},
        {{"list", "--json=yes"}, false, "--json takes no value"},
    };
    for (const Case& c : cases) {
        std::string joined;
        for (auto a : c.args) joined += std::string(a) + " ";
        SCOPED_TRACE(joined);
        const auto result = parse(c.args);
        EXPECT_EQ(std::holds_alternative<CliOptions>(result), c.ok);
        if (const auto* error = std::get_if<UsageError>(&result)) {
            EXPECT_NE(error->message.find(c.errorPart), std::string::npos) << error->message;
        }
    }
    const auto options = std::get<CliOptions>(parse({"flash", "--app-vid=0x0F0D", "--wait", "2.5", "--", "--odd.bin"}));
    EXPECT_EQ(options.appVid, 0x0F0D);
    EXPECT_EQ(options.waitSeconds, 2.5);
    EXPECT_EQ(options.file, "--odd.bin");
}

std::string captured(std::FILE* file) {
    std::rewind(file);
    std::string text;
    for (int c; (c = std::fgetc(file)) != EOF;) text += static_cast<char>(c);
    return text;
}

TEST(OutputTest, PlainLinesOnAPipeAndObjectsWithJson) {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    {
        Output plain(OutputMode{false, false, false}, out, err);
        plain.step("write");
        for (std::size_t page = 1; page <= 256; ++page) plain.progress("write", page, 256);
        plain.failure("write failed at page 17: x", JsonLine("error"));
    }
    EXPECT_EQ(captured(out), "write ...\nwrite 64/256\nwrite 128/256\nwrite 192/256\nwrite 256/256\n");
    EXPECT_EQ(captured(err), "padflash-cli: write failed at page 17: x\n");

    std::FILE* jsonOut = std::tmpfile();
    Output json(OutputMode{true, false, false}, jsonOut, err);
    json.progress("verify", 3, 256);
    json.result("ignored", JsonLine("result").add("text", std::string("a\"b\\c\nd\x01")).add("ok", true));
    const std::string text = captured(jsonOut);
    EXPECT_TRUE(text.starts_with("{\"event\":\"progress\",\"step\":\"verify\",\"page\":3,\"pages\":256,\"t\":")) << text;
    EXPECT_TRUE(text.ends_with("\n{\"event\":\"result\",\"text\":\"a\\\"b\\\\c\\nd\\u0001\",\"ok\":true}\n")) << text;
    for (std::FILE* f : {out, err, jsonOut}) std::fclose(f);
}

} // namespace
