#pragma once
// The driver check: which registry entries show that the ISP driver of the
// 6573F and 6573S loaders is installed. Free of Qt; the window shows the
// outcome.

#include "padflash/registry.h"

#include <optional>
#include <string>
#include <vector>

namespace padflash {

// The Windows setup class of USB controllers and devices, without a trailing "\".
inline constexpr char DriverClassKey[] =
    "SYSTEM\\CurrentControlSet\\Control\\Class\\{36FC9E60-C465-11CF-8056-444553540000}";

// The hardware ID that the driver of the IC type item (0 "6573F", 1 "6573S")
// was installed for; nullopt for any other item, which has no driver.
std::optional<std::string> expectedDriverHardwareId(int icTypeItem);

// The names of the key's direct subkeys; nullopt when it does not open.
std::optional<std::vector<std::string>> readSubkeyNames(platform::Registry& registry, const std::string& path);

struct DriverWalk {
    // A driver instance for the hardware ID whose description marks the
    // current driver was found (before any stop).
    bool driverOk = false;
    // The name of a value that is present but not text; the walk stopped there.
    std::optional<std::string> invalidValue;
};

// Walks the driver instance subkeys named in `names` (under DriverClassKey;
// names that are not 4 characters long are skipped, as are keys that do not
// open). An instance for `hardwareId` whose description is the old driver's
// is deleted; one whose description carries the current driver's mark makes
// driverOk true.
DriverWalk walkDriverInstances(platform::Registry& registry, const std::vector<std::string>& names,
                               const std::string& hardwareId);

} // namespace padflash
