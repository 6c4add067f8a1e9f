#pragma once
// The emulated machine: the USB tree with the pad, or with several pads
// behind a hub (and, on request, a hub with a keyboard and a mouse, and any
// number of keyboards behind more hubs), the answers of every device to the
// ioctls on its usbfs and hidraw nodes, and each pad's changes between
// application mode and ISP mode. Lives on the main thread; mode changes run
// on GLib timers and slow answers on a timerfd, never in a blocking sleep, so
// the pads answer side by side.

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
    Machine(UMockdevTestbed* testbed, const Options& options, RequestLog& log);
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // Opens the pads' flash files and builds the whole tree; false (after
    // saying why on standard error) when a flash file cannot be used or
    // umockdev refuses a part of the tree.
    bool build();

    // Another pad takes this one's place, as at a repair bench: the pad is
    // unplugged, its flash goes back to the factory image, and after the
    // mode-change delay the new pad is plugged in in application mode.
    // `port` empty: every pad.
    void swapPad(const std::string& port = {});
    // The same pad is unplugged and, after the mode-change delay, plugged in
    // again, as after a power loss: its loader starts the firmware if the
    // firmware is valid and stays in ISP mode if not. `port` empty: every pad.
    void replugPad(const std::string& port = {});
    // What the probe request does, from outside (--isp-on-winch): a pad in
    // application mode enters ISP mode after the mode-change delay, unless it
    // ignores the probe. `port` empty: every pad.
    void probePad(const std::string& port = {});
    // The ports of the pads, in order.
    std::vector<std::string> padPorts() const;

private:
    enum class PadMode { Application, Isp, Gone };
    struct Device;

    // One pad: its socket, its flash and loader, and the device that is
    // plugged in there now.
    struct Pad {
        std::string parentSyspath;
        std::string port;    // "1-1", "1-1.3": the sysfs name of its USB device
        std::string devpath; // "1", "1.3"
        std::string logPrefix;
        PadFaults faults;
        Flash flash;
        std::unique_ptr<IspLoader> loader;
        Device* device = nullptr;
        PadMode mode = PadMode::Application;
        bool changePending = false;
        // Counts every change of the pad, so that a delayed change that
        // another one overtook (a swap or a re-plug) does not happen after it.
        unsigned generation = 0;
    };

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
        Pad* pad = nullptr; // the pad this device is (or was) in either mode
    };

    Device* plugDevice(const std::string& parentSyspath, const std::string& name, const std::string& devpath,
                       UsbIdentity identity, Pad* pad = nullptr);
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

    UsbIdentity padIdentity(const Pad& pad, PadMode mode) const;
    void schedulePadChange(Pad& pad, PadMode target);
    void replacePad(Pad& pad, PadMode target);
    void swapOne(Pad& pad);
    void replugOne(Pad& pad);
    // Runs `action` on each pad at `port` (empty: every pad); says so when
    // there is none.
    void forPads(const std::string& port, const char* what, const std::function<void(Pad&)>& action);
    // The mode a pad starts in on its own: ISP mode without valid firmware.
    static PadMode bootMode(const Pad& pad);
    // `device` is the pad's device in ISP mode right now.
    static bool inIspMode(const Device& device);
    // `device` is the pad's ISP device and its loader left on the exit command.
    static bool loaderLeft(const Device& device);
    bool refusedAsGone(const Device& device, std::unique_ptr<IoctlRequest>& request, const std::string& line);
    std::string prefixOf(const Device& device) const;
    void after(unsigned milliseconds, std::function<void()> action);

    UMockdevTestbed* testbed_;
    const Options& options_;
    RequestLog& log_;
    DeviceTree tree_;
    IoctlBridge bridge_;

    std::vector<std::unique_ptr<Pad>> pads_;
    // Devices are kept after they are unplugged: a request of theirs may
    // still be on its way, and the bridge then answers it with ENODEV.
    std::vector<std::unique_ptr<Device>> devices_;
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
