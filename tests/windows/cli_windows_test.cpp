// padflash-cli.exe seen from a Windows program, where no pad is attached
// (under Wine in CI): the answers that need no pad (--version, --help, info,
// list, flash without a pad, a usage error), each as text and as a JSON
// stream whose every line must parse; a wait for a pad that blocks on the
// device notices until its time is up; the user's locks across processes:
// while this program holds the run lock or a port's lock, a second command is
// refused with the holder's note; and the private folder rules by owner and
// DACL on real folders. The commands get a private %LOCALAPPDATA%. One line
// per check, a closing "N passed, M failed" line, and a non-zero exit code
// when anything differs.
//
// Usage: cli_windows_test PADFLASH-CLI.EXE DEMO-FIRMWARE.EXE

#include <windows.h>
#include <aclapi.h>
#include <shellapi.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "checks.h"
#include "padflash/host_system.h"
#include "padflash/state_folder.h"
#include "padflash_version.h"
#include "run_lock.h"

namespace {

using windows_test::Checks;

// A strict reader of one JSON value, enough to say whether a line is one
// object and to take its top-level strings, numbers and booleans as text.
class JsonLine {
public:
    explicit JsonLine(std::string text) : s_(std::move(text)) {}

    // The object's top-level members (strings unquoted, others as written);
    // nullopt when the line is not exactly one JSON object.
    std::optional<std::vector<std::pair<std::string, std::string>>> object() {
        std::vector<std::pair<std::string, std::string>> members;
        skip();
        if (!take('{')) return std::nullopt;
        skip();
        if (!take('}')) {
            for (;;) {
                skip();
                std::string key;
                if (!string(&key)) return std::nullopt;
                skip();
                if (!take(':')) return std::nullopt;
                skip();
                std::string value;
                if (!this->value(&value)) return std::nullopt;
                members.emplace_back(key, value);
                skip();
                if (take('}')) break;
                if (!take(',')) return std::nullopt;
            }
        }
        skip();
        if (i_ != s_.size()) return std::nullopt;
        return members;
    }

private:
    bool take(char c) {
        if (i_ < s_.size() && s_[i_] == c) return ++i_, true;
        return false;
    }
    void skip() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
    }
    bool literal(const char* word, std::string* out) {
        const std::string w = word;
        if (s_.compare(i_, w.size(), w) != 0) return false;
        i_ += w.size();
        if (out) *out = w;
        return true;
    }
    bool string(std::string* out) {
        if (!take('"')) return false;
        std::string text;
        while (i_ < s_.size()) {
            const unsigned char c = static_cast<unsigned char>(s_[i_++]);
            if (c == '"') {
                if (out) *out = text;
                return true;
            }
            if (c < 0x20) return false;
            if (c != '\\') {
                text += static_cast<char>(c);
                continue;
            }
            if (i_ >= s_.size()) return false;
            const char e = s_[i_++];
            if (e == 'u') {
                for (int k = 0; k < 4; ++k, ++i_)
                    if (i_ >= s_.size() || !std::isxdigit(static_cast<unsigned char>(s_[i_]))) return false;
                text += '?';
            } else if (std::string("\"\\/bfnrt").find(e) != std::string::npos) {
                text += e;
            } else {
                return false;
            }
        }
        return false;
    }
    bool number(std::string* out) {
        const std::size_t start = i_;
        take('-');
        if (take('0')) {
        } else if (i_ < s_.size() && s_[i_] >= '1' && s_[i_] <= '9') {
            while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
        } else {
            return false;
        }
        if (take('.')) {
            if (i_ >= s_.size() || !std::isdigit(static_cast<unsigned char>(s_[i_]))) return false;
            while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
        }
        if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
            ++i_;
            if (!take('+')) take('-');
            if (i_ >= s_.size() || !std::isdigit(static_cast<unsigned char>(s_[i_]))) return false;
            while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
        }
        if (out) *out = s_.substr(start, i_ - start);
        return true;
    }
    bool value(std::string* out) {
        if (i_ >= s_.size()) return false;
        const char c = s_[i_];
        if (c == '"') return string(out);
        if (c == '{' || c == '[') {
            const char close = c == '{' ? '}' : ']';
            ++i_;
            skip();
            if (take(close)) return true;
            for (;;) {
                skip();
                if (c == '{') {
                    if (!string(nullptr)) return false;
                    skip();
                    if (!take(':')) return false;
                    skip();
                }
                if (!value(nullptr)) return false;
                skip();
                if (take(close)) return true;
                if (!take(',')) return false;
            }
        }
        if (c == 't') return literal("true", out);
        if (c == 'f') return literal("false", out);
        if (c == 'n') return literal("null", out);
        return number(out);
    }

    std::string s_;
    std::size_t i_ = 0;
};

