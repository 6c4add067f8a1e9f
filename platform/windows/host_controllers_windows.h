#pragma once
// The USB host controllers Windows lists by their device interface class
// (GUID_DEVINTERFACE_USB_HOST_CONTROLLER), and the root hub a controller
// names. Some controllers get no "\\.\HCDn" link (Microsoft's knowledge-base
// article 838100: two host controller driver stacks that both number from
// 0), so the HCD names alone can miss one and its pads.

#include <string>
#include <vector>

namespace padflash::platform::windows_detail {

// The device paths of the present host controllers' interfaces, each a name
// CreateFile opens; empty when the system lists none.
std::vector<std::string> classListedHostControllerPaths();

// The root hub name that the controller opened by `name` gives; empty when
// it cannot be opened or does not tell.
std::string hostControllerRootHub(const std::string& name);

} // namespace padflash::platform::windows_detail
