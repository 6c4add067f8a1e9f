#pragma once
// The small numbers that console.h's waits take on Windows: each names an
// event HANDLE in one table of the process, so that the command line's waits
// (waitReadable on "descriptors") look the same as on POSIX systems. The
// numbers are no C runtime descriptors; only waitReadable understands them.

#include <windows.h>

namespace padflash::platform::windows_detail {

// A number for `event` (a manual-reset event: "readable" while signalled);
// -1 when the table cannot take it. The caller keeps owning the handle.
int addWaitable(HANDLE event);

// Forgets `number`; the handle is not closed.
void removeWaitable(int number);

// The event of `number`, or null when it names none.
HANDLE waitableHandle(int number);

} // namespace padflash::platform::windows_detail
