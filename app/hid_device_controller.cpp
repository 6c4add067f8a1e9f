/*
 * Runs core::HidController's device passes on the window's thread, always queued through the event
 * loop. Change notices come in one of two ways. Where there is a readable descriptor, a
 * QSocketNotifier watches it. Otherwise an application-wide native event filter spots them. Both
 * ways end in queuePass, whose passQueued_ flag folds all notices that arrive before the pass runs
 * into a single DeviceChange call.
 */
#include "hid_device_controller.h"

#include "padflash/device_notices.h"

#include <QCoreApplication>
#include <QSocketNotifier>

namespace padflash {

HidDeviceController::HidDeviceController(platform::HidAccess& hid,
                                         std::unique_ptr<platform::DeviceChangeNotices> notices, QObject* parent)
    : QObject(parent), controller_(hid), notices_(std::move(notices)) {
    if (notices_) {
        // A negative descriptor means notices arrive as native messages, so the filter is
        // installed instead. With no application object, neither is watched.
        if (notices_->descriptor() >= 0) {
            notifier_ = new QSocketNotifier(notices_->descriptor(), QSocketNotifier::Read, this);
            connect(notifier_, &QSocketNotifier::activated, this, &HidDeviceController::onNotice);
        } else if (QCoreApplication* app = QCoreApplication::instance()) {
            app->installNativeEventFilter(this);
        }
    }
    // The first pass is queued here, so the device list is filled once the event loop runs.
    queuePass();
}

HidDeviceController::~HidDeviceController() {
    if (QCoreApplication* app = QCoreApplication::instance()) app->removeNativeEventFilter(this);
}

void HidDeviceController::queuePass() {
    if (passQueued_) return;
    passQueued_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            // The flag is cleared before the pass, so a notice that arrives during DeviceChange
            // queues a further pass and is not lost.
            passQueued_ = false;
            controller_.DeviceChange();
        },
        Qt::QueuedConnection);
}

void HidDeviceController::onNotice() {
    // Everything pending now is covered by the one pass queued here.
    if (notices_->drain()) queuePass();
}

bool HidDeviceController::nativeEventFilter(const QByteArray&, void* message, qintptr*) {
    if (notices_ && notices_->isNoticeMessage(message)) queuePass();
    return false; // the window still gets its message
}

} // namespace padflash
