// Fuzz target: padsim's command line. The input is split at NUL bytes into
// the arguments; whatever they are, parsing ends in options with a command
// or in a usage error with a message.

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>
#include <vector>

#include "options.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string_view> args;
    for (std::size_t start = 0; start <= text.size();) {
        const std::size_t end = std::min(text.find('\0', start), text.size());
        args.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    const auto parsed = padsim::parseOptions(args);
    if (const auto* options = std::get_if<padsim::Options>(&parsed)) {
        if (options->command.empty()) std::abort();
        if (options->failWritePage > 255u || options->unplugAtPage > 255u) std::abort();
    } else if (std::get<padsim::UsageError>(parsed).message.empty()) {
        std::abort();
    }
    return 0;
}
