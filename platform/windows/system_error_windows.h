#pragma once
// Text and kind for a GetLastError() code, in the manner of errnoText.

#include <string>

#include "padflash/system_error.h"

namespace padflash::platform {

std::string windowsErrorText(unsigned long error);
ErrorKind windowsErrorKind(unsigned long error);
SystemError windowsError(unsigned long error);

} // namespace padflash::platform
