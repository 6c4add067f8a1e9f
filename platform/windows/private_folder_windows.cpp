/*
 * Decides whether a state folder and its parent are private to this user, and makes them so. Every
 * check starts from the token's user and owner SIDs. The folder and its parent must be plain
 * directories owned by this user, whose DACL gives others no rights to write into them. Each
 * ancestor up to the drive root must be owned by a trusted account and give others no rights to
 * replace what lies below it. preparePrivateFolderWindows creates missing folders, gives new
 * folders and the user's own open ones a protected DACL, then runs the same chain check that
 * privateFolderProblemWindows runs without changing anything.
 */
#include "private_folder_windows.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>

#include <memory>
#include <vector>

#include "padflash/state_folder.h"
#include "padflash/windows_facts.h"
#include "system_error_windows.h"

namespace padflash::platform::windows_detail {
namespace {

// A unique_ptr deleter for the buffers that the security APIs hand back to be released with
// LocalFree, so they are freed on every return path.
struct LocalFree_ {
    void operator()(void* p) const { LocalFree(p); }
};

using access::ReplaceBelowRights;
using access::WriteIntoRights;
// These asserts tie the access:: constants to the Windows values, so the type, flag and mask
// numbers copied into AccessEntryFacts mean the same to accessEntriesProblem.
static_assert(access::AllowedType == ACCESS_ALLOWED_ACE_TYPE && access::DeniedType == ACCESS_DENIED_ACE_TYPE);
static_assert(access::AllowedCompoundType == ACCESS_ALLOWED_COMPOUND_ACE_TYPE &&
              access::AllowedObjectType == ACCESS_ALLOWED_OBJECT_ACE_TYPE &&
              access::AllowedCallbackType == ACCESS_ALLOWED_CALLBACK_ACE_TYPE &&
              access::AllowedCallbackObjectType == ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE);
static_assert(access::InheritOnly == INHERIT_ONLY_ACE);
static_assert(access::AddFile == FILE_ADD_FILE && access::AddSubdirectory == FILE_ADD_SUBDIRECTORY &&
              access::DeleteChild == FILE_DELETE_CHILD && access::Delete == DELETE && access::WriteDac == WRITE_DAC &&
              access::WriteOwner == WRITE_OWNER && access::GenericAll == GENERIC_ALL &&
              access::GenericWrite == GENERIC_WRITE);

// The SIDs of this process's token: its user, and the owner it gives to
// what it creates (the Administrators for an elevated administrator).
struct TokenSids {
    std::vector<BYTE> user;
    // When TokenOwner cannot be read, this holds a copy of user.
    std::vector<BYTE> owner;
};

// Reads TokenUser and TokenOwner. A failed owner query is tolerated; a failed user query returns
// nullopt with `why` set.
std::optional<TokenSids> tokenSids(std::string& why) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        why = "cannot read this process's user: " + windowsErrorText(GetLastError());
        return std::nullopt;
    }
    auto query = [&](TOKEN_INFORMATION_CLASS kind) {
        DWORD size = 0;
        // This call passes no buffer and only reports the size needed.
        GetTokenInformation(token, kind, nullptr, 0, &size);
        std::vector<BYTE> buffer(size);
        // A size of 0, or a failed second call, leaves the buffer empty, and the callers read that
        // as failure.
        if (size == 0 || !GetTokenInformation(token, kind, buffer.data(), size, &size)) buffer.clear();
        return buffer;
    };
    const auto user = query(TokenUser);
    const auto owner = query(TokenOwner);
    CloseHandle(token);
    if (user.empty()) {
        why = "cannot read this process's user";
        return std::nullopt;
    }
    // The SIDs point into the token buffers, which end with this function, so GetLengthSid bytes
    // of each are copied out.
    auto copy = [](PSID sid) {
        const auto* bytes = static_cast<const BYTE*>(sid);
        return std::vector<BYTE>(bytes, bytes + GetLengthSid(sid));
    };
    TokenSids sids;
    sids.user = copy(reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid);
    sids.owner = owner.empty() ? sids.user : copy(reinterpret_cast<const TOKEN_OWNER*>(owner.data())->Owner);
    return sids;
}

