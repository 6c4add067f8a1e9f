/*
 * Keeps an in-memory tree of registry keys addressed by backslash-separated paths, matching names
 * case-insensitively for ASCII letters. Keys hold named text or binary values and can be marked as
 * not openable. Setters create any missing keys along the path. openKey hands out numbered keys
 * that store their path, not their node, so every use through nodeOf walks the tree again and
 * detects a key deleted in the meantime. Each failure records a message in lastError_ built from
 * the operation, the path and a Windows error name.
 */
#include "padflash/memory_registry.h"

#include <algorithm>

namespace padflash::platform {
namespace {

bool sameName(std::string_view a, std::string_view b) {
    // Only ASCII letters are folded; every other byte must match exactly.
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// The path's components; empty ones (a trailing "\") name nothing.
std::vector<std::string_view> components(std::string_view path) {
    // Leading, doubled and trailing backslashes add no component: "\A\\B\" gives A and B.
    std::vector<std::string_view> parts;
    while (!path.empty()) {
        const std::size_t cut = path.find('\\');
        const std::string_view part = path.substr(0, cut);
        if (!part.empty()) parts.push_back(part);
        if (cut == std::string_view::npos) break;
        path.remove_prefix(cut + 1);
    }
    return parts;
}

} // namespace

struct MemoryRegistry::Node {
    struct Value {
        std::string name;
        bool isText = true;
        std::string text;
        std::vector<std::uint8_t> bytes;
    };

    std::string name;
    bool openable = true;
    std::vector<std::unique_ptr<Node>> children;
    std::vector<Value> values;

    Node* child(std::string_view childName) const {
        for (const auto& c : children)
            if (sameName(c->name, childName)) return c.get();
        return nullptr;
    }
    Value& value(std::string_view valueName) {
        for (auto& v : values)
            if (sameName(v.name, valueName)) return v;
        // An unknown name adds an empty text value, which the setters then fill in place.
        return values.emplace_back(Value{std::string(valueName), true, {}, {}});
    }
};

MemoryRegistry::MemoryRegistry() : root_(std::make_unique<Node>()) {}
MemoryRegistry::~MemoryRegistry() = default;

// An empty path, or one made only of backslashes, yields the root.
MemoryRegistry::Node* MemoryRegistry::find(std::string_view path) const {
    Node* node = root_.get();
    for (std::string_view part : components(path)) {
        node = node->child(part);
        if (!node) return nullptr;
    }
    return node;
}

MemoryRegistry::Node& MemoryRegistry::add(std::string_view path) {
    Node* node = root_.get();
    for (std::string_view part : components(path)) {
        Node* next = node->child(part);
        if (!next) {
            // Missing components are created in order, and a new key keeps the spelling it was
            // first created with; later lookups in another case find it.
            next = node->children.emplace_back(std::make_unique<Node>()).get();
            next->name = std::string(part);
        }
        node = next;
    }
    return *node;
}

void MemoryRegistry::addKey(std::string_view path) { add(path); }

void MemoryRegistry::setText(std::string_view path, std::string_view name, std::string_view text) {
    Node::Value& value = add(path).value(name);
    // Changing a value's kind clears the other representation, so a value never holds both text
    // and bytes.
    value.isText = true;
    value.text = std::string(text);
    value.bytes.clear();
}

void MemoryRegistry::setBinary(std::string_view path, std::string_view name, std::vector<std::uint8_t> bytes) {
    Node::Value& value = add(path).value(name);
    value.isText = false;
    value.text.clear();
    value.bytes = std::move(bytes);
}

// The key is created if it does not exist yet, so a denial can be set before any values.
void MemoryRegistry::denyOpen(std::string_view path) { add(path).openable = false; }

bool MemoryRegistry::hasKey(std::string_view path) const { return find(path) != nullptr; }

void MemoryRegistry::fail(std::string_view operation, std::string_view path, const char* reason) {
    lastError_ = std::string(operation) + " " + std::string(path) + ": " + reason;
}

RegistryKey MemoryRegistry::openKey(std::string_view path) {
    const Node* node = find(path);
    // The root has no components and cannot be opened; deleteKey refuses it the same way.
    if (!node || components(path).empty()) {
        fail("open", path, "ERROR_FILE_NOT_FOUND");
        return InvalidRegistryKey;
    }
    if (!node->openable) {
        fail("open", path, "ERROR_ACCESS_DENIED");
        return InvalidRegistryKey;
    }
    // Key numbers only grow, and closing a key does not hand its number out again.
    const RegistryKey key = nextKey_++;
    open_.emplace(key, std::string(path));
    return key;
}

MemoryRegistry::Node* MemoryRegistry::nodeOf(RegistryKey key, const char* operation) {
    const auto it = open_.find(key);
    if (it == open_.end()) {
        fail(operation, "(key not open)", "ERROR_INVALID_HANDLE");
        return nullptr;
    }
    // The path is looked up again, so a key deleted after it was opened fails with
    // ERROR_KEY_DELETED, and a key re-added at the same path is found again.
    Node* node = find(it->second);
    if (!node) fail(operation, it->second, "ERROR_KEY_DELETED");
    return node;
}

std::optional<std::vector<std::string>> MemoryRegistry::subkeyNames(RegistryKey key) {
    const Node* node = nodeOf(key, "list subkeys of");
    if (!node) return std::nullopt;
    std::vector<std::string> names;
    for (const auto& child : node->children) names.push_back(child->name);
    return names;
}

RegistryText MemoryRegistry::readText(RegistryKey key, std::string_view valueName) {
    Node* node = nodeOf(key, "read value of");
    // A missing key or value gives a default-constructed RegistryText, while a binary value
    // reports NotText.
    if (!node) return {};
    for (const auto& value : node->values) {
        if (!sameName(value.name, valueName)) continue;
        if (!value.isText) return {RegistryText::Kind::NotText, {}};
        // Text is cut at the first NUL, so a stored "ab\0c" reads as "ab".
        return {RegistryText::Kind::Text, value.text.substr(0, value.text.find('\0'))};
    }
    return {};
}

bool MemoryRegistry::deleteKey(std::string_view path) {
    const auto parts = components(path);
    Node* target = find(path);
    if (!target || parts.empty()) {
        fail("delete", path, "ERROR_FILE_NOT_FOUND");
        return false;
    }
    if (!target->openable) {
        fail("delete", path, "ERROR_ACCESS_DENIED");
        return false;
    }
    std::string parentPath;
    // The parent path is every component but the last, each followed by a backslash: A\B\C gives
    // A\B\.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) parentPath.append(parts[i]).push_back('\\');
    // The parent exists because the target was found beneath it; for a top-level key, the empty
    // path finds the root.
    Node* parent = find(parentPath);
    // Erasing the unique_ptr frees the whole subtree, and any open key below it then reports
    // ERROR_KEY_DELETED.
    std::erase_if(parent->children, [&](const auto& child) { return child.get() == target; });
    return true;
}

// Closing a key that is not open does nothing.
void MemoryRegistry::closeKey(RegistryKey key) { open_.erase(key); }

} // namespace padflash::platform
