#pragma once
// The commands of padflash-cli on one session: list, flash (one pad, or pad
// after pad with --loop), verify, dump, enter-isp and exit-isp; and info,
// which needs no pad. Each returns the exit status (exit_codes.h); `wait`
// is how long to wait for a pad to appear (--wait).

#include <optional>
#include <string>

#include "output.h"
#include "pad_flash.h"
#include "pad_session.h"
#include "waits.h"

namespace padflash::cli {

int runList(PadSession& session, std::optional<milliseconds> wait);

// A command without --port never guesses among several pads: it refuses and
// names them. True when it may go on (one pad or none yet).
bool onePadAtMost(PadSession& session, bool forFlash);

// Flashes one pad, or with `loop` pad after pad until Ctrl-C, one summary
// line per pad.
int runFlash(PadSession& session, const FlashSettings& settings, const LoadedFile& file,
             std::optional<milliseconds> wait, bool loop);

int runVerify(PadSession& session, const std::string& path, const LoadedFile& file, std::optional<milliseconds> wait);
int runDump(PadSession& session, const std::string& path, std::optional<milliseconds> wait);
int runEnterIsp(PadSession& session, std::optional<milliseconds> wait);
int runExitIsp(PadSession& session, std::optional<milliseconds> wait);

int runInfo(const std::string& path, Output& out);

} // namespace padflash::cli