bool isWellKnown(PSID sid, WELL_KNOWN_SID_TYPE type) { return IsWellKnownSid(sid, type) != FALSE; }

// Parses the fixed SID string on each call and compares it with `sid`. A parse failure counts as
// no match.
bool isTrustedInstaller(PSID sid) {
    PSID installer = nullptr;
    if (!ConvertStringSidToSidW(L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", &installer))
        return false;
    const bool same = EqualSid(sid, installer) != FALSE;
    LocalFree(installer);
    return same;
}

// EqualSid takes a non-const PSID, hence the const_cast; comparing only reads the bytes.
bool sameSid(PSID sid, const std::vector<BYTE>& other) {
    return EqualSid(sid, const_cast<BYTE*>(other.data())) != FALSE;
}

// This user, or one whom nobody can keep out anyway.
bool isTrusted(PSID sid, const TokenSids& me) {
    return sameSid(sid, me.user) || sameSid(sid, me.owner) || isWellKnown(sid, WinLocalSystemSid) ||
           isWellKnown(sid, WinBuiltinAdministratorsSid) || isTrustedInstaller(sid);
}

// Gives DOMAIN\name when LookupAccountSidW knows the account. Otherwise it gives the SID's string
// form, and failing that a fixed phrase. A name longer than the 256-character buffers makes the
// lookup fail and falls through to the string form.
std::string sidName(PSID sid) {
    wchar_t name[256];
    wchar_t domain[256];
    DWORD nameSize = 256;
    DWORD domainSize = 256;
    SID_NAME_USE use;
    if (LookupAccountSidW(nullptr, sid, name, &nameSize, domain, &domainSize, &use)) {
        std::wstring full = domainSize > 0 && domain[0] ? std::wstring(domain) + L"\\" + name : std::wstring(name);
        return utf8Path(std::filesystem::path(full));
    }
    wchar_t* text = nullptr;
    if (ConvertSidToStringSidW(sid, &text)) {
        const std::string s = utf8Path(std::filesystem::path(text));
        LocalFree(text);
        return s;
    }
    return "an unknown account";
}

// What a folder's security descriptor says against it, for its owner and
// for the rights others have in `rights`.
std::optional<std::string> securityProblem(const std::filesystem::path& folder, const TokenSids& me, bool own,
                                           ACCESS_MASK rights) {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD error = GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT,
                                              OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                                              &dacl, nullptr, &descriptor);
    if (error != ERROR_SUCCESS) return "cannot read the access rights of " + utf8Path(folder) + ": " + windowsErrorText(error);
    const std::unique_ptr<void, LocalFree_> keep(descriptor);
    const std::string name = utf8Path(folder);
    // With own set, only this user or the token's owner may own the folder. Otherwise SYSTEM, the
    // Administrators and the fixed installer SID are also accepted.
    const bool ownerOk = own ? (owner && (sameSid(owner, me.user) || sameSid(owner, me.owner)))
                             : (owner && isTrusted(owner, me));
    if (!ownerOk) return name + " belongs to another user (" + (owner ? sidName(owner) : std::string("none")) + ")";
    // A null DACL grants everyone full access.
    if (!dacl) return "anyone may write in " + name + " (it has no access control list)";
    std::vector<AccessEntryFacts> entries;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* entry = nullptr;
        if (!GetAce(dacl, i, &entry)) return "cannot read the access rights of " + name + ": " + windowsErrorText(GetLastError());
        const auto* header = static_cast<const ACE_HEADER*>(entry);
        AccessEntryFacts facts;
        facts.type = header->AceType;
        facts.flags = header->AceFlags;
        // Entries of any type other than ACCESS_ALLOWED keep this placeholder and a default mask,
        // and are left to the type-based rules.
        facts.account = "an account not read";
        // The plain kinds (allow, deny, audit) keep mask and SID in this
        // layout; the others are judged by their type alone.
        if (header->AceType == ACCESS_ALLOWED_ACE_TYPE) {
            const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
            // The SID of an ACCESS_ALLOWED_ACE begins at SidStart.
            PSID sid = const_cast<DWORD*>(&allowed->SidStart);
            facts.mask = allowed->Mask;
            facts.trusted = isTrusted(sid, me);
            // Accounts are looked up by name only for untrusted grants that touch `rights`, the
            // only ones a message would cite.
            if (!facts.trusted && (facts.mask & rights)) facts.account = sidName(sid);
        }
        entries.push_back(std::move(facts));
    }
    // The per-entry facts, the rights asked about, and `own` go to accessEntriesProblem, which
    // gives the verdict.
    return accessEntriesProblem(entries, rights, name, own);
}

