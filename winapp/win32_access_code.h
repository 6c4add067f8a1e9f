#pragma once
// The engineering panel's access code on Windows: [EngineeringPanel]
// AccessCode in %APPDATA%\padflash\padflash.ini, the file where the Linux
// window's settings live under Windows' name for the user's settings
// folder; "wopsel" when neither file nor entry is there.

#include <string>

namespace padflash::win32 {

std::string accessCode();

} // namespace padflash::win32
