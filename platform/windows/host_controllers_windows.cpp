/*
 * Lists USB host controllers by their device interface class and asks a controller for the name of
 * its root hub. classListedHostControllerPaths walks the SetupAPI set of present controller
 * interfaces and copies each interface's device path; an entry whose detail cannot be read is
 * skipped and does not end the walk. hostControllerRootHub opens such a path, sends
 * IOCTL_USB_GET_ROOT_HUB_NAME, and decodes the name from the returned record with the usbrec
 * helpers.
 */
#include "host_controllers_windows.h"

#include <windows.h>
#include <initguid.h>
#include <setupapi.h>
#include <usbioctl.h>
#include <usbiodef.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>

#include "padflash/usb_hub_records.h"

namespace padflash::platform::windows_detail {

std::vector<std::string> classListedHostControllerPaths() {
    std::vector<std::string> paths;
    GUID guid = GUID_DEVINTERFACE_USB_HOST_CONTROLLER;
    const HDEVINFO set = SetupDiGetClassDevsA(&guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return paths;
    for (DWORD index = 0;; ++index) {
        SP_DEVICE_INTERFACE_DATA data{};
        data.cbSize = sizeof data;
        if (!SetupDiEnumDeviceInterfaces(set, nullptr, &guid, index, &data)) break;
        DWORD required = 0;
        // The first detail call is expected to fail with ERROR_INSUFFICIENT_BUFFER and report the
        // size. A success, or any other error, skips the interface.
        if (SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &required, nullptr) ||
            GetLastError() != ERROR_INSUFFICIENT_BUFFER)
            continue;
        constexpr DWORD fixedPart = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        constexpr std::size_t pathOffset = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath);
        if (required <= pathOffset) continue;
        // The storage is DWORDs so that the detail struct is aligned, and the byte count is
        // rounded up. For example, required 101 gives 26 DWORDs, which is 104 bytes. The storage
        // is never smaller than the fixed struct, so writing cbSize stays in bounds.
        std::vector<DWORD> storage((std::max<DWORD>(required, fixedPart) + sizeof(DWORD) - 1) / sizeof(DWORD));
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(storage.data());
        detail->cbSize = fixedPart;
        if (!SetupDiGetDeviceInterfaceDetailA(set, &data, detail, required, nullptr, nullptr)) continue;
        paths.emplace_back(detail->DevicePath, strnlen(detail->DevicePath, required - pathOffset));
    }
    SetupDiDestroyDeviceInfoList(set);
    return paths;
}

std::string hostControllerRootHub(const std::string& name) {
    HANDLE handle = CreateFileA(name.c_str(), GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return {};
    std::array<std::uint8_t, 1024> record{};
    DWORD returned = 0;
    const bool named = DeviceIoControl(handle, IOCTL_USB_GET_ROOT_HUB_NAME, nullptr, 0, record.data(),
                                       static_cast<DWORD>(record.size()), &returned, nullptr) != FALSE;
    CloseHandle(handle);
    if (!named || returned <= usbrec::RootHubName::Text) return {};
    // The record's own ActualLength is trusted only up to the bytes the driver returned. With 60
    // returned and ActualLength 200, 60 bytes are parsed.
    const std::size_t length = std::min<std::size_t>(usbrec::readLe32(record, usbrec::RootHubName::ActualLength), returned);
    if (length <= usbrec::RootHubName::Text) return {};
    return usbrec::readNarrowName(std::span(record.data(), length), usbrec::RootHubName::Text);
}

} // namespace padflash::platform::windows_detail