// A plain folder (no link) that this user owns, whatever its DACL says.
bool ownedByUser(const std::filesystem::path& folder, const TokenSids& me) {
    // Decides only whether an existing folder may be re-secured. A link, a file, an unreadable
    // owner or another owner gives false, so the folder is left as it is.
    const DWORD attributes = GetFileAttributesW(folder.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
        !(attributes & FILE_ATTRIBUTE_DIRECTORY))
        return false;
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                              nullptr, &descriptor) != ERROR_SUCCESS)
        return false;
    const std::unique_ptr<void, LocalFree_> keep(descriptor);
    return owner && (sameSid(owner, me.user) || sameSid(owner, me.owner));
}

// A folder of this user's own, not a link (junction or symbolic link).
std::optional<std::string> ownFolderProblem(const std::filesystem::path& folder, const TokenSids& me) {
    const DWORD attributes = GetFileAttributesW(folder.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return "cannot examine " + utf8Path(folder) + ": " + windowsErrorText(GetLastError());
    // GetFileAttributesW reports a link's own attributes, so a junction or symbolic link is caught
    // here rather than followed.
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return utf8Path(folder) + " is a link (a reparse point)";
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return utf8Path(folder) + " is not a folder";
    return securityProblem(folder, me, true, WriteIntoRights);
}

std::optional<std::string> chainProblem(const std::filesystem::path& folder, const TokenSids& me) {
    for (const auto& own : {folder.parent_path(), folder})
        if (auto problem = ownFolderProblem(own, me)) return problem;
    const std::filesystem::path top = folder.parent_path();
    for (std::filesystem::path above = top.parent_path(); !above.empty(); above = above.parent_path()) {
        if (auto problem = securityProblem(above, me, false, ReplaceBelowRights)) return problem;
        // The drive's root ("C:\") is the last: its parent "C:" is no folder.
        if (above == above.root_path() || above == above.parent_path()) break;
    }
    return std::nullopt;
}

// Gives `folder` a protected DACL: full control for this user, SYSTEM and
// the Administrators, inherited by what is made inside; nothing for others.
bool restrictToUser(const std::filesystem::path& folder, const TokenSids& me, std::string& why) {
    // SECURITY_MAX_SID_SIZE fits any SID, so CreateWellKnownSid cannot run short here.
    BYTE systemSid[SECURITY_MAX_SID_SIZE];
    BYTE adminSid[SECURITY_MAX_SID_SIZE];
    DWORD systemSize = sizeof systemSid;
    DWORD adminSize = sizeof adminSid;
    if (!CreateWellKnownSid(WinLocalSystemSid, nullptr, systemSid, &systemSize) ||
        !CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, adminSid, &adminSize)) {
        why = windowsErrorText(GetLastError());
        return false;
    }
    EXPLICIT_ACCESS_W entries[3] = {};
    PSID sids[3] = {const_cast<BYTE*>(me.user.data()), systemSid, adminSid};
    for (int i = 0; i < 3; ++i) {
        entries[i].grfAccessPermissions = GENERIC_ALL;
        // SET_ACCESS replaces whatever that trustee had. SUB_CONTAINERS_AND_OBJECTS_INHERIT passes
        // the grant to files and folders made inside.
        entries[i].grfAccessMode = SET_ACCESS;
        entries[i].grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
        entries[i].Trustee.TrusteeForm = TRUSTEE_IS_SID;
        entries[i].Trustee.TrusteeType = TRUSTEE_IS_UNKNOWN;
        entries[i].Trustee.ptstrName = static_cast<LPWSTR>(sids[i]);
    }
    PACL acl = nullptr;
    if (const DWORD error = SetEntriesInAclW(3, entries, nullptr, &acl); error != ERROR_SUCCESS) {
        why = windowsErrorText(error);
        return false;
    }
    const std::unique_ptr<void, LocalFree_> keep(acl);
    std::wstring path = folder.wstring();
    // PROTECTED_DACL_SECURITY_INFORMATION stops the parent's inheritable entries from applying, so
    // only the three entries remain. The owner is left unchanged.
    const DWORD error = SetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT,
                                              DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                              nullptr, acl, nullptr);
    if (error != ERROR_SUCCESS) {
        why = windowsErrorText(error);
        return false;
    }
    return true;
}

} // namespace

