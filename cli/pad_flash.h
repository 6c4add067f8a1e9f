#pragma once
// The single-pad flash, the heart of padflash-cli: the firmware file as it is
// written, the version guard, and the sequence that takes one pad from either
// mode to its new firmware (backup, erase, write held against one Ctrl-C,
// verify, exit, the same pad back). It runs on a PadSession and its Waits,
// so the whole sequence runs on the fakes as on the system.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bench_record.h"
#include "firmware_file.h"
#include "output.h"
#include "pad_list.h"
#include "pad_outcome.h"
#include "pad_session.h"

namespace padflash::cli {

using Image = std::array<std::uint8_t, FirmwareSize>;

// A firmware file as it goes into the pad.
struct LoadedFile {
    std::vector<std::uint8_t> bytes; // as read
    LoadedFirmware firmware;
    Image image{};    // what is written
    bool raw = false; // a whole flash image written byte for byte (--raw): a backup, a dump
    // Whether a pad running this image tells a version to hold it against:
    // a raw image may hold none (an erased or a cut flash).
    bool carriesFirmwareVersion() const;
};

// Tells that a file cannot be used: `text` on standard error, an error of
// operation "file" with `reason` in the stream.
void fileFailure(Output& out, const std::string& path, const std::string& text, const std::string& reason);

// Reads `path`: as "Load File" does (descrambled, the mark and count cleared,
// whatever the file holds there), or with `raw` exactly as it is, for a
// backup or a dump to go back byte for byte (`forFlash`: to be written, not
// only compared with). nullopt after telling why.
std::optional<LoadedFile> loadFile(const std::string& path, bool raw, Output& out, bool forFlash = true);

// A file for the flash (`forFlash`) or the verify: never empty, exactly 64 KiB
// unless `force`, and like firmware for this pad unless `force` or `raw`
// (or only verified against).
std::optional<LoadedFile> loadImageFile(const std::string& path, bool forFlash, bool force, bool raw, Output& out);

// What a flash does beyond the session's settings.
struct FlashSettings {
    std::string file;                                  // as the user named it, for the commands printed
    bool force = false;                                // said again in the commands printed
    bool verify = true;                                // read the pages back
    bool backup = true;                                // a copy of the flash before the erase
    std::optional<std::filesystem::path> backupFolder; // where; nullopt: no folder can be named
    bool allowOlder = false;                           // a file older than the pad's firmware
    bool allowReinstall = false;                       // a file of the pad's own version
    bool alreadyIsDone = false;                        // a pad on the file's version is done, not refused
    bool expectIsp = false;                            // only a pad in ISP mode (a cut pad's write-back)
    BenchRecord* record = nullptr;                     // --record: where each pad's end is written down
};

// The version guard, as firmware updaters have it: nullopt goes on;
// otherwise the outcome, told. A pad whose version is not known (ISP mode, or
// one that does not say) is always written; one whose version could not be
// read only with --allow-older and --allow-reinstall together.
std::optional<PadOutcome> guardVersion(const FlashSettings& settings, Output& out, const core::PadEntry& pad,
                                       const LoadedFile& file);
// The same against a version the pad holds: `holds` leads it in the refusal
// ("the pad runs firmware "), `after` follows the refusal's sentence.
std::optional<PadOutcome> guardVersion(const FlashSettings& settings, Output& out, const std::string& padVersion,
                                       const std::string& holds, const std::string& after, const LoadedFile& file);

// One pad from application or ISP mode to its new firmware. The result (and
// its failure, with the commands that finish or undo it) has been told, and
// written down with --record, when it returns.
PadResult flashPad(PadSession& session, const FlashSettings& settings, const core::PadEntry& pad,
                   const LoadedFile& file);

} // namespace padflash::cli
