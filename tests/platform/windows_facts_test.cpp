// The Windows layers' judgements on the facts their system calls give: the
// device instance behind a HID interface, and a folder's access entries as
// another user's rights would make them (such folders cannot be made here,
// but their entries can be written down).

#include "padflash/windows_facts.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace padflash::platform;

namespace {

constexpr std::uint32_t InsufficientBuffer = 122;
constexpr std::uint32_t NoMoreItems = 259;
constexpr std::uint32_t PathOffset = 4;

struct InstanceCase {
    const char* name;
    InterfaceDetailFacts facts;
    std::optional<std::uint32_t> expected;
};

void PrintTo(const InstanceCase& c, std::ostream* os) { *os << c.name; }

class InterfaceInstance : public ::testing::TestWithParam<InstanceCase> {};

TEST_P(InterfaceInstance, JudgedByTheCallsResults) {
    const auto& c = GetParam();
    EXPECT_EQ(interfaceDeviceInstance(c.facts), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, InterfaceInstance,
    ::testing::Values(
        InstanceCase{"instance0_isValid", {false, InsufficientBuffer, 90, PathOffset, true, 0}, 0u},
        InstanceCase{"instance7", {false, InsufficientBuffer, 90, PathOffset, true, 7}, 7u},
        InstanceCase{"detailFails", {false, InsufficientBuffer, 90, PathOffset, false, 7}, std::nullopt},
        InstanceCase{"sizeQueryOtherError", {false, NoMoreItems, 90, PathOffset, true, 7}, std::nullopt},
        InstanceCase{"sizeQuerySucceedsUndocumented", {true, 0, 90, PathOffset, true, 7}, std::nullopt},
        InstanceCase{"sizeHoldsNoPath", {false, InsufficientBuffer, PathOffset, PathOffset, true, 7}, std::nullopt}),
    [](const auto& param) { return std::string(param.param.name); });

AccessEntryFacts allow(std::uint32_t mask, bool trusted, std::uint8_t flags = 0) {
    return {access::AllowedType, flags, mask, trusted, trusted ? "BUILTIN\\Administrators" : "HOST\\other"};
}
AccessEntryFacts ofType(std::uint8_t type, std::uint32_t mask = 0) {
    return {type, 0, mask, false, "an account not read"};
}

constexpr std::uint32_t ReadAndExecute = 0x1200A9; // FILE_GENERIC_READ | FILE_GENERIC_EXECUTE
constexpr std::uint32_t Modify = 0x1301BF;         // what "Modify" grants in the folder dialog

struct EntriesCase {
    const char* name;
    std::vector<AccessEntryFacts> entries;
    bool own;
    std::string expected; // "" for none
};

void PrintTo(const EntriesCase& c, std::ostream* os) { *os << c.name; }

class FolderEntries : public ::testing::TestWithParam<EntriesCase> {};

TEST_P(FolderEntries, OnlyTrustedAccountsMayChangeTheFolder) {
    const auto& c = GetParam();
    const auto problem =
        accessEntriesProblem(c.entries, c.own ? access::WriteIntoRights : access::ReplaceBelowRights, "C:\\x", c.own);
    EXPECT_EQ(problem.value_or(""), c.expected);
}

const std::string OtherReplaces = "others may replace what is in C:\\x (HOST\\other may)";

INSTANTIATE_TEST_SUITE_P(
    Table, FolderEntries,
    ::testing::Values(
        EntriesCase{"aboveReadOnlyForOthers", {allow(ReadAndExecute, false), allow(Modify, true)}, false, ""},
        EntriesCase{"aboveOtherMayDelete", {allow(ReadAndExecute | access::Delete, false)}, false, OtherReplaces},
        EntriesCase{"aboveOtherMayWriteDac", {allow(access::WriteDac, false)}, false, OtherReplaces},
        EntriesCase{"aboveOtherMayWriteOwner", {allow(access::WriteOwner, false)}, false, OtherReplaces},
        EntriesCase{"aboveOtherMayDeleteChild", {allow(access::DeleteChild, false)}, false, OtherReplaces},
        EntriesCase{"aboveOtherMayAddFiles", {allow(access::AddFile | access::AddSubdirectory, false)}, false, ""},
        EntriesCase{"aboveInheritOnlyIgnored", {allow(access::GenericAll, false, access::InheritOnly)}, false, ""},
        EntriesCase{"aboveDenyIgnored", {ofType(access::DeniedType, access::GenericAll)}, false, ""},
        EntriesCase{"aboveAuditIgnored", {ofType(0x2, access::GenericAll)}, false, ""},
        EntriesCase{"aboveObjectAllowUnread",
                    {ofType(access::AllowedObjectType)},
                    false,
                    "C:\\x has an access entry of a kind this check does not read (type 5, an account not read); "
                    "it may let others replace what is in it"},
        EntriesCase{"ownCallbackAllowUnread",
                    {ofType(access::AllowedCallbackType)},
                    true,
                    "C:\\x has an access entry of a kind this check does not read (type 9, an account not read); "
                    "it may let others write in it"},
        EntriesCase{"aboveCallbackObjectAllowUnread",
                    {ofType(access::AllowedCallbackObjectType)},
                    false,
                    "C:\\x has an access entry of a kind this check does not read (type 11, an account not read); "
                    "it may let others replace what is in it"},
        EntriesCase{"aboveCompoundAllowUnread",
                    {ofType(access::AllowedCompoundType)},
                    false,
                    "C:\\x has an access entry of a kind this check does not read (type 4, an account not read); "
                    "it may let others replace what is in it"},
        EntriesCase{"aboveUnknownTypeUnread",
                    {ofType(0x40)},
                    false,
                    "C:\\x has an access entry of a kind this check does not read (type 64, an account not read); "
                    "it may let others replace what is in it"},
        EntriesCase{"ownOtherMayAddFiles",
                    {allow(access::AddFile, false)},
                    true,
                    "others may write in C:\\x (HOST\\other may)"},
        EntriesCase{"ownTrustedFullControl", {allow(access::GenericAll, true), allow(ReadAndExecute, false)}, true,
                    ""}),
    [](const auto& param) { return std::string(param.param.name); });

} // namespace
