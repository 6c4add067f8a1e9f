#include "hid_controller.h"

#include "pad_list.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <unordered_set>

namespace padflash::core {

using platform::InvalidHandle;
using platform::NativeHandle;

// ---- HidDevice --------------------------------------------------------------

HidDevice::HidDevice(HidController& controller, std::string path, std::string instanceId,
                     const platform::HidAttributes& attributes)
    : controller_(controller), path_(std::move(path)), instanceId_(std::move(instanceId)), attributes_(attributes) {}

HidDevice::~HidDevice() { CloseFile(); }

NativeHandle HidDevice::handle() {
    if (handle_ == InvalidHandle && pluggedIn_) handle_ = controller_.access().open(path_);
    return handle_;
}

void HidDevice::CloseFile() {
    if (handle_ == InvalidHandle) return;
    controller_.access().close(handle_);
    handle_ = InvalidHandle;
}

std::string HidDevice::IndexedString(std::uint32_t index) {
    if (index == 0 || index > 0xFF) return {};
    return readIndexedString(controller_.access(), handle(), index);
}

platform::HidCaps HidDevice::Caps() {
    if (caps_) return *caps_;
    platform::HidCaps caps{};
    const NativeHandle device = handle();
    if (device == InvalidHandle) return caps;
    platform::HidAccess& hid = controller_.access();
    platform::PreparsedData data;
    if (!hid.getPreparsedData(device, data)) return caps;
    const bool ok = hid.getCaps(data, caps);
    hid.freePreparsedData(data);
    if (!ok) return platform::HidCaps{};
    caps_ = caps; // a device's descriptor never changes while it is attached
    return caps;
}

bool HidDevice::SetFeature(std::span<const std::uint8_t> report) {
    const NativeHandle device = handle();
    return device != InvalidHandle && controller_.access().setFeature(device, report);
}

bool HidDevice::GetFeature(std::span<std::uint8_t> report) {
    const NativeHandle device = handle();
    return device != InvalidHandle && controller_.access().getFeature(device, report);
}

// ---- HidController ------------------------------------------------------------

// Marks the list as in use by a pass or an enumeration. When the outermost
// use ends, released devices that are gone are freed.
class HidController::Busy {
public:
    explicit Busy(HidController& controller) : c_(controller) { ++c_.busy_; }
    ~Busy() {
        if (--c_.busy_ == 0) c_.sweep();
    }
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;

private:
    HidController& c_;
};

HidController::HidController(platform::HidAccess& hid) : hid_(hid) {}

HidController::~HidController() = default;

HidDevice* HidController::At(std::size_t position) const {
    return position < devices_.size() ? devices_[position].get() : nullptr;
}

void HidController::DeviceChange() {
    if (busy_ > 0) {
        passPending_ = true;
        return;
    }
    // Notices that came during a pass were folded into one pending pass.
    do {
        passPending_ = false;
        Busy busy(*this);
        runPass();
    } while (passPending_);
}

void HidController::report(const std::string& instanceId, const std::string& line) {
    if (!reported_.insert(instanceId).second) return;
    if (OnDiagnostic) {
        OnDiagnostic(line);
    } else {
        std::fprintf(stderr, "%s\n", line.c_str());
    }
}

std::unique_ptr<HidDevice> HidController::identify(platform::DeviceListing& list,
                                                   const platform::ListedDevice& listed) {
    const std::uint16_t appVendor = AppVendor ? AppVendor() : DefaultAppVendor;
    // A device that cannot be a pad is kept by the IDs the system lists,
    // unopened: no request reaches it, and an enumeration after a change of
    // the application vendor still offers it.
    if (!worthOpening(list, listed, appVendor))
        return std::make_unique<HidDevice>(*this, *listed.path, listed.instanceId, *list.listedIds(listed.index));
    const platform::IdentifiedDevice identified = list.identify(*listed.path);
    if (!identified.identified()) {
        if (const auto unopened = unopenedWorthTelling(list, listed, identified, appVendor))
            report(listed.instanceId, "padflash: " + unopenedText(*unopened) + "; the device is left out");
        return nullptr;
    }
    hid_.close(identified.handle);
    return std::make_unique<HidDevice>(*this, *listed.path, listed.instanceId, identified.attributes);
}

void HidController::runPass() {
    std::vector<platform::ListedDevice> present;
    // Devices that came, identified while the system's list is held (its
    // listed IDs decide what a failure is worth); the events come after it
    // is released, so a handler may list devices itself.
    std::vector<std::unique_ptr<HidDevice>> arrived;
    {
        platform::DeviceListing list(hid_);
        if (!list.available()) return; // no HID support: no events at all
        present = list.all();
        std::unordered_set<std::string> knownIds;
        for (const auto& device : devices_)
            if (device->pluggedIn_) knownIds.insert(device->instanceId_);
        for (const platform::ListedDevice& entry : present) {
            if (!knownIds.insert(entry.instanceId).second) continue;
            if (auto device = identify(list, entry)) arrived.push_back(std::move(device));
        }
    }
    ++passes_;

    std::unordered_set<std::string> presentIds;
    for (const platform::ListedDevice& entry : present) presentIds.insert(entry.instanceId);
    const auto isPresent = [&presentIds](const std::string& id) { return presentIds.contains(id); };
    // A device instance that went never comes back, so its report is done with.
    std::erase_if(reported_, [&isPresent](const std::string& id) { return !isPresent(id); });

    bool changed = false;
    // (a) Devices that went, from the list's end to its start.
    for (std::size_t i = devices_.size(); i-- > 0;) {
        HidDevice* device = devices_[i].get();
        if (!device->pluggedIn_ || isPresent(device->instanceId_)) continue;
        changed = true;
        device->pluggedIn_ = false;
        device->CloseFile();
        if (OnDeviceUnplug) OnDeviceUnplug(*device);
    }
    // A gone device leaves the list now unless a user still holds it.
    dropGone();

    // (b) Devices that came, appended in the order the system lists them.
    for (auto& device : arrived) {
        changed = true;
        devices_.push_back(std::move(device));
        if (OnArrival) OnArrival(*devices_.back());
    }

    // (c) The change event, and always after the first pass.
    if (changed || !firstPassDone_) {
        firstPassDone_ = true;
        if (OnDeviceChange) OnDeviceChange();
    }
}

int HidController::Enumerate(const std::function<bool(HidDevice&, int)>& handler) {
    int offered = 0;
    {
        Busy busy(*this);
        for (std::size_t i = 0; i < devices_.size(); ++i) {
            HidDevice* device = devices_[i].get();
            if (!device->pluggedIn_) continue;
            ++offered;
            const bool goOn = handler(*device, static_cast<int>(i));
            if (!device->checkedOut_) device->CloseFile();
            if (!goOn) break;
        }
    }
    // A notice that came while a handler ran; inside a pass, the pass runs it.
    if (busy_ == 0 && passPending_) DeviceChange();
    return offered;
}

bool HidController::CheckOutByIndex(HidDevice*& slot, int position) {
    slot = nullptr;
    if (position < 0 || static_cast<std::size_t>(position) >= devices_.size()) return false;
    HidDevice* device = devices_[static_cast<std::size_t>(position)].get();
    if (device->checkedOut_) return false;
    device->checkedOut_ = true;
    slot = device;
    return true;
}

void HidController::CheckIn(HidDevice* device) {
    if (!device) return;
    device->checkedOut_ = false;
    device->CloseFile();
    if (busy_ == 0) sweep();
}

void HidController::dropGone() {
    for (std::size_t i = devices_.size(); i-- > 0;) {
        if (devices_[i]->pluggedIn_ || devices_[i]->checkedOut_) continue;
        released_.push_back(std::move(devices_[i]));
        devices_.erase(devices_.begin() + static_cast<std::ptrdiff_t>(i));
    }
}

void HidController::sweep() {
    dropGone();
    released_.clear();
}

} // namespace padflash::core
