#include "state.h"

#include "isp_exports.h"

#include <cstring>
#include <mutex>

namespace padflash {

const std::array<QString, StepTextCount> StepTexts = {
    QStringLiteral("Connect writer... "),
    QStringLiteral("MassErase flash..."),
    QStringLiteral("Download file... "),
    QStringLiteral("Exit ISP..."),
    QStringLiteral("ISP OK!"),
    QStringLiteral("ISP Faile!"),
    QStringLiteral("Enter ISP..."),
    QStringLiteral("Enter ISP OK"),
    QStringLiteral("Enter ISP Faile"),
    QStringLiteral("MassErase flash OK"),
    QStringLiteral("MassErase flash Faile"),
    QStringLiteral("Download file OK"),
    QStringLiteral("Download file Faile"),
    QStringLiteral("Verify flash..."),
};

std::unique_ptr<QLibrary> IspLibrary;
QString ExeDir;
QString TempImagePath;
std::array<std::uint8_t, ImageSize> ImageBuffer{};
bool ImageLoaded = false;
QByteArray ImageDigest;

std::atomic<std::int32_t> RunState{RunIdle};
std::atomic<std::int32_t> RunStep{0};
std::atomic<std::int32_t> RunTicks{0};
std::atomic<std::int32_t> WaitTicks{0};
std::atomic<bool> IspExitAccepted{false};
core::StepRetries RunRetries;

bool AppDeviceConnected = false;
bool IspDeviceConnected = false;
std::int32_t IspArmed = 0;
bool DriverOk = false;
std::uint32_t AppVid = 0x11C0;
std::uint32_t AltAppVid = 0x0F0D;

core::HidDevice* AppDevice = nullptr;
core::HidDevice* IspDevice = nullptr;
std::uint32_t AppDeviceVid = 0;
core::DumpBuffer DumpRequest{};
core::DumpBuffer DumpReply{};

namespace {
// Guards IspLibrary between the window's thread and the worker's lookups.
std::mutex libraryMutex;

core::LibraryGate::Command findExport(const char* name) {
    std::lock_guard lock(libraryMutex);
    if (!IspLibrary || !IspLibrary->isLoaded()) return nullptr;
    return reinterpret_cast<core::LibraryGate::Command>(IspLibrary->resolve(name));
}

// USBExitIsp as every caller gets it (the run's worker, the panel's button):
// found at the moment of the call, and its success noted, since the device
// that accepted the exit is about to restart.
std::int32_t exitIspNoted() {
    const core::LibraryGate::Command exitIsp = findExport(isp_export::USBExitIsp);
    if (!exitIsp) return 1;
    const std::int32_t result = exitIsp();
    if (result == 0) IspExitAccepted.store(true);
    return result;
}
} // namespace

bool ispLibraryLoaded() {
    std::lock_guard lock(libraryMutex);
    return IspLibrary && IspLibrary->isLoaded();
}

core::LibraryGate& libraryGate() {
    // Never destroyed: a worker still inside the library when the process
    // ends must not find it gone.
    static auto* gate = new core::LibraryGate([](const char* name) -> core::LibraryGate::Command {
        const core::LibraryGate::Command found = findExport(name);
        if (found && std::strcmp(name, isp_export::USBExitIsp) == 0) return &exitIspNoted;
        return found;
    });
    return *gate;
}

void resetProcessState() {
    // A QLibrary object's destructor leaves the library mapped, as intended.
    IspLibrary.reset();
    ExeDir.clear();
    TempImagePath.clear();
    ImageBuffer.fill(0);
    ImageLoaded = false;
    ImageDigest.clear();
    RunState = RunIdle;
    RunStep = 0;
    RunTicks = 0;
    WaitTicks = 0;
    IspExitAccepted = false;
    RunRetries = {};
    AppDeviceConnected = false;
    IspDeviceConnected = false;
    IspArmed = 0;
    DriverOk = false;
    AppVid = 0x11C0;
    AltAppVid = 0x0F0D;
    AppDevice = nullptr;
    IspDevice = nullptr;
    AppDeviceVid = 0;
}

} // namespace padflash
