#pragma once
// Facts about the operating system the program runs on.

#include <optional>
#include <string>

namespace padflash::platform {

// Whether the operating system is 64-bit, whatever the width of this build.
bool Is64BitHost();

// The suffix of a script that the system starts by itself, without a shell
// named in between: ".bat" on Windows, ".sh" elsewhere.
const char* scriptSuffix();

// What to tell a user whom the system refused a pad's device, where the
// system has an answer of its own: on Windows what usually holds the device;
// nullopt on Linux, where the answer is the udev rules (cli/advice.cpp).
std::optional<std::string> deniedDeviceAdvice();

// `word` as the system's usual command line takes it back as one word, for
// the commands the programs print: plain words stay plain; otherwise POSIX
// shell quoting ('it'\''s') on Linux, and on Windows double quotes by the
// rules with which programs split their command line (CommandLineToArgvW).
std::string shellWord(const std::string& word);

} // namespace padflash::platform
