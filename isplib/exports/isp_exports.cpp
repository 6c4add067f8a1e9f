// The C exports of 71K4600S: one process-wide module on the system's HID and
// USB hub layers. No exception leaves an export; a failure becomes the
// export's failure result.

#include "isp_exports.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include "isp_module.h"
#include "padflash/system_message.h"

namespace {

using padflash::isp::IspModule;

std::atomic<IspMessageHandler> messageHandler{nullptr};
std::atomic<IspMessageHandler> failureHandler{nullptr};

class ExportMessageOutput final : public padflash::isp::MessageOutput {
public:
    void show(const char* text) override {
        if (IspMessageHandler handler = messageHandler.load()) {
            handler(text);
        } else {
            padflash::platform::showSystemMessage(text);
        }
    }
};

ExportMessageOutput& messageOutput() {
    static ExportMessageOutput output;
    return output;
}

// One line per failed export on standard error, so the reason of a failure
// that the caller sees only as a result of 1 is not lost; a host program
// that shows it gets it too.
void writeFailureLine(const std::string& line) {
    std::fprintf(stderr, "71K4600S: %s\n", line.c_str());
    if (IspMessageHandler handler = failureHandler.load()) handler(line.c_str());
}

// Set from any thread while a call runs; the module asks before every page.
std::atomic<bool> stopFlag{false};

class ExportStop final : public padflash::isp::IspProgress {
public:
    void pagesDone(padflash::isp::IspOperation, std::size_t, std::size_t) override {}
    bool stopRequested() override { return stopFlag.load(); }
};

// Built at the first device-facing call, so loading the library (or calling
// Test) touches no system device interface.
struct Module {
    std::unique_ptr<padflash::platform::HidAccess> hid = padflash::platform::createSystemHidAccess();
    std::unique_ptr<padflash::platform::UsbHubAccess> hub = padflash::platform::createSystemUsbHubAccess();
    IspModule isp = IspModule(checked(hid), checked(hub), messageOutput(), writeFailureLine);
    ExportStop stop;

    Module() { isp.session().setProgress(&stop); }

    template <typename T>
    static T& checked(const std::unique_ptr<T>& layer) {
        if (!layer) throw std::runtime_error("platform layer unavailable");
        return *layer;
    }
};

IspModule& module() {
    static Module instance;
    return instance.isp;
}

template <typename Work>
std::int32_t guarded(std::int32_t onFailure, Work work) noexcept {
    try {
        return work();
    } catch (...) {
        return onFailure;
    }
}

} // namespace

ISP_EXPORT std::int32_t USBReconnect() {
    return guarded(1, [] { return module().USBReconnect(); });
}

ISP_EXPORT std::int32_t USBMassErase165() {
    return guarded(1, [] { return module().USBMassErase165(); });
}

ISP_EXPORT std::int32_t USBDownload165() {
    return guarded(1, [] { return module().USBDownload165(); });
}

ISP_EXPORT std::int32_t USBVerify165() {
    return guarded(0, [] { return module().USBVerify165(); });
}

ISP_EXPORT std::int32_t USBExitIsp() {
    return guarded(1, [] { return module().USBExitIsp(); });
}

ISP_EXPORT std::int32_t ReadFlash(const char* path) {
    return guarded(1, [path] { return module().ReadFlash(path); });
}

ISP_EXPORT std::int32_t Test() {
    return guarded(1, [] { return padflash::isp::Test(messageOutput()); });
}

ISP_EXPORT void SetMessageHandler(IspMessageHandler handler) { messageHandler.store(handler); }

ISP_EXPORT void SetFailureHandler(IspMessageHandler handler) { failureHandler.store(handler); }

ISP_EXPORT void USBStopAtNextPage(std::int32_t stop) { stopFlag.store(stop != 0); }
