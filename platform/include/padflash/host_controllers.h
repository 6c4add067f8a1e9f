#pragma once
// The USB host controllers a probe walks and the bus numbers ports count
// them by: "\\.\HCD0" to "\\.\HCD9" are buses 1 to 10; a controller that the
// system lists only by its device interface class (a Windows host controller
// can have no HCD link when two driver stacks both number from 0) comes
// after them, from bus 11, in the order of its name. A controller is told by
// its root hub: listed both ways, it keeps its HCD number.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace padflash::platform {

inline constexpr std::uint32_t NamedHostControllers = 10;

// A controller that could be opened: the name it was opened by and the name
// of its root hub (empty when it did not tell).
struct HostController {
    std::string name;
    std::string rootHub;
};

struct NumberedController {
    std::uint32_t bus = 0;
    HostController controller;
};

// "\\.\HCD<n>".
std::string namedHostController(std::uint32_t n);

// The controllers with a root hub, each once, with their bus numbers, in
// bus order. `named[n]` is "\\.\HCD<n>" (name empty: it did not open).
std::vector<NumberedController> numberHostControllers(std::span<const HostController> named,
                                                      std::vector<HostController> classListed);

} // namespace padflash::platform
