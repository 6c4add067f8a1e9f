// HID device changes from a udev monitor on the hidraw subsystem.
#include "padflash/device_notices.h"

#include "udev_handles.h"

namespace padflash::platform {
namespace {

using namespace linux_detail;

// Lets a unique_ptr give back its monitor reference through udev_monitor_unref.
struct UdevMonitorUnref {
    void operator()(udev_monitor* m) const { udev_monitor_unref(m); }
};
using UdevMonitorPtr = std::unique_ptr<udev_monitor, UdevMonitorUnref>;

class LinuxHidChangeNotices final : public DeviceChangeNotices {
public:
    LinuxHidChangeNotices(UdevPtr context, UdevMonitorPtr monitor)
        : context_(std::move(context)), monitor_(std::move(monitor)) {}

    int descriptor() const override { return udev_monitor_get_fd(monitor_.get()); }

    // Each received device is released at once, so the caller learns only that something changed:
    // true when at least one notice was pending.
    bool drain() override {
        // The monitor's socket does not block, so this ends when it is empty.
        bool any = false;
        while (UdevDevicePtr device{udev_monitor_receive_device(monitor_.get())}) any = true;
        return any;
    }

    // No message from this source is a notice, so the answer is always false.
    bool isNoticeMessage(const void*) const override { return false; }

private:
    // Declared before monitor_, so the monitor is released first and the context outlives it.
    UdevPtr context_;
    UdevMonitorPtr monitor_;
};

} // namespace

std::unique_ptr<DeviceChangeNotices> createHidChangeNotices() {
    UdevPtr context(udev_new());
    if (!context) return nullptr;
    UdevMonitorPtr monitor(udev_monitor_new_from_netlink(context.get(), "udev"));
    // A null devtype matches every hidraw device, and any failure here releases both handles and
    // yields nullptr.
    if (!monitor || udev_monitor_filter_add_match_subsystem_devtype(monitor.get(), "hidraw", nullptr) < 0 ||
        udev_monitor_enable_receiving(monitor.get()) < 0) {
        return nullptr;
    }
    return std::make_unique<LinuxHidChangeNotices>(std::move(context), std::move(monitor));
}

} // namespace padflash::platform