using Members = std::vector<std::pair<std::string, std::string>>;

std::optional<std::string> member(const Members& members, const std::string& key) {
    for (const auto& [k, v] : members)
        if (k == key) return v;
    return std::nullopt;
}

struct Run {
    DWORD exitCode = 0xFFFFFFFF;
    std::string out;
    std::string err;
};

std::string readFile(const std::wstring& path) {
    std::ifstream in(std::filesystem::path(path), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::wstring widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// Runs `commandLine` with standard output and error in files of `scratch`,
// and waits for it (at most a minute: nothing here waits for a pad).
//
// Each run writes files of its own: under Wine, the first program of a
// session that makes a window (the device notices' one) starts the desktop
// process, which takes that program's standard error along and holds it
// open for the rest of the session, so the same name could not be made anew
// for the next run. A file that cannot be made is a failed run, not a run
// whose stream went nowhere.
Run run(const std::wstring& commandLine, const std::wstring& scratch) {
    static int runs = 0;
    ++runs;
    Run result;
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    const std::wstring outPath = scratch + L"\\out-" + std::to_wstring(runs) + L".txt";
    const std::wstring errPath = scratch + L"\\err-" + std::to_wstring(runs) + L".txt";
    std::string failed;
    const auto open = [&](const std::wstring& path, DWORD access, DWORD share, DWORD disposition) {
        const HANDLE handle = CreateFileW(path.c_str(), access, share, &inherit, disposition, 0, nullptr);
        if (handle == INVALID_HANDLE_VALUE && failed.empty())
            failed = "cannot open " + std::string(path.begin(), path.end()) + " for the run (error " +
                     std::to_string(GetLastError()) + ")";
        return handle;
    };
    HANDLE out = open(outPath, GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS);
    HANDLE err = open(errPath, GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS);
    HANDLE in = open(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
    if (!failed.empty()) {
        result.err = failed;
        for (HANDLE handle : {out, err, in})
            if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
        return result;
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in;
    startup.hStdOutput = out;
    startup.hStdError = err;
    PROCESS_INFORMATION process{};
    std::wstring line = commandLine;
    if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) {
        if (WaitForSingleObject(process.hProcess, 60000) != WAIT_OBJECT_0) TerminateProcess(process.hProcess, 99);
        GetExitCodeProcess(process.hProcess, &result.exitCode);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    } else {
        std::printf("cannot start %ls (error %lu)\n", commandLine.c_str(), GetLastError());
    }
    CloseHandle(in);
    CloseHandle(out);
    CloseHandle(err);
    result.out = readFile(outPath);
    result.err = readFile(errPath);
    return result;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// What a run gave, as a failed check prints it: the exit code and both
// streams exactly as they were read back.
std::string told(const Run& r) {
    return "exit code " + std::to_string(r.exitCode) + ", standard output [" + r.out + "], standard error [" + r.err +
           "]";
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> all;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        all.push_back(line);
    }
    return all;
}

// Every line of a --json run's standard output one JSON object with an
// "event"; the first a "start" of `command` with "schema": 1, the last the
// only "result", whose ok and exit_code agree with the exit code. The
// result's members, or nullopt after saying what is wrong.
std::optional<Members> checkStream(Checks& checks, const std::string& what, const Run& r, const std::string& command) {
    const auto all = lines(r.out);
    std::vector<Members> objects;
    for (const auto& line : all) {
        auto parsed = JsonLine(line).object();
        if (!parsed || !member(*parsed, "event")) {
            checks.check(false, what + ": every line is a JSON object with an event", "line: " + line);
            return std::nullopt;
        }
        objects.push_back(*parsed);
    }
    const bool shaped = objects.size() >= 2 && member(objects.front(), "event") == "start" &&
                        member(objects.front(), "schema") == "1" && member(objects.front(), "command") == command &&
                        member(objects.back(), "event") == "result";
    int results = 0;
    for (const auto& object : objects) results += member(object, "event") == "result";
    checks.check(shaped && results == 1, what + ": " + std::to_string(objects.size()) +
                                             " JSON lines, a start first and one result last",
                 told(r));
    if (!shaped) return std::nullopt;
    const Members& result = objects.back();
    checks.check(member(result, "exit_code") == std::to_string(r.exitCode) &&
                     member(result, "ok") == (r.exitCode == 0 ? "true" : "false"),
                 what + ": the result tells exit code " + std::to_string(r.exitCode), told(r));
    return result;
}


// Grants everyone `rights` on `folder`, beside what its DACL allows already.
bool grantEveryone(const std::wstring& folder, DWORD rights) {
    PACL old = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &old,
                              nullptr, &descriptor) != ERROR_SUCCESS)
        return false;
    BYTE everyone[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof everyone;
    CreateWellKnownSid(WinWorldSid, nullptr, everyone, &size);
    EXPLICIT_ACCESS_W entry{};
    entry.grfAccessPermissions = rights;
    entry.grfAccessMode = GRANT_ACCESS;
    entry.grfInheritance = NO_INHERITANCE;
    entry.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    entry.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
    entry.Trustee.ptstrName = reinterpret_cast<LPWSTR>(everyone);
    PACL acl = nullptr;
    bool ok = SetEntriesInAclW(1, &entry, old, &acl) == ERROR_SUCCESS;
    std::wstring path = folder;
    ok = ok && SetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, acl,
                                     nullptr) == ERROR_SUCCESS;
    LocalFree(acl);
    LocalFree(descriptor);
    return ok;
}

// Whether the DACL of `folder` lets everyone write into it.
bool everyoneMayWrite(const std::wstring& folder) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                              nullptr, &descriptor) != ERROR_SUCCESS)
        return true;
    bool may = dacl == nullptr;
    for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
        void* entry = nullptr;
        if (!GetAce(dacl, i, &entry)) continue;
        const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
        if (allowed->Header.AceType == ACCESS_ALLOWED_ACE_TYPE && !(allowed->Header.AceFlags & INHERIT_ONLY_ACE) &&
            IsWellKnownSid(const_cast<DWORD*>(&allowed->SidStart), WinWorldSid) &&
            (allowed->Mask & (FILE_ADD_FILE | GENERIC_WRITE | GENERIC_ALL)))
            may = true;
    }
    LocalFree(descriptor);
    return may;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::printf("usage: cli_windows_test PADFLASH-CLI.EXE DEMO-FIRMWARE.EXE\n");
        return 2;
    }
    const std::wstring cli = L"\"" + widen(argv[1]) + L"\"";
    const std::wstring demo = L"\"" + widen(argv[2]) + L"\"";

    // A private folder for the files and for the commands' state and locks.
    wchar_t temp[MAX_PATH + 1] = {};
    GetTempPathW(MAX_PATH, temp);
    const std::wstring scratch = std::wstring(temp) + L"padflash-cli-test-" + std::to_wstring(GetCurrentProcessId());
    CreateDirectoryW(scratch.c_str(), nullptr);
    const std::wstring localAppData = scratch + L"\\LocalAppData";
    CreateDirectoryW(localAppData.c_str(), nullptr);
    SetEnvironmentVariableW(L"LOCALAPPDATA", localAppData.c_str());
    Checks checks;

    const auto state = padflash::platform::userStateFolder();
    checks.check(state.path && state.path->wstring() == localAppData + L"\\padflash",
                 "the state folder is %LOCALAPPDATA%\\padflash");

    const std::wstring firmware = scratch + L"\\demo-1.07.bin";
    const Run made = run(demo + L" \"" + firmware + L"\" --firmware-version 1.07", scratch);
    checks.check(made.exitCode == 0, "padflash-demo-firmware.exe writes a firmware file", told(made));
    const std::wstring file = L" \"" + firmware + L"\"";

    Run r = run(cli + L" --version", scratch);
    checks.check(r.exitCode == 0 && lines(r.out) == std::vector<std::string>{std::string("padflash-cli ") + PADFLASH_VERSION},
                 "--version: exit 0, \"padflash-cli " PADFLASH_VERSION "\"", told(r));

    r = run(cli + L" --help", scratch);
    checks.check(r.exitCode == 0 && r.out.starts_with("usage: padflash-cli COMMAND") && contains(r.out, "flash") &&
                     r.err.empty(),
                 "--help: exit 0, the usage on standard output", told(r));

    r = run(cli + L" info" + file, scratch);
    checks.check(r.exitCode == 0 && contains(r.out, "1.07"), "info FILE: exit 0, the file's version 1.07", told(r));
    r = run(cli + L" info --json" + file, scratch);
    if (checkStream(checks, "info --json FILE", r, "info")) {
        bool infoSeen = false;
        for (const auto& line : lines(r.out))
            if (const auto object = JsonLine(line).object(); object && member(*object, "event") == "info")
                infoSeen = member(*object, "version") == "1.07" && member(*object, "size") == "65536" &&
                           member(*object, "looks_like_firmware") == "true";
        checks.check(infoSeen, "info --json FILE: an info object with version 1.07, 65536 bytes, like firmware", told(r));
    }

    r = run(cli + L" list", scratch);
    checks.check(r.exitCode == 0, "list without a pad: exit 0", told(r));
    r = run(cli + L" list --json", scratch);
    if (const auto result = checkStream(checks, "list --json", r, "list"))
        checks.check(member(*result, "pads") == "0", "list --json: the result counts 0 pads", told(r));

    r = run(cli + L" flash" + file, scratch);
    checks.check(r.exitCode == 1 && contains(r.err, "no pad found"), "flash FILE without a pad: exit 1, \"no pad found\"",
                 told(r));
    r = run(cli + L" flash --json" + file, scratch);
    if (const auto result = checkStream(checks, "flash --json FILE", r, "flash"))
        checks.check(contains(member(*result, "text").value_or(""), "no pad found"),
                     "flash --json FILE: the result's text says \"no pad found\"", told(r));

    r = run(cli + L" flash --no-such-option" + file, scratch);
    checks.check(r.exitCode == 2 && r.err.starts_with("padflash-cli: ") && contains(r.err, "--no-such-option") &&
                     contains(r.err, "(see padflash-cli flash --help)"),
                 "a usage error: exit 2, one line naming the option", told(r));
    r = run(cli + L" flash --json --no-such-option" + file, scratch);
    checkStream(checks, "a usage error with --json", r, "flash");

    // The locks across processes: this program holds what a second command
    // needs, and the command is refused with this program's note.
    const std::string pid = std::to_string(GetCurrentProcessId());
    {
        std::string why;
        auto lock = padflash::core::RunLock::tryAcquire("cli_windows_test", why);
        checks.check(lock.has_value(), "the test takes the run lock", why);
        r = run(cli + L" flash" + file, scratch);
        const std::string note = "another flash is in progress: cli_windows_test, process " + pid;
        checks.check(r.exitCode == 1 && contains(r.err, note), "flash while the run lock is held: exit 1, \"" + note + "\"",
                     told(r));
        r = run(cli + L" flash --json" + file, scratch);
        if (const auto result = checkStream(checks, "flash --json while the run lock is held", r, "flash"))
            checks.check(contains(member(*result, "text").value_or(""), note),
                         "flash --json while the run lock is held: the result tells the holder", told(r));
        r = run(cli + L" flash --port 1-1" + file, scratch);
        checks.check(r.exitCode == 1 && contains(r.err, note),
                     "flash --port 1-1 while the run lock is held exclusively: refused", told(r));
        r = run(cli + L" list", scratch);
        checks.check(r.exitCode == 0, "list takes no lock: exit 0 beside the holder", told(r));
    }
    {
        std::string why;
        auto shared = padflash::core::RunLock::tryAcquireShared("cli_windows_test", why);
        auto port = padflash::core::PortLock::tryAcquire("1-1", "cli_windows_test", why);
        checks.check(shared && port, "the test takes the run lock shared and the lock of port 1-1", why);
        r = run(cli + L" flash --port 1-1" + file, scratch);
        const std::string note = "the pad at port 1-1 is in use: cli_windows_test, process " + pid;
        checks.check(r.exitCode == 1 && contains(r.err, note), "flash --port 1-1 beside them: exit 1, \"" + note + "\"",
                     told(r));
        r = run(cli + L" flash --port 1-2" + file, scratch);
        checks.check(r.exitCode == 1 && contains(r.err, "no pad found") && !contains(r.err, "in use"),
                     "flash --port 1-2 beside them: not refused by a lock, only no pad", told(r));
        r = run(cli + L" flash" + file, scratch);
        checks.check(r.exitCode == 1 && contains(r.err, "another flash is in progress"),
                     "flash of any pad beside a shared holder: refused", told(r));
    }
    r = run(cli + L" flash" + file, scratch);
    checks.check(r.exitCode == 1 && contains(r.err, "no pad found") && !contains(r.err, "in progress"),
                 "the locks released: flash runs again (no pad found)", told(r));

    // A wait for a pad blocks on the device notices (a command that could
    // not have them would refuse at once) until its time is up.
    const ULONGLONG before = GetTickCount64();
    r = run(cli + L" flash --wait 1" + file, scratch);
    const ULONGLONG waited = GetTickCount64() - before;
    checks.check(r.exitCode == 1 && contains(r.err, "no pad found") && waited >= 950,
                 "flash --wait 1 without a pad: waits its second (" + std::to_string(waited) +
                     " ms), then exit 1, \"no pad found\"",
                 told(r));

    // The private folder rules on real folders: a new folder is made the
    // user's alone; the user's own folder open to everyone is closed; a
    // folder above in which everyone may replace what is inside is refused;
    // a link on the way is refused.
    namespace fs = std::filesystem;
    const fs::path folders = fs::path(scratch) / "folders";
    {
        const fs::path backups = folders / "new" / "padflash" / "backups";
        const auto problem = padflash::platform::preparePrivateFolder(backups);
        checks.check(!problem && fs::is_directory(backups) && !everyoneMayWrite(backups.wstring()) &&
                         !everyoneMayWrite(backups.parent_path().wstring()),
                     "a new backup folder and its state folder are made, closed to others", problem.value_or(""));
    }
    {
        const fs::path openState = folders / "open" / "padflash";
        fs::create_directories(openState / "backups");
        const bool opened = grantEveryone(openState.wstring(), GENERIC_ALL) && everyoneMayWrite(openState.wstring());
        const auto problem = padflash::platform::preparePrivateFolder(openState / "backups");
        checks.check(opened && !problem && !everyoneMayWrite(openState.wstring()),
                     "the user's own state folder that everyone may write in is closed", problem.value_or(""));
    }
    {
        const fs::path above = folders / "shared";
        fs::create_directories(above / "padflash" / "backups");
        const bool opened = grantEveryone(above.wstring(), GENERIC_ALL);
        const auto problem = padflash::platform::preparePrivateFolder(above / "padflash" / "backups");
        checks.check(opened && problem && contains(*problem, "others may replace what is in") &&
                         contains(*problem, "shared"),
                     "a folder above in which everyone may replace what is inside is refused",
                     problem.value_or("(accepted)"));
    }
    {
        const fs::path target = folders / "target";
        fs::create_directories(target / "backups");
        const fs::path linked = folders / "linked";
        fs::create_directories(linked);
        // Wine 8 answers CreateSymbolicLinkW with success and makes nothing.
        CreateSymbolicLinkW((linked / "padflash").c_str(), target.c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY);
        const DWORD attributes = GetFileAttributesW((linked / "padflash").c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
            const auto problem = padflash::platform::preparePrivateFolder(linked / "padflash" / "backups");
            checks.check(problem && contains(*problem, "is a link"), "a state folder that is a link is refused",
                         problem.value_or("(accepted)"));
        } else {
            std::printf("skip a state folder that is a link: this system made no symbolic link\n");
        }
    }

    // The commands printed (a backup to write back, a verify) name files and
    // the program as Windows programs split their command line.
    for (const std::string word : {"C:\\pads\\fw.bin", "C:\\Program Files\\padflash\\padflash-cli.exe",
                                   "it's \"quoted\"", "ends in a backslash\\", "two\\\\\"q", "", "%PATH%"}) {
        const std::wstring line = L"padflash-cli.exe " + widen(padflash::platform::shellWord(word));
        int count = 0;
        LPWSTR* split = CommandLineToArgvW(line.c_str(), &count);
        const bool same = split && count == 2 && std::wstring(split[1]) == widen(word);
        LocalFree(split);
        checks.check(same, "[" + word + "] printed as " + padflash::platform::shellWord(word) + " comes back as one word");
    }

    std::error_code error;
    fs::remove_all(scratch, error);
    return checks.finish();
}
