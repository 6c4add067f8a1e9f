// HID device changes on Windows. A window gets them as WM_DEVICECHANGE with
// DBT_DEVNODES_CHANGED, broadcast to every top-level window, and recognises
// them with isNoticeMessage. A program without a window (the command line)
// waits on descriptor(): an event that a message-only window on a thread of
// its own sets when Windows announces the arrival or removal of a HID
// interface (RegisterDeviceNotification), so that no wait polls.
#include "padflash/device_notices.h"

#include <windows.h>
#include <dbt.h>
// mingw-w64's HID header declares its functions without C linkage.
extern "C" {
#include <hidsdi.h>
}

#include <atomic>
#include <future>
#include <thread>

#include "waitables_windows.h"

namespace padflash::platform {
namespace {

using namespace windows_detail;

constexpr wchar_t WindowClass[] = L"padflash-device-notices";

class WindowsHidChangeNotices final : public DeviceChangeNotices {
public:
    WindowsHidChangeNotices() : event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

    ~WindowsHidChangeNotices() override {
        if (thread_.joinable()) {
            PostThreadMessageW(threadId_, WM_QUIT, 0, 0);
            thread_.join();
        }
        removeWaitable(number_);
        if (event_) CloseHandle(event_);
    }

    // Starts the window's thread and returns once the registration is in
    // place, so that no change after this call goes unnoticed.
    bool start() {
        if (!event_) return false;
        std::promise<bool> registered;
        auto ready = registered.get_future();
        thread_ = std::thread([this, &registered] { run(registered); });
        if (!ready.get()) {
            thread_.join();
            return false;
        }
        number_ = addWaitable(event_);
        return number_ >= 0;
    }

    int descriptor() const override { return number_; }

    bool drain() override {
        // Reset before taking the flag: a notice in between sets both again.
        ResetEvent(event_);
        return pending_.exchange(false);
    }

    bool isNoticeMessage(const void* message) const override {
        const auto* msg = static_cast<const MSG*>(message);
        return msg && msg->message == WM_DEVICECHANGE && msg->wParam == DBT_DEVNODES_CHANGED;
    }

private:
    static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
        if (message == WM_DEVICECHANGE &&
            (wParam == DBT_DEVICEARRIVAL || wParam == DBT_DEVICEREMOVECOMPLETE || wParam == DBT_DEVNODES_CHANGED)) {
            auto* self = reinterpret_cast<WindowsHidChangeNotices*>(GetWindowLongPtrW(window, GWLP_USERDATA));
            if (self) {
                self->pending_.store(true);
                SetEvent(self->event_);
            }
            return TRUE;
        }
        return DefWindowProcW(window, message, wParam, lParam);
    }

    void run(std::promise<bool>& registered) {
        threadId_ = GetCurrentThreadId();
        const HINSTANCE instance = GetModuleHandleW(nullptr);
        WNDCLASSEXW windowClass{};
        windowClass.cbSize = sizeof windowClass;
        windowClass.lpfnWndProc = windowProc;
        windowClass.hInstance = instance;
        windowClass.lpszClassName = WindowClass;
        // A second instance finds the class registered already: that is fine.
        if (!RegisterClassExW(&windowClass) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
            registered.set_value(false);
            return;
        }
        const HWND window = CreateWindowExW(0, WindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, nullptr);
        if (!window) {
            registered.set_value(false);
            return;
        }
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
        DEV_BROADCAST_DEVICEINTERFACE_W filter{};
        filter.dbcc_size = sizeof filter;
        filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
        HidD_GetHidGuid(&filter.dbcc_classguid);
        const HDEVNOTIFY notify = RegisterDeviceNotificationW(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
        if (!notify) {
            DestroyWindow(window);
            registered.set_value(false);
            return;
        }
        // The message queue exists (the window made it): WM_QUIT from the
        // destructor cannot get lost after this.
        registered.set_value(true);
        MSG msg;
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        UnregisterDeviceNotification(notify);
        DestroyWindow(window);
    }

    HANDLE event_;
    int number_ = -1;
    std::atomic<bool> pending_{false};
    std::thread thread_;
    DWORD threadId_ = 0;
};

} // namespace

std::unique_ptr<DeviceChangeNotices> createHidChangeNotices() {
    auto notices = std::make_unique<WindowsHidChangeNotices>();
    if (!notices->start()) return nullptr;
    return notices;
}

} // namespace padflash::platform
