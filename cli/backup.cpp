#include "backup.h"

#include <algorithm>
#include <vector>

#include "padflash/host_system.h"
#include "padflash/local_time.h"
#include "padflash/path_facts.h"
#include "padflash/state_folder.h"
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

// What backupFileName writes: the prefix, a stamp "YYYYMMDD-HHMMSS-v" and
// the suffix. A file the user put there under another name is theirs.
bool isBackupName(const std::string& name) {
    const std::string prefix = Prefix;
    const std::string_view stamp = "00000000-000000-v";
    if (!name.starts_with(prefix) || !name.ends_with(Suffix) ||
        name.size() < prefix.size() + stamp.size() + std::string_view(Suffix).size())
        return false;
    for (std::size_t i = 0; i < stamp.size(); ++i) {
        const char c = name[prefix.size() + i];
        if (stamp[i] == '0' ? (c < '0' || c > '9') : c != stamp[i]) return false;
    }
    return true;
}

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

std::optional<std::string> prepareBackupFolder(const std::filesystem::path& backups) {
    return platform::preparePrivateFolder(backups);
}

std::string backupFileName(std::tm local, const std::string& version, const std::string& portPath) {
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    return std::string(Prefix) + stamp + "-v" + fileNameSafe(version, "unknown") + "-port" +
           fileNameSafe(portPath, "unknown") + Suffix;
}

std::optional<std::filesystem::path> saveBackup(const std::filesystem::path& folder,
                                                std::span<const std::uint8_t> flash, const std::string& version,
                                                const std::string& portPath, std::string& why, std::size_t keep) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) {
        why = "cannot create the backup folder " + folder.string() + ": " + error.message();
        return std::nullopt;
    }
    // A pad's firmware is the user's business alone.
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all, error);

    const std::string name = backupFileName(platform::localTime(std::time(nullptr)), version, portPath);
    std::filesystem::path path = folder / name;
    // Two pads within one second (--loop) keep both copies.
    for (int n = 2; std::filesystem::exists(path, error); ++n)
        path = folder / (name.substr(0, name.size() - 4) + "-" + std::to_string(n) + Suffix);
    if (!platform::writeWholeFile(path.string(), flash, why)) return std::nullopt;

    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error))
        if (const std::string file = entry.path().filename().string();
            isBackupName(file) && entry.symlink_status(error).type() == std::filesystem::file_type::regular)
            names.push_back(file);
    std::sort(names.begin(), names.end());
    for (std::size_t i = 0; names.size() > keep && i < names.size() - keep; ++i)
        if (folder / names[i] != path) std::filesystem::remove(folder / names[i], error);
    return path;
}

std::string shellQuoted(const std::string& word) { return platform::shellWord(word); }

} // namespace padflash::cli
