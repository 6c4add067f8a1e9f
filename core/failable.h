#pragma once
// How a failure travels in the command line and in what it calls here: a
// value, or the reason it could not be had, with the system's error where
// there is one (EACCES, ENOSPC), so that a caller decides on the kind and
// tells the reason as it is.

#include <string>
#include <utility>
#include <variant>

#include "padflash/system_error.h"

namespace padflash {

struct Fault {
    std::string reason; // the whole sentence: "cannot create the backup folder /x: Permission denied"
    platform::SystemError system;
};

// Nothing to hand back but that it worked.
struct Done {};

template <class T>
class Failable {
public:
    Failable(T value) : held_(std::move(value)) {}
    Failable(Fault fault) : held_(std::move(fault)) {}

    bool ok() const { return std::holds_alternative<T>(held_); }
    explicit operator bool() const { return ok(); }
    T& operator*() { return std::get<T>(held_); }
    const T& operator*() const { return std::get<T>(held_); }
    T* operator->() { return &std::get<T>(held_); }
    const T* operator->() const { return &std::get<T>(held_); }
    // Only when !ok().
    const Fault& fault() const { return std::get<Fault>(held_); }
    // The reason, empty when it worked: for messages and test failures.
    std::string reason() const { return ok() ? std::string() : fault().reason; }

private:
    std::variant<T, Fault> held_;
};

} // namespace padflash
