#pragma once
// A file that lines are only ever added to, by several programs at once
// (the bench record that commands on other ports share): each line goes in
// whole, under the file's lock, at its end.

#include <memory>
#include <string>
#include <string_view>

namespace padflash::platform {

class AppendFile {
public:
    virtual ~AppendFile() = default;
    // Adds `line` (with its newline) at the end, in one piece. False with
    // the system's reason in `why`.
    virtual bool append(std::string_view line, std::string& why) = 0;
};

// Opens `path` for appending, created (read and write for all, less the
// umask) when missing. Null, with the system's reason in `why`, when it
// cannot be, or when it is not a regular file.
std::unique_ptr<AppendFile> openAppendFile(const std::string& path, std::string& why);

} // namespace padflash::platform