// The first WideCharToMultiByte call only measures. A failed measure yields an empty string.
std::string utf8Path(const std::filesystem::path& path) {
    const std::wstring wide = path.wstring();
    if (wide.empty()) return {};
    const int size =
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    if (size > 0)
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), size, nullptr, nullptr);
    return text;
}

// 32768 wide characters is the largest an environment value can be. A return of n at or above the
// buffer size means the value did not fit, so it is ignored.
std::optional<std::filesystem::path> localAppDataFolder() {
    wchar_t value[32768];
    const DWORD n = GetEnvironmentVariableW(L"LOCALAPPDATA", value, static_cast<DWORD>(std::size(value)));
    if (n > 0 && n < std::size(value)) {
        const std::filesystem::path folder(value);
        // A relative value would depend on where the program was started.
        if (folder.is_absolute()) return folder;
    }
    wchar_t* known = nullptr;
    if (SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &known) == S_OK) {
        const std::filesystem::path folder(known);
        CoTaskMemFree(known);
        return folder;
    }
    // SHGetKnownFolderPath's output must be freed even when the call fails, and CoTaskMemFree
    // accepts null.
    CoTaskMemFree(known);
    return std::nullopt;
}

std::optional<std::string> privateFolderProblemWindows(const std::filesystem::path& folder) {
    std::string why;
    const auto me = tokenSids(why);
    if (!me) return why;
    return chainProblem(folder, *me);
}

std::optional<std::string> preparePrivateFolderWindows(const std::filesystem::path& folder,
                                                       std::vector<std::filesystem::path>* closed) {
    std::string why;
    const auto me = tokenSids(why);
    if (!me) return why;
    std::error_code error;
    // The grandparent chain is made with inherited rights, and its error is not checked here.
    // create_directory below clears `error` on success, so only its own failures are reported.
    std::filesystem::create_directories(folder.parent_path().parent_path(), error);
    for (const auto& own : {folder.parent_path(), folder}) {
        const bool made = std::filesystem::create_directory(own, error);
        if (error) return "cannot create the folder " + utf8Path(own) + ": " + error.message();
        // A new folder, or the user's own that others may write in: closed now.
        const bool open = !made && ownedByUser(own, *me) && ownFolderProblem(own, *me);
        if (made || open) {
            if (!restrictToUser(own, *me, why)) return "cannot make " + utf8Path(own) + " private: " + why;
            // `closed` receives only pre-existing folders that were tightened, not ones made just
            // now.
            if (open && closed) closed->push_back(own);
        }
    }
    // The final check runs on the result, so a restriction that did not take effect, or an unsafe
    // ancestor, is still reported.
    return chainProblem(folder, *me);
}

} // namespace padflash::platform::windows_detail

namespace padflash::platform {

// The state folder is "padflash" under the local application data folder. Without a base folder
// the path is nullopt, and the texts passed alongside it explain why and what to set.
StateFolder userStateFolder() {
    const auto base = windows_detail::localAppDataFolder();
    return StateFolder{base ? std::optional(*base / "padflash") : std::nullopt,
                       "neither LOCALAPPDATA nor the system names a local application data folder",
                       "set LOCALAPPDATA to a folder of your own", "%LOCALAPPDATA%\\padflash"};
}

std::optional<std::string> preparePrivateFolder(const std::filesystem::path& folder,
                                                std::vector<std::filesystem::path>* closed) {
    return windows_detail::preparePrivateFolderWindows(folder, closed);
}

} // namespace padflash::platform
