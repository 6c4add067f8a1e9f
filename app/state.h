#pragma once
// The flasher's process-wide state: one instance of each value for the whole
// process, shared by the window's handlers and the flash worker. Values that
// the worker touches are atomics, so each is read and written whole.

#include "flash_dump.h"
#include "flash_worker.h"
#include "library_gate.h"

#include <QByteArray>
#include <QLibrary>
#include <QObject>
#include <QString>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

namespace padflash {

namespace core {
class HidDevice;
}

inline constexpr std::size_t ImageSize = loader::FlashSize;
inline constexpr std::size_t StepTextCount = 14;

using core::RunFailed;
using core::RunIdle;
using core::RunRunning;
using core::RunSucceeded;

// Texts of the steps of a run, indexed by RunStep. Two end in a blank.
extern const std::array<QString, StepTextCount> StepTexts;

// The loaded ISP library; null while it is not loaded. Never unloaded.
extern std::unique_ptr<QLibrary> IspLibrary;
// The program's directory, with a trailing separator.
extern QString ExeDir;
// Where the last load wrote the temporary image file.
extern QString TempImagePath;
// The last loaded firmware image; bytes beyond a short file keep older content.
extern std::array<std::uint8_t, ImageSize> ImageBuffer;
// Whether the last load put an image into the temporary image file; a failed
// load, or the file's deletion, takes it back.
extern bool ImageLoaded;
// The digest of what the last load wrote to the temporary image file, so
// that a file replaced since then is never flashed.
extern QByteArray ImageDigest;

extern std::atomic<std::int32_t> RunState;
extern std::atomic<std::int32_t> RunStep;
extern std::atomic<std::int32_t> RunTicks;
extern std::atomic<std::int32_t> WaitTicks;
// Set, on whichever thread called it, when USBExitIsp accepted the exit: the
// ISP-mode device that took it restarts. The window takes it on its thread.
extern std::atomic<bool> IspExitAccepted;
// How the worker retries a failing erase or write.
extern core::StepRetries RunRetries;

extern bool AppDeviceConnected;
extern bool IspDeviceConnected;
// -1: a 040B:5865 device may be taken as the ISP-mode device; 0: not.
extern std::int32_t IspArmed;
extern bool DriverOk;
extern std::uint32_t AppVid;
extern std::uint32_t AltAppVid;

// Checked-out device objects of the device controller, or null. Both slots
// may hold the same object, which is then released once.
extern core::HidDevice* AppDevice;
extern core::HidDevice* IspDevice;
// The vendor ID of the pad last taken in application mode.
extern std::uint32_t AppDeviceVid;
// The flash dump's read request and reply.
extern core::DumpBuffer DumpRequest;
extern core::DumpBuffer DumpReply;

bool ispLibraryLoaded();

// Every call into the ISP library, from any thread, goes through this gate;
// it finds exports in IspLibrary at the moment of each call.
core::LibraryGate& libraryGate();

// Puts every value back to its start value (the library stays loaded in the
// process; only the reference is dropped). For tests that start several
// windows in one process.
void resetProcessState();

} // namespace padflash
