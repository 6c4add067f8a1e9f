// padflash-demo-firmware: writes a valid 64 KiB firmware file with a chosen
// version and scrambled blocks, for trying the flasher on the virtual pad.

#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

#include "firmware_file.h"
#include "padflash/whole_file.h"
#include "padflash_version.h"

namespace {

// Shown by --help on standard output and after every usage error on standard error.
constexpr const char* UsageText =
    "usage: padflash-demo-firmware OUT [--firmware-version MAJOR.MINOR] [--scrambled-blocks N]\n"
    "  --firmware-version MAJOR.MINOR  as the window shows it, e.g. 1.06 (default 1.06);\n"
    "                          --version MAJOR.MINOR says the same\n"
    "  --scrambled-blocks N    blocks of 256 bytes scrambled from the start, 0-255 (default 3)\n"
    "  --version, -V           (without a value) prints the program's version\n";

// Prints the message and the usage text on standard error, then gives 2, the status that main
// returns for each command-line mistake.
int usage(const char* message) {
    std::fprintf(stderr, "padflash-demo-firmware: %s\n%s", message, UsageText);
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    std::string out, version = "1.06";
    unsigned blocks = 3;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // "--version 1.06" has always set the firmware's version; alone, or
        // before another option, it asks for the program's own.
        const bool programVersion =
            arg == "-V" || (arg == "--version" && (i + 1 >= argc || std::string_view(argv[i + 1]).starts_with("-")));
        if (arg == "--help" || arg == "-h") {
            std::fputs(UsageText, stdout);
            return 0;
        }
        if (programVersion) {
            std::printf("padflash-demo-firmware %s\n", PADFLASH_VERSION);
            return 0;
        }
        // A bare "--version" never gets this far, because with nothing after it the earlier check
        // already printed the program's version, so only these two options need the check.
        // "--version 1.06" falls through to the next branch.
        if ((arg == "--firmware-version" || arg == "--scrambled-blocks") && i + 1 >= argc)
            return usage("missing value");
        if (arg == "--version" || arg == "--firmware-version") {
            version = argv[++i];
        } else if (arg == "--scrambled-blocks") {
            const std::string_view text = argv[++i];
            // from_chars takes no sign or spaces, so "-1" fails with an error, "3x" fails the end
            // check, and a value past the range of unsigned is out of range. The value 256 parses
            // but is above MaxScrambledBlocks.
            const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), blocks);
            if (error != std::errc{} || end != text.data() + text.size() || blocks > padflash::MaxScrambledBlocks)
                return usage("--scrambled-blocks needs 0 to 255");
        } else if (arg.starts_with("-") || !out.empty()) {
            return usage(("unexpected argument " + std::string(arg)).c_str());
        } else {
            out = std::string(arg);
        }
    }
    if (out.empty()) return usage("missing OUT");
    std::uint8_t major = 0, minor = 0;
    // This runs after the loop, so the default "1.06" goes through the same parser as a value
    // given on the command line.
    if (!padflash::parseVersion(version, major, minor)) return usage("--version needs MAJOR.MINOR such as 1.06");

    // Every byte value on every page, so a misplaced page shows in a compare.
    std::array<std::uint8_t, padflash::FirmwareSize> image{};
    // The generator has a fixed seed, so the generated bytes are the same on every run.
    std::uint32_t state = 0x2545F491u;
    for (auto& byte : image) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = static_cast<std::uint8_t>(state);
    }
    image[padflash::VersionMajorOffset] = major;
    image[padflash::VersionMinorOffset] = minor;
    // These fields start at zero, so with 0 blocks the file keeps zeros there and scrambleImage is
    // not called.
    image[padflash::ScrambleMarkOffset] = image[padflash::ScrambleMarkOffset + 1] = 0;
    image[padflash::ScrambledBlocksOffset] = 0;
    if (blocks > 0) padflash::scrambleImage(image, blocks);

    std::string why;
    // On failure writeWholeFile leaves its reason in `why`, and the program ends with status 1
    // rather than the usage status 2.
    if (!padflash::platform::writeWholeFile(out, image, why)) {
        std::fprintf(stderr, "padflash-demo-firmware: %s\n", why.c_str());
        return 1;
    }
    return 0;
}
