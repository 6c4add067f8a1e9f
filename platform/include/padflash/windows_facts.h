#pragma once
// Judgements of the Windows layers made apart from the system calls, on the
// facts those calls gave, so that they are tested on any system: the device
// instance behind a HID interface, and the entries of a folder's access
// control list. The numbers are Windows' own (winnt.h, winerror.h).

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace padflash::platform {

// What the two calls of SetupDiGetDeviceInterfaceDetail answered: the size
// query (no buffer; documented to fail with ERROR_INSUFFICIENT_BUFFER and
// the size) and the call with a buffer of that size, which fills in the
// device record.
struct InterfaceDetailFacts {
    bool sizeQuerySucceeded = false;
    std::uint32_t sizeQueryError = 0;
    std::uint32_t required = 0;
    std::uint32_t pathOffset = 0; // where the path starts in the detail record
    bool detailSucceeded = false;
    std::uint32_t devInst = 0; // from the device record the detail call filled in
};

// The device instance behind the interface when the calls say the record
// holds one (an instance handle may be any value, 0 as well); nullopt when
// they failed.
std::optional<std::uint32_t> interfaceDeviceInstance(const InterfaceDetailFacts& facts);

// Whether the size query's answer allows the detail call: it failed as
// documented, with a size that holds a path.
bool detailSizeUsable(const InterfaceDetailFacts& facts);

// One entry of a folder's DACL: its header, its mask, and whether its
// account is this user or one trusted anyway (SYSTEM, the Administrators,
// TrustedInstaller). `account` names it for messages.
struct AccessEntryFacts {
    std::uint8_t type = 0;
    std::uint8_t flags = 0;
    std::uint32_t mask = 0;
    bool trusted = false;
    std::string account;
};

namespace access {
inline constexpr std::uint8_t AllowedType = 0x0;         // ACCESS_ALLOWED_ACE_TYPE
inline constexpr std::uint8_t DeniedType = 0x1;          // ACCESS_DENIED_ACE_TYPE
inline constexpr std::uint8_t AllowedCompoundType = 0x4; // ACCESS_ALLOWED_COMPOUND_ACE_TYPE
inline constexpr std::uint8_t AllowedObjectType = 0x5;   // ACCESS_ALLOWED_OBJECT_ACE_TYPE
inline constexpr std::uint8_t AllowedCallbackType = 0x9; // ACCESS_ALLOWED_CALLBACK_ACE_TYPE
inline constexpr std::uint8_t AllowedCallbackObjectType = 0xB; // ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE
inline constexpr std::uint8_t LastKnownType = 0x15;      // SYSTEM_ACCESS_FILTER_ACE_TYPE
inline constexpr std::uint8_t InheritOnly = 0x08;        // INHERIT_ONLY_ACE
inline constexpr std::uint32_t AddFile = 0x2;            // FILE_ADD_FILE
inline constexpr std::uint32_t AddSubdirectory = 0x4;    // FILE_ADD_SUBDIRECTORY
inline constexpr std::uint32_t DeleteChild = 0x40;       // FILE_DELETE_CHILD
inline constexpr std::uint32_t Delete = 0x10000;         // DELETE
inline constexpr std::uint32_t WriteDac = 0x40000;       // WRITE_DAC
inline constexpr std::uint32_t WriteOwner = 0x80000;     // WRITE_OWNER
inline constexpr std::uint32_t GenericAll = 0x10000000;  // GENERIC_ALL
inline constexpr std::uint32_t GenericWrite = 0x40000000; // GENERIC_WRITE

// Rights over a folder that let their holder put a file in it or change
// what is there.
inline constexpr std::uint32_t WriteIntoRights =
    AddFile | AddSubdirectory | DeleteChild | Delete | WriteDac | WriteOwner | GenericWrite | GenericAll;
// Rights over a folder further up that let their holder replace what lies
// below it: delete or rename entries, or the folder itself, or take the
// right to (creating new names there does not: ours exist already).
inline constexpr std::uint32_t ReplaceBelowRights = DeleteChild | Delete | WriteDac | WriteOwner | GenericAll;
} // namespace access

// Why the entries let someone untrusted do one of `rights` to the folder
// `name` (`own`: the user's own folder, else one above it); nullopt when
// they do not. Deny entries and entries that only grant nothing (audit,
// labels) are passed over; an allow entry of a type this does not read
// (object, callback, compound) or a type it does not know counts against
// the folder, as it may grant anything.
std::optional<std::string> accessEntriesProblem(std::span<const AccessEntryFacts> entries, std::uint32_t rights,
                                                const std::string& name, bool own);

} // namespace padflash::platform
