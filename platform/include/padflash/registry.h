#pragma once
// Registry access under HKEY_LOCAL_MACHINE: the few operations the driver
// check needs. Keys are opened for full access and never created. Paths use
// "\" between components; a trailing "\" names the same key.
//
// Failed operations answer "nothing" (an invalid key, nullopt, false) and
// leave their reason in lastError(), like "open SYSTEM\...\0003:
// ERROR_ACCESS_DENIED".

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace padflash::platform {

// An open key: an HKEY on Windows, an implementation's own number elsewhere.
using RegistryKey = std::intptr_t;
inline constexpr RegistryKey InvalidRegistryKey = 0;

struct RegistryText {
    enum class Kind {
        Text,    // a string value (REG_SZ or REG_EXPAND_SZ); `text` holds it up to its first NUL
        Missing, // no such value, or it could not be read (see lastError())
        NotText, // present, but of another type (binary, number, multi-string, ...)
    };
    Kind kind = Kind::Missing;
    std::string text;
};

class Registry {
public:
    virtual ~Registry() = default;

    // Opens an existing key for full access; InvalidRegistryKey when it does
    // not exist or may not be opened so.
    virtual RegistryKey openKey(std::string_view path) = 0;
    // The names of the key's direct subkeys, in the registry's enumeration order.
    virtual std::optional<std::vector<std::string>> subkeyNames(RegistryKey key) = 0;
    virtual RegistryText readText(RegistryKey key, std::string_view valueName) = 0;
    // Deletes the key together with all its subkeys. False when any part of
    // it could not be deleted.
    virtual bool deleteKey(std::string_view path) = 0;
    virtual void closeKey(RegistryKey key) = 0;

    // The reason of the last failed operation.
    virtual std::string lastError() const = 0;
};

// The system's registry: the Windows registry on Windows. Elsewhere there is
// none, so no key ever opens.
std::unique_ptr<Registry> createSystemRegistry();

} // namespace padflash::platform
