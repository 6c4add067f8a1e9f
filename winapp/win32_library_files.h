#pragma once
// The ISP library travels inside padflash.exe as resource "My" of type
// "DLLFILE"; it is written next to the program on the first start and
// loaded from there by its full path.

#include "window_logic.h"

namespace padflash::win32 {

class Win32LibraryFiles final : public core::LibraryFiles {
public:
    std::string fileName() const override;
    bool exists(const std::string& path) const override;
    std::optional<std::string> writeEmbedded(const std::string& path) override;
    std::unique_ptr<core::IspModule> load(const std::string& path) override;
};

} // namespace padflash::win32
