#pragma once
// flash --all: every pad present at once, one worker per pad, each running
// the single-pad flash on its own port and its own layers; and with --loop,
// every pad as it is plugged in. A table of the pads ends the run.

#include <optional>

#include "pad_flash.h"
#include "pad_session.h"
#include "padflash/hid_access.h"
#include "waits.h"

namespace padflash::cli {

// What every worker of a gang run does.
struct GangJob {
    SessionSettings session;
    FlashSettings flash;
    const LoadedFile& file;
    Waits& waits; // shared by the workers
};

// Every pad present, at once; `wait` for the first to appear.
int runFlashAll(const GangJob& job, PadSession& session, std::optional<milliseconds> wait);

// Every pad as it is plugged in, until Ctrl-C; `hid` lists the pads.
int runFlashLoopAll(const GangJob& job, PadSession& session, platform::HidAccess& hid);

} // namespace padflash::cli
