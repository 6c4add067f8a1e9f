/*
 * Routes the ISP library's callbacks into the window. Messages go to the UiPrompts target set by
 * setLibraryMessageTarget. When no target is set or no application object exists, they go to
 * standard error. A message from another thread is shown through a blocking queued call on the
 * application's thread. Failure lines go straight to the library gate.
 */
#include "library_messages.h"

#include "isp_library.h"

#include "isp_exports.h"

#include <QCoreApplication>
#include <QThread>

#include <cstdio>

namespace padflash {
namespace {

// Read and written on the window's thread only.
UiPrompts* messageTarget = nullptr;

void show(const QString& text) {
    if (messageTarget) {
        messageTarget->showMessage(text, MessageKind::Information);
        return;
    }
    std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
}

} // namespace

void setLibraryMessageTarget(UiPrompts* prompts) { messageTarget = prompts; }

void libraryMessageHandler(const char* text) {
    // A null text becomes an empty message.
    const QString message = QString::fromUtf8(text ? text : "");
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) {
        std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
        return;
    }
    if (QThread::currentThread() == app->thread()) {
        show(message);
        return;
    }
    // The lambda captures message by reference. This is sound only because the blocking connection
    // holds this thread until show has returned.
    QMetaObject::invokeMethod(
        app, [&message] { show(message); }, Qt::BlockingQueuedConnection);
}

void libraryFailureHandler(const char* line) { core::libraryGate().noteFailure(line ? line : ""); }

bool registerLibraryMessageHandler(core::IspModule& library) {
    // A library without it still runs; the window then says less about why.
    if (auto setFailureHandler =
            reinterpret_cast<IspSetFailureHandlerFn>(library.resolve(isp_export::SetFailureHandler)))
        setFailureHandler(&libraryFailureHandler);
    auto setHandler = reinterpret_cast<IspSetMessageHandlerFn>(library.resolve(isp_export::SetMessageHandler));
    // Returns false without the message export; by then the failure handler may already have been
    // handed over.
    if (!setHandler) return false;
    setHandler(&libraryMessageHandler);
    return true;
}

} // namespace padflash
