#pragma once
// Facts about the operating system the program runs on.

namespace padflash::platform {

// Whether the operating system is 64-bit, whatever the width of this build.
bool Is64BitHost();

// The suffix of a script that the system starts by itself, without a shell
// named in between: ".bat" on Windows, ".sh" elsewhere.
const char* scriptSuffix();

} // namespace padflash::platform
