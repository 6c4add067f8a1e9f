/*
 * Judges facts gathered from Windows calls without making those calls. The device instance of an
 * interface is given only when its detail size query failed in the expected way and the detail
 * read then succeeded. Access entries are checked for any that let an account not marked trusted
 * write to a folder or replace its contents.
 */
#include "padflash/windows_facts.h"

namespace padflash::platform {

namespace {
constexpr std::uint32_t ErrorInsufficientBuffer = 122; // ERROR_INSUFFICIENT_BUFFER
}

// The size query must fail with insufficient buffer and report a required size larger than the
// path offset, so that the detail buffer holds more than its header.
bool detailSizeUsable(const InterfaceDetailFacts& facts) {
    return !facts.sizeQuerySucceeded && facts.sizeQueryError == ErrorInsufficientBuffer &&
           facts.required > facts.pathOffset;
}

std::optional<std::uint32_t> interfaceDeviceInstance(const InterfaceDetailFacts& facts) {
    if (!detailSizeUsable(facts) || !facts.detailSucceeded) return std::nullopt;
    return facts.devInst;
}

std::optional<std::string> accessEntriesProblem(std::span<const AccessEntryFacts> entries, std::uint32_t rights,
                                                const std::string& name, bool own) {
    using namespace access;
    for (const auto& entry : entries) {
        // Entries only for what is created inside do not apply to the folder.
        if (entry.flags & InheritOnly) continue;
        // Allowed-entry types that this check does not read, and any type above the last known
        // one, end the check with a problem instead of being passed over.
        const bool unread = entry.type == AllowedCompoundType || entry.type == AllowedObjectType ||
                            entry.type == AllowedCallbackType || entry.type == AllowedCallbackObjectType ||
                            entry.type > LastKnownType;
        if (unread)
            return name + " has an access entry of a kind this check does not read (type " +
                   std::to_string(entry.type) + ", " + entry.account + "); it may let others " +
                   (own ? "write in it" : "replace what is in it");
        // Deny and other known entry types grant nothing, so they are skipped.
        if (entry.type != AllowedType) continue;
        if ((entry.mask & rights) && !entry.trusted)
            return (own ? "others may write in " : "others may replace what is in ") + name + " (" + entry.account +
                   " may)";
    }
    return std::nullopt;
}

} // namespace padflash::platform
