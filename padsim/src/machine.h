#pragma once
// The emulated machine: the USB tree with the pad (and, on request, a hub with
// a keyboard and a mouse, and any number of keyboards behind more hubs), the
// answers of every device to the ioctls on its usbfs and hidraw nodes, and the
// pad's changes between application mode and ISP mode. Lives on the main
// thread; mode changes run on GLib timers and slow answers on a timerfd,
// never in a blocking sleep.

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <glib.h>

#include "device_tree.h"
#include "ioctl_bridge.h"
#include "isp_loader.h"
#include "options.h"
#include "ready_queue.h"
#include "request_log.h"
#include "usb_address.h"
#include "usb_descriptors.h"

namespace padsim {

class Machine {
public:
    Machine(UMockdevTestbed* testbed, const Options& options, Flash& flash, RequestLog& log);
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // Builds the whole tree; false when umockdev refuses a part of it.
    bool build();

    // Another pad takes this one's place, as at a repair bench: the pad is
    // unplugged, its flash goes back to the factory image, and after the
    // mode-change delay the new pad is plugged in in application mode.
    void swapPad();

private:
    enum class PadMode { Application, Isp, Gone };

    struct Device final : NodeHandler {
        Device(Machine& owner, UsbIdentity usbIdentity, UsbPlacement usbPlacement)
            : machine(owner), identity(std::move(usbIdentity)), placement(std::move(usbPlacement)) {}
        void onIoctl(std::unique_ptr<IoctlRequest> request) override;
        std::string label() const;

        Machine& machine;
        UsbIdentity identity;
        UsbPlacement placement;
        PluggedDevice plugged;
        bool present = false;
    };

    Device* plugDevice(const std::string& parentSyspath, const std::string& name, const std::string& devpath,
                       UsbIdentity identity);
    void unplugDevice(Device& device);
    bool plugExtraHid(const std::string& rootSyspath);
    void onIoctl(Device& device, std::unique_ptr<IoctlRequest> request);
    void onUsbfs(Device& device, std::unique_ptr<IoctlRequest> request);
    void onHidraw(Device& device, std::unique_ptr<IoctlRequest> request);
    void onHidrawWrite(Device& device, std::unique_ptr<IoctlRequest> request);
    void onSetFeature(Device& device, std::unique_ptr<IoctlRequest> request, const std::string& logLine);
    void onGetFeature(Device& device, std::unique_ptr<IoctlRequest> request, const std::string& logLine);
    // Completes a feature report, --latency-ms after it came when set.
    void answerReport(std::unique_ptr<IoctlRequest> request, long result, int error);

    UsbIdentity padIdentity(PadMode mode) const;
    void schedulePadChange(PadMode target);
    void replacePad(PadMode target);
    void after(unsigned milliseconds, std::function<void()> action);

    UMockdevTestbed* testbed_;
    const Options& options_;
    Flash& flash_;
    RequestLog& log_;
    DeviceTree tree_;
    IoctlBridge bridge_;
    IspLoader loader_;

    std::string padParent_, padName_, padDevpath_;
    // Devices are kept after they are unplugged: a request of theirs may
    // still be on its way, and the bridge then answers it with ENODEV.
    std::vector<std::unique_ptr<Device>> devices_;
    Device* pad_ = nullptr;
    PadMode padMode_ = PadMode::Application;
    bool padChangePending_ = false;
    UsbAddressPool devnums_;
    unsigned nextHidSequence_ = 1;
    std::set<unsigned> hidrawMinors_;

    struct Timer;
    std::set<guint> timers_;
    // Feature report answers held back by --latency-ms; last, so that they go
    // before the devices and the bridge they answer through.
    ReadyQueue replies_;
};

} // namespace padsim
