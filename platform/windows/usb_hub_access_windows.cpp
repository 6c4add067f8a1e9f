// USB hub access through the host-controller and hub drivers' I/O controls.
// The records go to DeviceIoControl as the caller laid them out; the driver
// answers into the same bytes.

#include "padflash/usb_hub_access.h"

#include <windows.h>

#include <cstddef>

#include <usbioctl.h>

#include "padflash/usb_hub_records.h"

#include "host_controllers_windows.h"
#include "native_handle_windows.h"

namespace padflash::platform {
namespace {

// The published codes: device type FILE_DEVICE_USB, functions 258 to 261,
// buffered, any access. 258 is both the root-hub-name request (to a host
// controller) and the node-information request (to a hub).
static_assert(IOCTL_USB_GET_ROOT_HUB_NAME == 0x220408);
// This code serves two requests, and the handle decides which one the driver answers.
// getRootHubName sends it to a host controller with no input. getNodeInformation sends it to a hub
// with the record as input.
static_assert(IOCTL_USB_GET_NODE_INFORMATION == 0x220408);
static_assert(IOCTL_USB_GET_NODE_CONNECTION_INFORMATION == 0x22040C);
static_assert(IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION == 0x220410);
static_assert(IOCTL_USB_GET_NODE_CONNECTION_NAME == 0x220414);

// The layouts the walk and the other layers use are the driver's own.
namespace rec = usbrec;
// These compile-time checks make the byte positions that usbrec names match the Windows
// structures. Other layers read and write those raw records by position, so a mismatch stops the
// build instead of misreading a driver answer.
static_assert(offsetof(USB_ROOT_HUB_NAME, ActualLength) == rec::RootHubName::ActualLength);
static_assert(offsetof(USB_ROOT_HUB_NAME, RootHubName) == rec::RootHubName::Text);
static_assert(sizeof(USB_NODE_INFORMATION) == rec::NodeInformation::Size);
static_assert(offsetof(USB_NODE_INFORMATION, u.HubInformation.HubDescriptor.bNumberOfPorts) ==
              rec::NodeInformation::BNumberOfPorts);
static_assert(offsetof(USB_NODE_CONNECTION_INFORMATION, DeviceIsHub) == rec::ConnectionInformation::DeviceIsHub);
static_assert(offsetof(USB_NODE_CONNECTION_INFORMATION, DeviceAddress) == rec::ConnectionInformation::DeviceAddress);
static_assert(offsetof(USB_NODE_CONNECTION_INFORMATION, ConnectionStatus) ==
              rec::ConnectionInformation::ConnectionStatus);
// The fixed part of a connection record ends where the pipe list begins.
static_assert(offsetof(USB_NODE_CONNECTION_INFORMATION, PipeList) == rec::ConnectionInformation::RecordSize);
// The full size is the fixed part plus room for 30 USB_PIPE_INFO entries.
static_assert(rec::ConnectionInformation::RecordSize + 30 * sizeof(USB_PIPE_INFO) == rec::ConnectionInformation::Size);
static_assert(offsetof(USB_DESCRIPTOR_REQUEST, SetupPacket.wValue) == rec::DescriptorRequest::WValue);
static_assert(offsetof(USB_DESCRIPTOR_REQUEST, SetupPacket.wLength) == rec::DescriptorRequest::WLength);
static_assert(offsetof(USB_DESCRIPTOR_REQUEST, Data) == rec::DescriptorRequest::Data);
static_assert(offsetof(USB_NODE_CONNECTION_NAME, ActualLength) == rec::ConnectionName::ActualLength);
static_assert(offsetof(USB_NODE_CONNECTION_NAME, NodeName) == rec::ConnectionName::Text);

// The record is both input and output, or output only.
bool control(NativeHandle handle, DWORD code, std::span<std::uint8_t> record, bool recordIsInput) {
    // DeviceIoControl takes DWORD lengths, so a longer span fails here rather than being cut short
    // by the cast below.
    if (record.size() > MAXDWORD) return false;
    const auto size = static_cast<DWORD>(record.size());
    DWORD returned = 0;
    // With recordIsInput, the same bytes are the input and the output buffer, so fields the caller
    // filled in are sent and then overwritten by the answer. The returned count is dropped, so
    // callers take lengths from the record itself. The result is true only when the driver accepts
    // the request.
    return DeviceIoControl(toWindowsHandle(handle), code, recordIsInput ? record.data() : nullptr,
                           recordIsInput ? size : 0, record.data(), size, &returned, nullptr) != FALSE;
}

class WindowsUsbHubAccess final : public UsbHubAccess {
public:
    NativeHandle open(const std::string& name) override {
        // There is no overlapped flag, so control passes a null OVERLAPPED and each request
        // completes before it returns. A failed open maps to InvalidHandle.
        HANDLE handle = CreateFileA(name.c_str(), GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        return handle == INVALID_HANDLE_VALUE ? InvalidHandle : fromWindowsHandle(handle);
    }

    std::vector<std::string> classListedControllers() override {
        return windows_detail::classListedHostControllerPaths();
    }

    bool getRootHubName(NativeHandle controller, std::span<std::uint8_t> record) override {
        // The record is output only: the driver fills in the length and the name.
        return control(controller, IOCTL_USB_GET_ROOT_HUB_NAME, record, false);
    }

    bool getNodeInformation(NativeHandle hub, std::span<std::uint8_t> record) override {
        return control(hub, IOCTL_USB_GET_NODE_INFORMATION, record, true);
    }

    bool getNodeConnectionInformation(NativeHandle hub, std::span<std::uint8_t> record) override {
        return control(hub, IOCTL_USB_GET_NODE_CONNECTION_INFORMATION, record, true);
    }

    bool getDescriptorFromNodeConnection(NativeHandle hub, std::span<std::uint8_t> record) override {
        return control(hub, IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION, record, true);
    }

    bool getNodeConnectionName(NativeHandle hub, std::span<std::uint8_t> record) override {
        return control(hub, IOCTL_USB_GET_NODE_CONNECTION_NAME, record, true);
    }

    void close(NativeHandle handle) override {
        // InvalidHandle is skipped, so the result of a failed open can be passed here.
        if (handle != InvalidHandle) CloseHandle(toWindowsHandle(handle));
    }

    void sleep(std::uint32_t milliseconds) override { Sleep(milliseconds); }
};

} // namespace

// The accessor has no fields, so each call gives an independent object.
std::unique_ptr<UsbHubAccess> createSystemUsbHubAccess() { return std::make_unique<WindowsUsbHubAccess>(); }

} // namespace padflash::platform
