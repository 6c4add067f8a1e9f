#pragma once
// Waiting for events without spinning, for the command line: Ctrl-C and
// termination requests as a flag and a descriptor, and a blocking wait on
// several descriptors. POSIX only: the command line is built where those are.

#include <chrono>
#include <optional>
#include <span>

namespace padflash::platform {

// From the first call on, SIGINT, SIGTERM and SIGHUP no longer end the
// process; each sets a flag and makes a descriptor readable (for good).
class Interrupts {
public:
    static Interrupts& install();
    bool raised() const;
    // Readable from the first interrupt on.
    int descriptor() const;

private:
    Interrupts();
};

// Blocks until one of `descriptors` is readable, at most `timeout` (none: no
// limit). The index of a readable descriptor, nullopt when the time ran out.
std::optional<std::size_t> waitReadable(std::span<const int> descriptors,
                                        std::optional<std::chrono::milliseconds> timeout);

} // namespace padflash::platform
