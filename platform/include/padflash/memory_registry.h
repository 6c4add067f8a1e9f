#pragma once
// A registry held in memory, for tests: keys and values are set up through
// its own methods and then read through the Registry interface. Names
// compare without regard to ASCII case, as Windows compares them; subkeys
// are listed in the order they were added.

#include "padflash/registry.h"

#include <map>
#include <vector>

namespace padflash::platform {

class MemoryRegistry final : public Registry {
public:
    MemoryRegistry();
    ~MemoryRegistry() override;

    // Adds the key and any missing parent keys.
    void addKey(std::string_view path);
    // Sets a string value (adding the key).
    void setText(std::string_view path, std::string_view name, std::string_view text);
    // Sets a value of a type other than text (adding the key).
    void setBinary(std::string_view path, std::string_view name, std::vector<std::uint8_t> bytes);
    // The key exists but may not be opened for full access.
    void denyOpen(std::string_view path);

    bool hasKey(std::string_view path) const;
    // Keys opened and not yet closed.
    int openKeyCount() const { return static_cast<int>(open_.size()); }

    RegistryKey openKey(std::string_view path) override;
    std::optional<std::vector<std::string>> subkeyNames(RegistryKey key) override;
    RegistryText readText(RegistryKey key, std::string_view valueName) override;
    bool deleteKey(std::string_view path) override;
    void closeKey(RegistryKey key) override;
    std::string lastError() const override { return lastError_; }

private:
    struct Node;
    Node* find(std::string_view path) const;
    Node& add(std::string_view path);
    // The node of an open key; null when the key is not open or was deleted since.
    Node* nodeOf(RegistryKey key, const char* operation);
    void fail(std::string_view operation, std::string_view path, const char* reason);

    std::unique_ptr<Node> root_;
    std::map<RegistryKey, std::string> open_; // open key -> its path
    RegistryKey nextKey_ = 1;
    std::string lastError_;
};

} // namespace padflash::platform
