// HID device changes as Windows announces them: WM_DEVICECHANGE with
// DBT_DEVNODES_CHANGED, broadcast to every top-level window.
#include "padflash/device_notices.h"

#include <windows.h>
#include <dbt.h>

namespace padflash::platform {
namespace {

class WindowsHidChangeNotices final : public DeviceChangeNotices {
public:
    int descriptor() const override { return -1; }
    bool drain() override { return false; }
    bool isNoticeMessage(const void* message) const override {
        const auto* msg = static_cast<const MSG*>(message);
        return msg && msg->message == WM_DEVICECHANGE && msg->wParam == DBT_DEVNODES_CHANGED;
    }
};

} // namespace

std::unique_ptr<DeviceChangeNotices> createHidChangeNotices() { return std::make_unique<WindowsHidChangeNotices>(); }

} // namespace padflash::platform
