#pragma once
// Where the library's messages go: the exports route them to the host's
// handler or the system's message box; the command line prints them.

namespace padflash::isp {

class MessageOutput {
public:
    virtual ~MessageOutput() = default;
    // Shows `text` and returns once the user has seen it (a modal box blocks).
    virtual void show(const char* text) = 0;
};

} // namespace padflash::isp
