// HID access through the Windows HID class driver: SetupAPI lists the HID
// device interfaces, hid.dll reads attributes, capabilities and strings and
// carries the feature reports; the configuration manager tells the USB port
// of the device behind an interface.

#include "padflash/hid_access.h"

#include <windows.h>

// mingw-w64's hidsdi.h declares the hid.dll functions without C linkage.
extern "C" {
#include <hidsdi.h>
}
#include <setupapi.h>
#include <cfgmgr32.h>
#include <usbioctl.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <map>
#include <new>
#include <vector>

#include "padflash/host_controllers.h"
#include "padflash/usb_hub_records.h"
#include "padflash/usb_location.h"
#include "padflash/windows_facts.h"

#include "host_controllers_windows.h"
#include "native_handle_windows.h"
#include "system_error_windows.h"

namespace padflash::platform {
namespace {

class WindowsHidAccess final : public HidAccess {
public:
    WindowsHidAccess() = default;
    ~WindowsHidAccess() override { closeDeviceList(); }

    WindowsHidAccess(const WindowsHidAccess&) = delete;
    WindowsHidAccess& operator=(const WindowsHidAccess&) = delete;

    bool openDeviceList() override {
        closeDeviceList();
        HidD_GetHidGuid(&hidGuid_);
        HDEVINFO set = SetupDiGetClassDevsA(&hidGuid_, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
        if (set == INVALID_HANDLE_VALUE) return false;
        deviceList_ = set;
        return true;
    }

    bool enumerateInterface(std::uint32_t index) override {
        SP_DEVICE_INTERFACE_DATA data{};
        return interfaceAt(index, data);
    }

    std::optional<std::string> interfacePath(std::uint32_t index) override {
        SP_DEVINFO_DATA device{};
        return detailAt(index, device);
    }

    std::optional<std::string> interfaceInstanceId(std::uint32_t index) override {
        SP_DEVINFO_DATA device{};
        if (!deviceAt(index, device)) return std::nullopt;
        char id[MAX_DEVICE_ID_LEN + 1] = {};
        if (!SetupDiGetDeviceInstanceIdA(deviceList_, &device, id, sizeof id, nullptr)) return std::nullopt;
        return std::string(id, strnlen(id, sizeof id));
    }

    // Up from the HID collection to the first device whose location path
    // runs through a USB root hub (the USB device, or its interface when it
    // is composite), which gives the ports; further up to that root hub,
    // which gives the bus: the number of the host controller \\.\HCDn that
    // names it, plus one, as the probe counts.
    std::optional<std::string> listedPort(std::uint32_t index) override {
        SP_DEVINFO_DATA device{};
        if (!deviceAt(index, device)) return std::nullopt;
        constexpr int MaxLevels = 16;
        DEVINST node = device.DevInst;
        std::optional<std::vector<std::uint32_t>> ports;
        for (int level = 0; level < MaxLevels && !ports; ++level) {
            ports = usbPortsOfLocationPaths(locationPaths(node));
            if (!ports && CM_Get_Parent(&node, node, 0) != CR_SUCCESS) return std::nullopt;
        }
        if (!ports) return std::nullopt;
        const auto& roots = rootHubs();
        for (int level = 0; level < MaxLevels; ++level) {
            const std::string id = instanceIdOf(node);
            for (const auto& [bus, rootId] : roots)
                if (sameInstanceId(id, rootId)) return usbPortText(bus, *ports);
            if (CM_Get_Parent(&node, node, 0) != CR_SUCCESS) return std::nullopt;
        }
        return std::nullopt;
    }

    void closeDeviceList() override {
        rootHubs_.reset();
        if (deviceList_ == INVALID_HANDLE_VALUE) return;
        SetupDiDestroyDeviceInfoList(deviceList_);
        deviceList_ = INVALID_HANDLE_VALUE;
    }

    NativeHandle open(const std::string& path) override {
        // Access 0: attributes, strings and feature reports need no read or
        // write right, and the open succeeds on devices others hold open.
        // Synchronous: the HidD_ calls take no OVERLAPPED record, which a
        // handle opened for overlapped I/O would need.
        HANDLE device = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                    nullptr);
        if (device == INVALID_HANDLE_VALUE) {
            lastError_ = GetLastError();
            return InvalidHandle;
        }
        return fromWindowsHandle(device);
    }

    bool getAttributes(NativeHandle device, HidAttributes& attributes) override {
        HIDD_ATTRIBUTES native{};
        native.Size = sizeof native;
        if (!HidD_GetAttributes(toWindowsHandle(device), &native)) {
            lastError_ = GetLastError();
            return false;
        }
        attributes.VendorID = native.VendorID;
        attributes.ProductID = native.ProductID;
        attributes.VersionNumber = native.VersionNumber;
        return true;
    }

