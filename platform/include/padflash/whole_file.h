#pragma once
// Writing a file so that it is either complete or not there: the bytes go to
// a new name beside it, reach the disk, and only then take its name. The one
// way this program replaces a file: the temporary image file, the VID
// setting file, a dump, padsim's flash file.

#include <cstdint>
#include <span>
#include <string>

namespace padflash::platform {

// Who may read and write the file written.
enum class FileAccess {
    Ordinary, // as any new file of the user: read and write for all, less the umask
    Private,  // the user alone (the temporary image file)
};

// Replaces or creates `path` with `bytes`. False, with the system's reason in
// `why` and nothing left behind, when any step fails; the file at `path` is
// then as it was.
bool writeWholeFile(const std::string& path, std::span<const std::uint8_t> bytes, std::string& why,
                    FileAccess access = FileAccess::Ordinary);

} // namespace padflash::platform
