/*
 * Checks the registry for the ISP driver of the chosen IC type. expectedDriverHardwareId maps the
 * item to a hardware ID, and readSubkeyNames lists the instance subkeys under a path.
 * walkDriverInstances opens each instance, compares its MatchingDeviceId, deletes instances of the
 * legacy driver and notes when DriverDesc carries the current driver's mark. OpenKey closes every
 * key it opened on each way out, the early returns on a non-text value included.
 */
#include "driver_check.h"

namespace padflash {
namespace {

constexpr char LegacyDriverDesc[] = "Legacy 6573F USB ISP";
constexpr char CurrentDriverMark[] = "32&64 bit";

// Closes the key however the walk leaves it.
class OpenKey {
public:
    // The key is opened here; a failed open leaves InvalidRegistryKey, which operator bool reports
    // as false and the destructor skips.
    OpenKey(platform::Registry& registry, const std::string& path)
        : registry_(registry), key_(registry.openKey(path)) {}
    ~OpenKey() {
        if (key_ != platform::InvalidRegistryKey) registry_.closeKey(key_);
    }
    OpenKey(const OpenKey&) = delete;
    OpenKey& operator=(const OpenKey&) = delete;

    explicit operator bool() const { return key_ != platform::InvalidRegistryKey; }
    platform::RegistryKey get() const { return key_; }

private:
    platform::Registry& registry_;
    platform::RegistryKey key_;
};

} // namespace

std::optional<std::string> expectedDriverHardwareId(int icTypeItem) {
    switch (icTypeItem) {
    case 0: return "usb\\vid_040b&pid_6873";
    case 1: return "usb\\vid_040b&pid_6875";
    default: return std::nullopt;
    }
}

std::optional<std::vector<std::string>> readSubkeyNames(platform::Registry& registry, const std::string& path) {
    const OpenKey key(registry, path);
    if (!key) return std::nullopt;
    return registry.subkeyNames(key.get());
}

DriverWalk walkDriverInstances(platform::Registry& registry, const std::vector<std::string>& names,
                               const std::string& hardwareId) {
    DriverWalk walk;
    for (const std::string& name : names) {
        if (name.size() != 4) continue; // driver instances are numbered 0000, 0001, ...
        const std::string path = std::string(DriverClassKey) + "\\" + name;
        const OpenKey key(registry, path);
        if (!key) continue;

        // A missing value reads as empty text.
        const platform::RegistryText id = registry.readText(key.get(), "MatchingDeviceId");
        // A non-text value ends the whole walk at once; driverOk keeps whatever earlier instances
        // set.
        if (id.kind == platform::RegistryText::Kind::NotText) {
            walk.invalidValue = "MatchingDeviceId";
            return walk;
        }
        // The comparison is exact and case-sensitive, so the ID must be written as
        // expectedDriverHardwareId gives it, lowercase included.
        if (id.text != hardwareId) continue;

        const platform::RegistryText desc = registry.readText(key.get(), "DriverDesc");
        if (desc.kind == platform::RegistryText::Kind::NotText) {
            walk.invalidValue = "DriverDesc";
            return walk;
        }
        // A deleted legacy instance cannot make driverOk true, since its description does not
        // contain the mark tested next.
        if (desc.text == LegacyDriverDesc) registry.deleteKey(path); // the outcome does not matter
        // Once true it stays true; later instances never clear it.
        if (desc.text.find(CurrentDriverMark) != std::string::npos) walk.driverOk = true;
    }
    return walk;
}

} // namespace padflash
