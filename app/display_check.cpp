#include "display_check.h"

#include <algorithm>
#include <string_view>
#include <vector>

namespace padflash {
namespace {

bool isSet(const DisplaySurroundings& s, const char* name) {
    const char* value = s.env ? s.env(name) : nullptr;
    return value && *value;
}

// The window systems to try, in order: "-platform NAME" (or "--platform
// NAME"), else QT_QPA_PLATFORM; a list is separated by ';' and a name may
// carry options after ':'. Empty: the default.
std::vector<std::string> platformNames(const DisplaySurroundings& s) {
    std::string list;
    const char* fromEnv = s.env ? s.env("QT_QPA_PLATFORM") : nullptr;
    if (fromEnv) list = fromEnv;
    for (std::size_t i = 1; i < s.args.size(); ++i) {
        const std::string_view arg = s.args[i] ? s.args[i] : "";
        if ((arg == "-platform" || arg == "--platform") && i + 1 < s.args.size() && s.args[i + 1]) list = s.args[i + 1];
    }
    std::vector<std::string> names;
    std::size_t start = 0;
    while (start <= list.size()) {
        const std::size_t end = std::min(list.find(';', start), list.size());
        std::string name = list.substr(start, end - start);
        name = name.substr(0, name.find(':'));
        if (!name.empty()) names.push_back(name);
        start = end + 1;
    }
    return names;
}

bool waylandThere(const DisplaySurroundings& s) {
    if (isSet(s, "WAYLAND_DISPLAY") || isSet(s, "WAYLAND_SOCKET")) return true;
    // Without WAYLAND_DISPLAY a client tries the default socket.
    const char* runtime = s.env ? s.env("XDG_RUNTIME_DIR") : nullptr;
    return runtime && *runtime && s.exists && s.exists(std::string(runtime) + "/wayland-0");
}

} // namespace

std::optional<std::string> missingDisplay(const DisplaySurroundings& s) {
    std::vector<std::string> names = platformNames(s);
    if (names.empty()) {
        if (!s.desktopDefault) return std::nullopt;
        names = {"xcb", "wayland"};
    }
    bool needsX = false;
    bool needsWayland = false;
    for (const std::string& name : names) {
        if (name == "xcb") {
            if (isSet(s, "DISPLAY")) return std::nullopt;
            needsX = true;
        } else if (name.starts_with("wayland")) {
            if (waylandThere(s)) return std::nullopt;
            needsWayland = true;
        } else {
            return std::nullopt; // offscreen, a frame buffer, a VNC server: no display server needed
        }
    }
    if (needsX && needsWayland) return "DISPLAY and WAYLAND_DISPLAY are not set";
    return needsX ? "DISPLAY is not set" : "WAYLAND_DISPLAY is not set";
}

std::string noDisplayLine(const std::string& reason) {
    return "padflash: no display found (" + reason + "); padflash-cli flashes without one";
}

} // namespace padflash
