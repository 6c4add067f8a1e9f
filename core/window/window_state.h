#pragma once
// The flasher's state, shared by the window's handlers and the flash worker:
// one instance for the window's life (so one for the program's), made fresh
// with each window. What the worker touches lives in RunShared, which a
// worker still inside the library keeps alive after the window went.

#include "flash_dump.h"
#include "flash_worker.h"

#include "padflash/loader_protocol.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace padflash::core {

class HidDevice;

inline constexpr std::size_t ImageSize = loader::FlashSize;

// Read and written whole by the window's thread and the worker.
struct RunShared {
    std::atomic<std::int32_t> RunState{RunIdle};
    std::atomic<std::int32_t> RunStep{StepConnect};
};

struct WindowState {
    WindowState() = default;
    WindowState(const WindowState&) = delete;
    WindowState& operator=(const WindowState&) = delete;

    // The program's directory, with a trailing separator.
    std::string ExeDir;
    // Where the last load wrote the temporary image file.
    std::string TempImagePath;
    // The last loaded firmware image; bytes beyond a short file keep older content.
    std::array<std::uint8_t, ImageSize> ImageBuffer{};
    // Whether the last load put an image into the temporary image file; a
    // failed load, or the file's deletion, takes it back.
    bool ImageLoaded = false;
    // SHA-256 (hex) of what the last load wrote to the temporary image file,
    // so that a file replaced since then is never flashed.
    std::string ImageDigest;

    std::shared_ptr<RunShared> shared = std::make_shared<RunShared>();
    std::atomic<std::int32_t>& RunState = shared->RunState;
    std::atomic<std::int32_t>& RunStep = shared->RunStep;
    std::atomic<std::int32_t> RunTicks{0};
    std::atomic<std::int32_t> WaitTicks{0};
    // How the worker retries a failing erase or write.
    StepRetries RunRetries;

    bool AppDeviceConnected = false;
    bool IspDeviceConnected = false;
    // -1: a 040B:5865 device may be taken as the ISP-mode device; 0: not.
    std::int32_t IspArmed = 0;
    bool DriverOk = false;
    std::uint32_t AppVid = 0x11C0;
    std::uint32_t AltAppVid = 0x0F0D;

    // Checked-out device objects of the device controller, or null. Both
    // slots may hold the same object, which is then released once.
    HidDevice* AppDevice = nullptr;
    HidDevice* IspDevice = nullptr;
    // The vendor ID of the pad last taken in application mode.
    std::uint32_t AppDeviceVid = 0;
    // The flash dump's read request and reply.
    DumpBuffer DumpRequest{};
    DumpBuffer DumpReply{};
};

} // namespace padflash::core
