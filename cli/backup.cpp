#include "backup.h"

#include <algorithm>
#include <tuple>
#include <chrono>
#include <fstream>
#include <vector>

#include "padflash/host_system.h"
#include "padflash/local_time.h"
#include "padflash/path_facts.h"
#include "padflash/state_folder.h"
#include "padflash/temp_image.h"
#include "padflash/whole_file.h"

namespace padflash::cli {
namespace {

constexpr const char* Prefix = "padflash-";
constexpr const char* Suffix = ".bin";

std::string fileNameSafe(const std::string& text, const char* empty) {
    std::string safe;
    for (const char c : text) {
        const bool plain =
            (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' || c == '-';
        safe += plain ? c : '_';
    }
    return safe.empty() ? empty : safe;
}

// What backupFileName writes: the prefix, a stamp "YYYYMMDD-HHMMSSZ-v" (in
// UTC; without the "Z" in local time, as earlier versions named them) and the
// suffix. A file the user put there under another name is theirs.
bool isBackupName(const std::string& name) {
    const std::string prefix = Prefix;
    for (const std::string_view stamp : {"00000000-000000Z-v", "00000000-000000-v"}) {
        if (!name.starts_with(prefix) || !name.ends_with(Suffix) ||
            name.size() < prefix.size() + stamp.size() + std::string_view(Suffix).size())
            continue;
        bool matches = true;
        for (std::size_t i = 0; i < stamp.size() && matches; ++i) {
            const char c = name[prefix.size() + i];
            matches = stamp[i] == '0' ? (c >= '0' && c <= '9') : c == stamp[i];
        }
        if (matches) return true;
    }
    return false;
}

// The backups that failures printed lately, one path a line, in the state
// folder beside the backups.
std::filesystem::path printedListOf(const std::filesystem::path& folder) {
    return folder.parent_path() / "printed-backups";
}

std::vector<std::filesystem::path> readPrinted(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> paths;
    std::ifstream in(printedListOf(folder));
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) paths.emplace_back(line);
    return paths;
}

// How long a failure's backup, and every one younger than it, is kept
// whatever their number: time enough to write it back.
constexpr auto PrintedKept = std::chrono::hours(24 * 30);

} // namespace

namespace {

std::optional<std::filesystem::path> backupsIn(const std::optional<std::filesystem::path>& state) {
    if (!state) return std::nullopt;
    return *state / "backups";
}

} // namespace

std::optional<std::filesystem::path> backupFolder(const char* xdgStateHome, const char* home) {
    return backupsIn(platform::xdgStateFolder(xdgStateHome, home));
}

std::optional<std::filesystem::path> stateFolder() { return platform::userStateFolder().path; }

std::optional<std::filesystem::path> backupFolder() { return backupsIn(stateFolder()); }

std::optional<std::string> backupFolderProblem(const std::filesystem::path& backups, std::uint32_t uid,
                                               const ExaminePath& examine) {
    return platform::ownerModeFolderProblem(backups, uid, examine);
}

std::optional<std::string> prepareBackupFolder(const std::filesystem::path& backups,
                                               std::vector<std::filesystem::path>* closed) {
    return platform::preparePrivateFolder(backups, closed);
}

std::string backupFileName(std::tm utc, const std::string& version, const std::string& portPath) {
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%SZ", &utc);
    return std::string(Prefix) + stamp + "-v" + fileNameSafe(version, "unknown") + "-port" +
           fileNameSafe(portPath, "unknown") + Suffix;
}

Failable<std::filesystem::path> saveBackup(const std::filesystem::path& folder, std::span<const std::uint8_t> flash,
                                           const std::string& version, const std::string& portPath, std::size_t keep) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error)
        return Fault{.reason = "cannot create the backup folder " + folder.string() + ": " + error.message(),
                     .system = platform::errnoError(error.value())};
    // A pad's firmware is the user's business alone.
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all, error);

    const std::string name = backupFileName(platform::utcTime(std::time(nullptr)), version, portPath);
    std::filesystem::path path = folder / name;
    // Two pads within one second (--loop) keep both copies.
    for (int n = 2; std::filesystem::exists(path, error); ++n)
        path = folder / (name.substr(0, name.size() - 4) + "-" + std::to_string(n) + Suffix);
    if (std::string why; !platform::writeWholeFile(path.string(), flash, why)) return Fault{.reason = why, .system = {}};
    pruneBackups(folder, path, keep);
    return path;
}

void pruneBackups(const std::filesystem::path& folder, const std::filesystem::path& made, std::size_t keep) {
    using Clock = std::filesystem::file_time_type::clock;
    std::error_code error;
    struct Backup {
        std::filesystem::file_time_type written;
        std::string name;
    };
    std::vector<Backup> backups;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        const std::string file = entry.path().filename().string();
        // Only what this program can tell it wrote: its name, and a file of
        // this user that nobody else may write (the folder may have been open).
        if (!isBackupName(file) || entry.symlink_status(error).type() != std::filesystem::file_type::regular ||
            !platform::untrustedFileReason(entry.path().string()).empty())
            continue;
        const auto written = std::filesystem::last_write_time(entry.path(), error);
        if (!error) backups.push_back({written, file});
    }
    // Newest by when they were written: a name says only what some clock said.
    std::sort(backups.begin(), backups.end(),
              [](const Backup& a, const Backup& b) { return std::tie(a.written, a.name) < std::tie(b.written, b.name); });
    // A backup a failure printed lately, and every younger one, waits to be written back.
    std::optional<std::filesystem::file_time_type> protectedFrom;
    for (const auto& printed : readPrinted(folder)) {
        const auto written = std::filesystem::last_write_time(printed, error);
        if (error || printed.parent_path() != folder || written < Clock::now() - PrintedKept) continue;
        if (!protectedFrom || written < *protectedFrom) protectedFrom = written;
    }
    std::size_t left = backups.size();
    for (const auto& backup : backups) {
        if (left <= keep) break;
        if (folder / backup.name == made || (protectedFrom && backup.written >= *protectedFrom)) continue;
        if (std::filesystem::remove(folder / backup.name, error)) --left;
    }
}

void rememberPrintedBackup(const std::filesystem::path& backup) {
    const std::filesystem::path folder = backup.parent_path();
    std::error_code error;
    std::string text;
    // Those gone, or long enough ago, are forgotten.
    for (const auto& printed : readPrinted(folder)) {
        const auto written = std::filesystem::last_write_time(printed, error);
        if (!error && printed != backup &&
            written >= std::filesystem::file_time_type::clock::now() - PrintedKept)
            text += printed.string() + "\n";
    }
    text += backup.string() + "\n";
    std::string why;
    // Pruning only keeps more for it; a failure to note it changes nothing else.
    platform::writeWholeFile(printedListOf(folder).string(),
                             std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), why,
                             platform::FileAccess::Private);
}

std::string shellQuoted(const std::string& word) { return platform::shellWord(word); }

} // namespace padflash::cli
