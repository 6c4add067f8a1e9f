/*
 * Sets the window-thread runner. On the application thread the job runs at once; from other
 * threads it runs through a blocking queued call. Without an application object, it returns false.
 */
#include "qt_library_messages.h"

#include "library_messages.h"

#include <QCoreApplication>
#include <QThread>

namespace padflash {

void useQtWindowThreadForLibraryMessages() {
    core::setWindowThreadRunner([](const std::function<void()>& run) {
        QCoreApplication* app = QCoreApplication::instance();
        if (!app) return false;
        if (QThread::currentThread() == app->thread()) {
            run();
            return true;
        }
        // The speaking thread waits until the box was dismissed.
        QMetaObject::invokeMethod(app, [&run] { run(); }, Qt::BlockingQueuedConnection);
        return true;
    });
}

} // namespace padflash
