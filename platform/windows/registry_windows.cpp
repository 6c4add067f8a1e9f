// The Windows registry under HKEY_LOCAL_MACHINE.

#include "padflash/registry.h"

#include <windows.h>

#include <algorithm>

namespace padflash::platform {
namespace {

// Names the registry error codes most likely here; any other code is shown as its number.
std::string errorName(LONG code) {
    switch (code) {
    case ERROR_FILE_NOT_FOUND: return "ERROR_FILE_NOT_FOUND";
    case ERROR_PATH_NOT_FOUND: return "ERROR_PATH_NOT_FOUND";
    case ERROR_ACCESS_DENIED: return "ERROR_ACCESS_DENIED";
    case ERROR_INVALID_HANDLE: return "ERROR_INVALID_HANDLE";
    case ERROR_NOT_ENOUGH_MEMORY: return "ERROR_NOT_ENOUGH_MEMORY";
    case ERROR_MORE_DATA: return "ERROR_MORE_DATA";
    case ERROR_KEY_DELETED: return "ERROR_KEY_DELETED";
    case ERROR_BADKEY: return "ERROR_BADKEY";
    default: return "error " + std::to_string(code);
    }
}

// Without a trailing "\", which names the same key.
std::string keyPath(std::string_view path) {
    while (!path.empty() && path.back() == '\\') path.remove_suffix(1);
    return std::string(path);
}

HKEY toHkey(RegistryKey key) { return reinterpret_cast<HKEY>(key); }

// Works under HKEY_LOCAL_MACHINE only. Each failure overwrites lastError_, so lastError reports
// only the most recent one.
class WindowsRegistry final : public Registry {
public:
    // Opens with KEY_ALL_ACCESS, which normally needs elevation. A failure records the call, the
    // key and the code, and returns InvalidRegistryKey.
    RegistryKey openKey(std::string_view path) override {
        const std::string name = keyPath(path);
        HKEY key = nullptr;
        const LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, name.c_str(), 0, KEY_ALL_ACCESS, &key);
        if (rc != ERROR_SUCCESS) {
            fail("RegOpenKeyExA", name, rc);
            return InvalidRegistryKey;
        }
        return reinterpret_cast<RegistryKey>(key);
    }

    // Enumerates by index until ERROR_NO_MORE_ITEMS. `length` goes in as the buffer size and comes
    // back as the name length without its terminator. Any other error drops the names gathered so
    // far and returns nullopt.
    std::optional<std::vector<std::string>> subkeyNames(RegistryKey key) override {
        std::vector<std::string> names;
        for (DWORD index = 0;; ++index) {
            char name[256]; // a key name has at most 255 characters
            DWORD length = sizeof name;
            const LONG rc = RegEnumKeyExA(toHkey(key), index, name, &length, nullptr, nullptr, nullptr, nullptr);
            if (rc == ERROR_NO_MORE_ITEMS) return names;
            if (rc != ERROR_SUCCESS) {
                std::string what = "subkey ";
                what += std::to_string(index);
                fail("RegEnumKeyExA", what, rc);
                return std::nullopt;
            }
            names.emplace_back(name, length);
        }
    }

    RegistryText readText(RegistryKey key, std::string_view valueName) override {
        const std::string name(valueName);
        DWORD type = 0;
        DWORD size = 0;
        LONG rc = RegQueryValueExA(toHkey(key), name.c_str(), nullptr, &type, nullptr, &size);
        if (rc != ERROR_SUCCESS) {
            fail("RegQueryValueExA", name, rc);
            return {};
        }
        // A value that is not REG_SZ or REG_EXPAND_SZ is reported as NotText, and it sets no
        // error.
        if (type != REG_SZ && type != REG_EXPAND_SZ) return {RegistryText::Kind::NotText, {}};
        // The value may grow between the two calls; ask again with the new size.
        std::string data;
        do {
            // The extra byte keeps a terminator in place when the stored string lacks one.
            data.assign(size + 1, '\0');
            DWORD got = size;
            rc =
                RegQueryValueExA(toHkey(key), name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &got);
            size = got;
        } while (rc == ERROR_MORE_DATA);
        if (rc != ERROR_SUCCESS) {
            fail("RegQueryValueExA", name, rc);
            return {};
        }
        // The type is checked again because the value may have been replaced between the calls.
        if (type != REG_SZ && type != REG_EXPAND_SZ) return {RegistryText::Kind::NotText, {}};
        data.resize(std::min<std::size_t>(size, data.size()));
        // The size counts any stored terminator, so the text is cut at the first NUL. For example,
        // "abc" stored with its NUL has size 4, and "abc" is returned.
        return {RegistryText::Kind::Text, data.substr(0, data.find('\0'))};
    }

    // Deletes depth-first. A child that fails does not stop its siblings from being tried.
    bool deleteKey(std::string_view path) override {
        const std::string name = keyPath(path);
        // RegDeleteKeyA deletes only a key without subkeys, so they go first.
        const RegistryKey key = openKey(name);
        if (key == InvalidRegistryKey) return false;
        const auto children = subkeyNames(key);
        closeKey(key);
        if (!children) return false;
        bool ok = true;
        // The recursive call comes before `&& ok`, so every child is attempted even after a
        // failure.
        for (const std::string& child : *children) ok = deleteKey(name + "\\" + child) && ok;
        // The key itself is still tried after a child failed; a key with children left will not
        // delete, and that sets the error.
        const LONG rc = RegDeleteKeyA(HKEY_LOCAL_MACHINE, name.c_str());
        if (rc != ERROR_SUCCESS) {
            fail("RegDeleteKeyA", name, rc);
            return false;
        }
        return ok;
    }

    void closeKey(RegistryKey key) override {
        if (key != InvalidRegistryKey) RegCloseKey(toHkey(key));
    }

    std::string lastError() const override { return lastError_; }

private:
    // Builds "operation what: error name" for lastError.
    void fail(const char* operation, const std::string& what, LONG code) {
        lastError_ = std::string(operation) + " " + what + ": " + errorName(code);
    }

    std::string lastError_;
};

} // namespace

std::unique_ptr<Registry> createSystemRegistry() { return std::make_unique<WindowsRegistry>(); }

} // namespace padflash::platform