    bool getPreparsedData(NativeHandle device, PreparsedData& data) override {
        PHIDP_PREPARSED_DATA native = nullptr;
        if (!HidD_GetPreparsedData(toWindowsHandle(device), &native)) {
            lastError_ = GetLastError();
            return false;
        }
        data.descriptor.clear();
        data.native = native;
        return true;
    }

    bool getCaps(const PreparsedData& data, HidCaps& caps) override {
        HIDP_CAPS native{};
        const bool ok = data.native != nullptr &&
                        HidP_GetCaps(static_cast<PHIDP_PREPARSED_DATA>(data.native), &native) == HIDP_STATUS_SUCCESS;
        // A failed query clears the record rather than leaving the previous
        // device's capabilities in place for a caller that ignores the status.
        if (!ok) native = HIDP_CAPS{};
        caps.Usage = native.Usage;
        caps.UsagePage = native.UsagePage;
        caps.InputReportByteLength = native.InputReportByteLength;
        caps.OutputReportByteLength = native.OutputReportByteLength;
        caps.FeatureReportByteLength = native.FeatureReportByteLength;
        static_assert(sizeof caps.Reserved == sizeof native.Reserved);
        std::memcpy(caps.Reserved, native.Reserved, sizeof caps.Reserved);
        caps.NumberLinkCollectionNodes = native.NumberLinkCollectionNodes;
        caps.NumberInputButtonCaps = native.NumberInputButtonCaps;
        caps.NumberInputValueCaps = native.NumberInputValueCaps;
        caps.NumberInputDataIndices = native.NumberInputDataIndices;
        caps.NumberOutputButtonCaps = native.NumberOutputButtonCaps;
        caps.NumberOutputValueCaps = native.NumberOutputValueCaps;
        caps.NumberOutputDataIndices = native.NumberOutputDataIndices;
        caps.NumberFeatureButtonCaps = native.NumberFeatureButtonCaps;
        caps.NumberFeatureValueCaps = native.NumberFeatureValueCaps;
        caps.NumberFeatureDataIndices = native.NumberFeatureDataIndices;
        return ok;
    }

    void freePreparsedData(PreparsedData& data) override {
        if (data.native != nullptr) HidD_FreePreparsedData(static_cast<PHIDP_PREPARSED_DATA>(data.native));
        data.native = nullptr;
        data.descriptor.clear();
    }

    bool getIndexedString(NativeHandle device, std::uint32_t index, std::span<char16_t> buffer) override {
        static_assert(sizeof(char16_t) == sizeof(WCHAR));
        if (buffer.size_bytes() > MAXDWORD) return false;
        // The driver copies the string without a terminator when it only just
        // fits; zeroing first leaves every shorter string terminated.
        std::fill(buffer.begin(), buffer.end(), u'\0');
        if (HidD_GetIndexedString(toWindowsHandle(device), index, buffer.data(),
                                  static_cast<ULONG>(buffer.size_bytes())) != FALSE)
            return true;
        lastError_ = GetLastError();
        return false;
    }

    bool setFeature(NativeHandle device, std::span<const std::uint8_t> report) override {
        if (report.size() > MAXDWORD) return false;
        // HidD_SetFeature only reads the buffer; its parameter is merely not declared const.
        if (HidD_SetFeature(toWindowsHandle(device), const_cast<std::uint8_t*>(report.data()),
                            static_cast<ULONG>(report.size())) != FALSE)
            return true;
        lastError_ = GetLastError();
        return false;
    }

    bool getFeature(NativeHandle device, std::span<std::uint8_t> report) override {
        if (report.size() > MAXDWORD) return false;
        if (HidD_GetFeature(toWindowsHandle(device), report.data(), static_cast<ULONG>(report.size())) != FALSE)
            return true;
        lastError_ = GetLastError();
        return false;
    }

    void close(NativeHandle device) override {
        if (device != InvalidHandle) CloseHandle(toWindowsHandle(device));
    }

    SystemError lastError() const override { return windowsError(lastError_); }
    // A no-op: LockFileEx works on files, not on a HID device handle, and the
    // only exclusive access Windows offers is a share mode of 0 chosen at
    // CreateFile, which would also shut out the flasher's own device list
    // (it opens the pad with sharing). Two programs at one pad are not kept
    // apart on Windows.
    bool lockExclusive(NativeHandle, std::string&) override { return true; }

private:
    // The interface's path, and the record of the device instance that owns
    // it, which the detail call fills in. Judged by the calls' results: the
    // instance handle itself may be any value.
    std::optional<std::string> detailAt(std::uint32_t index, SP_DEVINFO_DATA& device) {
        SP_DEVICE_INTERFACE_DATA data{};
        if (!interfaceAt(index, data)) return std::nullopt;

        // The first call only reports the size the detail record needs.
        InterfaceDetailFacts facts;
        DWORD required = 0;
        facts.sizeQuerySucceeded =
            SetupDiGetDeviceInterfaceDetailA(deviceList_, &data, nullptr, 0, &required, nullptr) != FALSE;
        facts.sizeQueryError = facts.sizeQuerySucceeded ? 0 : GetLastError();
        facts.required = required;
        constexpr DWORD fixedPart = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        constexpr std::size_t pathOffset = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath);
        facts.pathOffset = pathOffset;
        if (!detailSizeUsable(facts)) return std::nullopt;

