#include "advice.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "padflash/host_system.h"

namespace padflash::cli {
namespace {

constexpr const char* RulesName = "60-padflash.rules";

std::string& programPath() {
    static std::string path;
    return path;
}

bool isHexDigit(std::uint8_t c) { return std::isxdigit(c) != 0; }

// The first line of an Intel HEX file: ":" and a record of hex digits.
bool looksLikeIntelHex(std::span<const std::uint8_t> head) {
    if (head.size() < 11 || head[0] != ':') return false;
    return std::all_of(head.begin() + 1, head.begin() + 11, isHexDigit);
}

// A Motorola S-record: "S0" to "S9" and hex digits.
bool looksLikeSRecord(std::span<const std::uint8_t> head) {
    if (head.size() < 10 || head[0] != 'S' || head[1] < '0' || head[1] > '9') return false;
    return std::all_of(head.begin() + 2, head.begin() + 10, isHexDigit);
}

// Text: printable ASCII, tab, line feed, carriage return and well-formed
// UTF-8, nothing else. Machine code has control bytes within its first bytes
// (zeros, short jumps), and an erased flash is 0xFF, which UTF-8 never has.
bool looksLikeText(std::span<const std::uint8_t> head) {
    if (head.empty()) return false;
    for (std::size_t i = 0; i < head.size();) {
        const std::uint8_t c = head[i];
        if (c == '\t' || c == '\n' || c == '\r' || (c >= 0x20 && c < 0x7F)) {
            ++i;
            continue;
        }
        const std::size_t length = c >= 0xC2 && c <= 0xDF   ? 2
                                   : c >= 0xE0 && c <= 0xEF ? 3
                                   : c >= 0xF0 && c <= 0xF4 ? 4
                                                            : 0;
        if (length == 0) return false;
        // A character cut off by the end of what was looked at still counts.
        for (std::size_t k = 1; k < length && i + k < head.size(); ++k)
            if ((head[i + k] & 0xC0) != 0x80) return false;
        i += length;
    }
    return true;
}

} // namespace

bool isFirmwareVersion(unsigned major, unsigned minor) { return major <= 9 && minor <= 0x99; }

std::optional<std::string> firmwareDoubt(std::span<const std::uint8_t> file,
                                         std::span<const std::uint8_t, FirmwareSize> image) {
    // Nothing in it: the loader would get 64 KiB of zeros.
    if (file.empty()) return "it is empty";
    auto head = file.first(std::min<std::size_t>(file.size(), 256));
    // A byte order mark does not make a text file binary.
    if (head.size() >= 3 && head[0] == 0xEF && head[1] == 0xBB && head[2] == 0xBF) head = head.subspan(3);
    if (looksLikeIntelHex(head))
        return "it is an Intel HEX file (text), not a binary image; convert it first, e.g. "
               "objcopy -I ihex -O binary FILE.hex FILE.bin";
    if (looksLikeSRecord(head))
        return "it is a Motorola S-record file (text), not a binary image; convert it first, e.g. "
               "objcopy -I srec -O binary FILE.s19 FILE.bin";
    if (looksLikeText(head)) return "it is a text file, not a binary firmware image";
    const unsigned major = image[VersionMajorOffset];
    const unsigned minor = image[VersionMinorOffset];
    if (!isFirmwareVersion(major, minor)) {
        char version[16];
        std::snprintf(version, sizeof version, "%X.%02X", major, minor);
        return std::string("its version would be ") + version +
               ", which no firmware of this pad has (major 0 to 9, minor 00 to 99)";
    }
    return std::nullopt;
}

std::string udevAdvice(const std::optional<std::filesystem::path>& installedRules,
                       const std::optional<std::filesystem::path>& sourceRules) {
    if (installedRules) {
        return "the udev rules are installed (" + installedRules->string() +
               ") but have not reached this device: unplug and replug the pad, and make sure you are logged "
               "in at the computer's own seat (not only over ssh)";
    }
    if (sourceRules) {
        return "install the udev rules: sudo cp " + sourceRules->string() +
               " /etc/udev/rules.d/ && sudo udevadm control --reload && sudo udevadm trigger";
    }
    return std::string("install the udev rules ") + RulesName +
           " (the padflash package does; see padflash-cli(1)), or run as a user who may open the node";
}

void noteProgramPath(const std::string& program) { programPath() = program; }

std::string udevAdvice() {
    if (auto advice = platform::deniedDeviceAdvice()) return *advice;
    std::optional<std::filesystem::path> installed;
    // Where udev reads rules, the package's folder first.
    for (const char* folder :
         {"/usr/lib/udev/rules.d", "/lib/udev/rules.d", "/usr/local/lib/udev/rules.d", "/etc/udev/rules.d"}) {
        const std::filesystem::path candidate = std::filesystem::path(folder) / RulesName;
        std::error_code error;
        if (std::filesystem::is_regular_file(candidate, error)) {
            installed = candidate;
            break;
        }
    }
    // A program run from its build finds the copy the build put beside it;
    // one started by name through PATH is not looked for.
    std::optional<std::filesystem::path> source;
    const std::filesystem::path folder = std::filesystem::path(programPath()).parent_path();
    std::error_code error;
    if (!installed && !folder.empty() && std::filesystem::is_regular_file(folder / RulesName, error))
        source = folder / RulesName;
    return udevAdvice(installed, source);
}

} // namespace padflash::cli
