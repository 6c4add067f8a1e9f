// The Windows layers' judgements on the facts their system calls give: the
// device instance behind a HID interface, a folder's access entries as
// another user's rights would make them (such folders cannot be made here,
// but their entries can be written down), and the bus numbers of host
// controllers found by HCD name and by class.

#include "padflash/host_controllers.h"
#include "padflash/windows_facts.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace padflash::platform;

namespace {

// The error of a size query whose buffer is too small, which is the only failure the table lets
// the lookup go on after.
constexpr std::uint32_t InsufficientBuffer = 122;
// Any other error from the size query, which must give no instance.
constexpr std::uint32_t NoMoreItems = 259;
// Where the path starts inside the detail record, so a reported size no larger than this holds no
// path.
constexpr std::uint32_t PathOffset = 4;

// The cases fill the facts by position: whether the size query succeeded, its error, the size it
// reported, the path offset, whether the detail call succeeded, and the instance it gave.
struct InstanceCase {
    const char* name;
    InterfaceDetailFacts facts;
    std::optional<std::uint32_t> expected;
};

// Lets gtest print the case's name in a failure message in place of the raw bytes of the struct.
void PrintTo(const InstanceCase& c, std::ostream* os) { *os << c.name; }

class InterfaceInstance : public ::testing::TestWithParam<InstanceCase> {};

TEST_P(InterfaceInstance, JudgedByTheCallsResults) {
    const auto& c = GetParam();
    // An instance comes back only when the size query failed with InsufficientBuffer, the size is
    // more than PathOffset and the detail call succeeded. Instance 0 is a real answer, not a
    // failure, and a size query that succeeds gives nothing.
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

// An allow entry whose account is an administrators group when it is trusted and HOST\other when
// it is not, and that second name is the one the problem text quotes.
AccessEntryFacts allow(std::uint32_t mask, bool trusted, std::uint8_t flags = 0) {
    return {access::AllowedType, flags, mask, trusted, trusted ? "BUILTIN\\Administrators" : "HOST\\other"};
}
// An entry of a type chosen by the case, with no trusted account; the rows use it for denied,
// audit and unread kinds.
AccessEntryFacts ofType(std::uint8_t type, std::uint32_t mask = 0) {
    return {type, 0, mask, false, "an account not read"};
}

constexpr std::uint32_t ReadAndExecute = 0x1200A9; // FILE_GENERIC_READ | FILE_GENERIC_EXECUTE
constexpr std::uint32_t Modify = 0x1301BF;         // what "Modify" grants in the folder dialog

struct EntriesCase {
    const char* name;
    std::vector<AccessEntryFacts> entries;
    // When true, the folder is the user's own state folder: it is checked against WriteIntoRights
    // and the text says "write in". When false, it is a folder above, checked against
    // ReplaceBelowRights, and the text says "replace what is in".
    bool own;
    std::string expected; // "" for none
};

void PrintTo(const EntriesCase& c, std::ostream* os) { *os << c.name; }

class FolderEntries : public ::testing::TestWithParam<EntriesCase> {};

TEST_P(FolderEntries, OnlyTrustedAccountsMayChangeTheFolder) {
    const auto& c = GetParam();
    const auto problem =
        accessEntriesProblem(c.entries, c.own ? access::WriteIntoRights : access::ReplaceBelowRights, "C:\\x", c.own);
    // An absent problem compares as the empty string, so "" in a row means the entries pass.
    EXPECT_EQ(problem.value_or(""), c.expected);
}

// The text names the folder and then the account whose entry grants the rights.
const std::string OtherReplaces = "others may replace what is in C:\\x (HOST\\other may)";

// In a folder above, Delete, WriteDac, WriteOwner or DeleteChild given to others is a problem, but
// adding files or subfolders is not. Inherit-only, deny and audit entries are skipped. Allow
// entries of object, callback, compound or unknown types are reported with their type in decimal
// (0x40 prints as 64), because their grants are not read.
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

struct BusCase {
    const char* name;
    // A None slot keeps the later controllers at their own index, so n is never shifted by a
    // missing HCD.
    std::vector<HostController> named; // index n: "\\.\HCD<n>"
    std::vector<HostController> classListed;
    // The bus number, then the root hub name of the controller given that bus.
    std::vector<std::pair<std::uint32_t, std::string>> expected; // bus, root hub
};

void PrintTo(const BusCase& c, std::ostream* os) { *os << c.name; }

class HostControllerBuses : public ::testing::TestWithParam<BusCase> {};

// Named controllers take bus n + 1 from their HCD index. A class-listed controller whose root hub
// is already numbered keeps that bus. The remaining ones take 11, 12, and so on in the order of
// their device paths, so pci#y comes before pci#z. A controller with no root hub gets no bus, and
// a second link to the same root hub is dropped.
TEST_P(HostControllerBuses, NamedFirstThenClassListedEachOnce) {
    const auto& c = GetParam();
    std::vector<std::pair<std::uint32_t, std::string>> got;
    for (const auto& bus : numberHostControllers(c.named, c.classListed)) got.emplace_back(bus.bus, bus.controller.rootHub);
    EXPECT_EQ(got, c.expected);
}

// An empty slot in the named list. In namedOnly it stands at index 1, so the buses come out as 1
// and 3 with no 2.
const HostController None{};
// The controller reached through the HCD name for index n, paired with the root hub name given.
HostController hcd(int n, const char* hub) { return {namedHostController(static_cast<std::uint32_t>(n)), hub}; }

INSTANTIATE_TEST_SUITE_P(
    Table, HostControllerBuses,
    ::testing::Values(
        BusCase{"namedOnly", {hcd(0, "R0"), None, hcd(2, "R2")}, {}, {{1, "R0"}, {3, "R2"}}},
        BusCase{"listedBothWaysKeepsItsNumber", {hcd(0, "R0")}, {{"\\\\?\\pci#x", "R0"}}, {{1, "R0"}}},
        BusCase{"linklessAfterTheNamedInNameOrder",
                {hcd(0, "R0")},
                {{"\\\\?\\pci#z", "RZ"}, {"\\\\?\\pci#y", "RY"}, {"\\\\?\\pci#x", "R0"}},
                {{1, "R0"}, {11, "RY"}, {12, "RZ"}}},
        BusCase{"linklessAlone", {None, None}, {{"\\\\?\\pci#y", "RY"}}, {{11, "RY"}}},
        BusCase{"noRootHubNoBus", {hcd(0, "")}, {{"\\\\?\\pci#y", ""}}, {}},
        BusCase{"twoLinksToOneController", {hcd(0, "R0"), hcd(1, "R0")}, {}, {{1, "R0"}}}),
    [](const auto& param) { return std::string(param.param.name); });

} // namespace