        // DWORD elements keep the record's cbSize field aligned. A buffer that
        // cannot be had counts as a detail that cannot be read.
        std::vector<DWORD> storage;
        try {
            storage.resize((std::max<DWORD>(required, fixedPart) + sizeof(DWORD) - 1) / sizeof(DWORD));
        } catch (const std::bad_alloc&) {
            return std::nullopt;
        }
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(storage.data());
        detail->cbSize = fixedPart;
        device = SP_DEVINFO_DATA{};
        device.cbSize = sizeof device;
        facts.detailSucceeded =
            SetupDiGetDeviceInterfaceDetailA(deviceList_, &data, detail, required, nullptr, &device) != FALSE;
        facts.devInst = device.DevInst;
        if (!interfaceDeviceInstance(facts)) return std::nullopt;

        // Bounded by the record, in case the path came back unterminated.
        const char* path = detail->DevicePath;
        return std::string(path, strnlen(path, required - pathOffset));
    }

    bool deviceAt(std::uint32_t index, SP_DEVINFO_DATA& device) { return detailAt(index, device).has_value(); }

    static std::string instanceIdOf(DEVINST node) {
        char id[MAX_DEVICE_ID_LEN + 1] = {};
        if (CM_Get_Device_IDA(node, id, sizeof id, 0) != CR_SUCCESS) return {};
        return std::string(id, strnlen(id, sizeof id));
    }

    // The node's location paths as REG_MULTI_SZ; empty when it has none.
    static std::string locationPaths(DEVINST node) {
        ULONG type = 0;
        ULONG size = 0;
        if (CM_Get_DevNode_Registry_PropertyA(node, CM_DRP_LOCATION_PATHS, &type, nullptr, &size, 0) !=
                CR_BUFFER_SMALL ||
            size == 0)
            return {};
        std::string paths(size, '\0');
        if (CM_Get_DevNode_Registry_PropertyA(node, CM_DRP_LOCATION_PATHS, &type, paths.data(), &size, 0) !=
                CR_SUCCESS ||
            type != REG_MULTI_SZ)
            return {};
        paths.resize(std::min<std::size_t>(size, paths.size()));
        return paths;
    }

    // Bus number -> instance ID of its root hub, asked of the host
    // controllers the probe walks and numbered as it numbers them
    // (host_controllers.h), once per device list.
    const std::map<std::uint32_t, std::string>& rootHubs() {
        if (rootHubs_) return *rootHubs_;
        rootHubs_.emplace();
        std::vector<HostController> named;
        for (std::uint32_t n = 0; n < NamedHostControllers; ++n) {
            const std::string name = namedHostController(n);
            std::string hub = windows_detail::hostControllerRootHub(name);
            named.push_back(hub.empty() ? HostController{} : HostController{name, std::move(hub)});
        }
        std::vector<HostController> listed;
        for (const auto& name : windows_detail::classListedHostControllerPaths())
            if (std::string hub = windows_detail::hostControllerRootHub(name); !hub.empty())
                listed.push_back({name, std::move(hub)});
        for (const auto& bus : numberHostControllers(named, std::move(listed)))
            if (const std::string id = rootHubInstanceId(bus.controller.rootHub); !id.empty())
                rootHubs_->emplace(bus.bus, id);
        return *rootHubs_;
    }

    bool interfaceAt(std::uint32_t index, SP_DEVICE_INTERFACE_DATA& data) {
        if (deviceList_ == INVALID_HANDLE_VALUE) return false;
        data = SP_DEVICE_INTERFACE_DATA{};
        data.cbSize = sizeof data;
        return SetupDiEnumDeviceInterfaces(deviceList_, nullptr, &hidGuid_, index, &data) != FALSE;
    }

    GUID hidGuid_{};
    HDEVINFO deviceList_ = INVALID_HANDLE_VALUE;
    std::optional<std::map<std::uint32_t, std::string>> rootHubs_;
    DWORD lastError_ = 0;
};

} // namespace

std::unique_ptr<HidAccess> createSystemHidAccess() { return std::make_unique<WindowsHidAccess>(); }

} // namespace padflash::platform
