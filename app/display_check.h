#pragma once
// Whether the window can have a display, decided before the window toolkit
// starts: without one the toolkit ends the process with an abort, which
// tells the user nothing.

#include <functional>
#include <optional>
#include <span>
#include <string>

namespace padflash {

struct DisplaySurroundings {
    // The program's arguments (a "-platform NAME" among them chooses the
    // window system).
    std::span<char* const> args;
    // An environment variable's value; null when it is not set.
    std::function<const char*(const char* name)> env;
    // Whether a file exists (the Wayland compositor's default socket).
    std::function<bool(const std::string& path)> exists;
    // The window system used when none is named is a desktop's (X11 or
    // Wayland), as on Linux; false where the system has its own (Windows).
    bool desktopDefault = true;
};

// The reason, when every window system that would be tried needs a display
// server that is not there ("DISPLAY and WAYLAND_DISPLAY are not set");
// nullopt when a display may be there or the window system needs none
// (offscreen, a frame buffer).
std::optional<std::string> missingDisplay(const DisplaySurroundings& surroundings);

// The one line the program prints for it.
std::string noDisplayLine(const std::string& reason);

} // namespace padflash
