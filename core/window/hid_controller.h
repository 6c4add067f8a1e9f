#pragma once
// The HID device controller: a list of the system's HID devices that a device
// pass brings up to date, with events for devices that came and went, an
// enumeration of the present ones, and check-out of device objects. Free of
// any window toolkit; the window drives passes from the system's notices.
//
// Everything runs on one thread. A pass never starts inside another pass or
// inside an enumeration: a pass asked for meanwhile runs once the outer one
// ends, so the list never changes under a handler's feet.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "padflash/device_listing.h"
#include "padflash/hid_access.h"

namespace padflash::core {

class HidController;

// One HID device as the controller knows it. Owned by the controller; a
// user's reference stays valid until the user releases it.
class HidDevice {
public:
    HidDevice(HidController& controller, std::string path, std::string instanceId,
              const platform::HidAttributes& attributes);
    ~HidDevice();
    HidDevice(const HidDevice&) = delete;
    HidDevice& operator=(const HidDevice&) = delete;

    std::uint16_t VendorID() const { return attributes_.VendorID; }
    std::uint16_t ProductID() const { return attributes_.ProductID; }
    const std::string& path() const { return path_; }
    const std::string& instanceId() const { return instanceId_; }

    // A value kept for the user; 0 on every new object.
    std::int32_t Tag = 0;

    bool IsCheckedOut() const { return checkedOut_; }
    bool IsPluggedIn() const { return pluggedIn_; }

    // Indexed string `index`, read into 254 UTF-16 units, cut at the first
    // NUL and narrowed to bytes (a unit above 0x7F becomes '?'). Empty for
    // index 0 and on any failure.
    std::string IndexedString(std::uint32_t index);
    // The capability record; all zero when it cannot be read.
    platform::HidCaps Caps();
    // Feature reports on the open device (opened on demand); byte 0 is the
    // report ID and the span is the whole report.
    bool SetFeature(std::span<const std::uint8_t> report);
    bool GetFeature(std::span<std::uint8_t> report);
    // The open handle, opened on demand; InvalidHandle when it cannot be.
    platform::NativeHandle handle();
    void CloseFile();

private:
    friend class HidController;

    HidController& controller_;
    std::string path_;
    std::string instanceId_;
    platform::HidAttributes attributes_;
    platform::NativeHandle handle_ = platform::InvalidHandle;
    std::optional<platform::HidCaps> caps_;
    bool checkedOut_ = false;
    bool pluggedIn_ = true;
};

class HidController {
public:
    // Events, raised on the thread that runs the pass.
    std::function<void(HidDevice&)> OnArrival;
    std::function<void(HidDevice&)> OnDeviceUnplug;
    std::function<void()> OnDeviceChange;
    // Where a device that cannot be opened or identified is reported, once
    // per device instance. Null: standard error.
    std::function<void(const std::string& line)> OnDiagnostic;
    // The vendor ID of a pad in application mode, which decides what such a
    // device is worth a line. Null: the default one.
    std::function<std::uint16_t()> AppVendor;

    explicit HidController(platform::HidAccess& hid);
    ~HidController();
    HidController(const HidController&) = delete;
    HidController& operator=(const HidController&) = delete;

    // Brings the list up to date with the present devices, raising the
    // events; deferred when called inside a pass or an enumeration.
    void DeviceChange();

    // Offers each plugged-in device with its list position, in list order,
    // until the handler answers false; after each offer the device's handle
    // is closed unless it is checked out. Returns the number offered.
    int Enumerate(const std::function<bool(HidDevice&, int)>& handler);

    // Puts the device at `position` into `slot` and marks it checked out;
    // false (slot emptied) when the position is outside the list or the
    // device is already checked out.
    bool CheckOutByIndex(HidDevice*& slot, int position);

    // Ends the user's use of a checked-out device. A device still plugged in
    // stays in the list and is offered again; one that is gone leaves it.
    void CheckIn(HidDevice* device);

    std::size_t Count() const { return devices_.size(); }
    HidDevice* At(std::size_t position) const;
    int passes() const { return passes_; }
    platform::HidAccess& access() { return hid_; }

private:
    void runPass();
    // Opens a device that came and reads its IDs; null (and told, once per
    // instance, by the rule of the pad list) when that fails.
    std::unique_ptr<HidDevice> identify(platform::DeviceListing& list, const platform::ListedDevice& listed);
    void report(const std::string& instanceId, const std::string& line);
    // Moves devices that are gone and not held out of the list into released_.
    void dropGone();
    // Drops and frees them; only while nothing walks the list (busy_ == 0),
    // since positions must stay fixed under a pass or an enumeration.
    void sweep();

    class Busy;

    platform::HidAccess& hid_;
    std::vector<std::unique_ptr<HidDevice>> devices_;
    // Gone and released during a pass; freed when the pass ends.
    std::vector<std::unique_ptr<HidDevice>> released_;
    std::set<std::string> reported_;
    int busy_ = 0;
    bool passPending_ = false;
    bool firstPassDone_ = false;
    int passes_ = 0;
};

} // namespace padflash::core
