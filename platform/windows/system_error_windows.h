#pragma once
// Text for a GetLastError() code, in the manner of errnoText.

#include <string>

namespace padflash::platform {

std::string windowsErrorText(unsigned long error);

} // namespace padflash::platform
