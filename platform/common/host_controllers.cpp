/*
 * Assigns bus numbers to host controllers. A controller found by name gets its index plus one, up
 * to NamedHostControllers, and class-listed controllers, sorted by name, are numbered after that
 * range. A root hub is numbered only once, so a controller found both ways keeps its named number.
 */
#include "padflash/host_controllers.h"

#include <algorithm>
#include <set>

namespace padflash::platform {

std::string namedHostController(std::uint32_t n) { return "\\\\.\\HCD" + std::to_string(n); }

std::vector<NumberedController> numberHostControllers(std::span<const HostController> named,
                                                      std::vector<HostController> classListed) {
    std::vector<NumberedController> buses;
    std::set<std::string> rootHubs;
    for (std::size_t n = 0; n < named.size() && n < NamedHostControllers; ++n) {
        // A skipped entry leaves a gap in the numbers: if named[1] is empty, the buses are 1 and
        // 3.
        if (named[n].name.empty() || named[n].rootHub.empty() || !rootHubs.insert(named[n].rootHub).second) continue;
        buses.push_back({static_cast<std::uint32_t>(n + 1), named[n]});
    }
    // A stable order that does not hang on the order the system lists them in.
    std::sort(classListed.begin(), classListed.end(),
              [](const HostController& a, const HostController& b) { return a.name < b.name; });
    std::uint32_t next = NamedHostControllers + 1;
    for (auto& controller : classListed) {
        if (controller.rootHub.empty() || !rootHubs.insert(controller.rootHub).second) continue;
        buses.push_back({next++, std::move(controller)});
    }
    return buses;
}

} // namespace padflash::platform
