#pragma once
// Reading a file that the user picked. The file is opened without blocking
// and judged as opened, never by an earlier look at its name: a FIFO or a
// device put under the name at any moment can neither stall the reader nor
// pass for the file that was checked.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace padflash::platform {

struct PickedFile {
    enum class Status {
        Read,       // `bytes` holds the whole file
        CannotOpen, // missing, no right, or not a regular file (directory, FIFO, device)
        TooLarge,   // longer than the limit; nothing is kept
        ReadError,  // opened, but reading it failed
    };
    Status status = Status::CannotOpen;
    std::vector<std::uint8_t> bytes;
    // Why it could not be opened or read, in the system's words: "No such
    // file or directory", "Is a directory", "not a regular file".
    std::string reason;
    // Where files have owners (Linux), for a regular file: empty when the
    // file as opened may be trusted as the user's own (as untrustedFileReason
    // judges a name), else why not. Judged on the opened file, so a file
    // swapped in under the name after an earlier look is still told.
    std::string untrusted;
};

// Reads the regular file at `path` (a symbolic link to one is followed) if it
// holds at most `limit` bytes. Other programs may read it meanwhile; on
// Windows they may not write it.
PickedFile readPickedFile(const std::string& path, std::size_t limit);

} // namespace padflash::platform
