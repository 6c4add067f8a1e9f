// This system has no registry: no key ever opens, so the driver check finds
// no driver entry and lists nothing.

#include "padflash/registry.h"

namespace padflash::platform {
namespace {

class NoRegistry final : public Registry {
public:
    RegistryKey openKey(std::string_view path) override {
        lastError_ = "open " + std::string(path) + ": ENOENT (no registry on this system)";
        return InvalidRegistryKey;
    }
    std::optional<std::vector<std::string>> subkeyNames(RegistryKey) override {
        lastError_ = "list subkeys: EBADF (no registry on this system)";
        return std::nullopt;
    }
    RegistryText readText(RegistryKey, std::string_view) override {
        lastError_ = "read value: EBADF (no registry on this system)";
        return {};
    }
    bool deleteKey(std::string_view path) override {
        lastError_ = "delete " + std::string(path) + ": ENOENT (no registry on this system)";
        return false;
    }
    void closeKey(RegistryKey) override {}
    std::string lastError() const override { return lastError_; }

private:
    std::string lastError_;
};

} // namespace

std::unique_ptr<Registry> createSystemRegistry() { return std::make_unique<NoRegistry>(); }

} // namespace padflash::platform
