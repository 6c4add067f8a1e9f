#pragma once
// The window's HID device controller `HidCtl`: the device list of core/ run
// on the window's thread. Its first device pass is queued when it is made,
// and one more whenever the system says devices changed; notices that come
// before a queued pass runs are folded into it.

#include "hid_controller.h"

#include <QAbstractNativeEventFilter>
#include <QObject>

#include <memory>

class QSocketNotifier;

namespace padflash {

namespace platform {
class DeviceChangeNotices;
}

class HidDeviceController final : public QObject, public QAbstractNativeEventFilter {
    Q_OBJECT
public:
    // `notices` may be null: then passes run only when asked for.
    HidDeviceController(platform::HidAccess& hid, std::unique_ptr<platform::DeviceChangeNotices> notices,
                        QObject* parent);
    ~HidDeviceController() override;

    core::HidController& devices() { return controller_; }

    // Runs a device pass once the event loop gets to it.
    void queuePass();

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

private:
    void onNotice();

    core::HidController controller_;
    std::unique_ptr<platform::DeviceChangeNotices> notices_;
    QSocketNotifier* notifier_ = nullptr;
    bool passQueued_ = false;
};

} // namespace padflash
