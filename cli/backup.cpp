#include "backup.h"

#include <algorithm>
#include <cstdio>
#include <vector>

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

bool isBackupName(const std::string& name) {
    return name.size() > std::string(Prefix).size() + 4 && name.starts_with(Prefix) && name.ends_with(Suffix);
}

} // namespace

std::optional<std::filesystem::path> stateFolder(const char* xdgStateHome, const char* home) {
    // A relative XDG_STATE_HOME is invalid by the XDG rules and ignored.
    if (xdgStateHome && xdgStateHome[0] == '/') return std::filesystem::path(xdgStateHome) / "padflash";
    if (home && home[0] == '/') return std::filesystem::path(home) / ".local" / "state" / "padflash";
    return std::nullopt;
}

std::optional<std::filesystem::path> backupFolder(const char* xdgStateHome, const char* home) {
    const auto folder = stateFolder(xdgStateHome, home);
    if (!folder) return std::nullopt;
    return *folder / "backups";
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

    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    const std::string name = backupFileName(local, version, portPath);
    std::filesystem::path path = folder / name;
    // Two pads within one second (--loop) keep both copies.
    for (int n = 2; std::filesystem::exists(path, error); ++n)
        path = folder / (name.substr(0, name.size() - 4) + "-" + std::to_string(n) + Suffix);
    if (!platform::writeWholeFile(path.string(), flash, why)) return std::nullopt;

    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error))
        if (const std::string file = entry.path().filename().string();
            isBackupName(file) && entry.is_regular_file(error))
            names.push_back(file);
    std::sort(names.begin(), names.end());
    for (std::size_t i = 0; names.size() > keep && i < names.size() - keep; ++i)
        if (folder / names[i] != path) std::filesystem::remove(folder / names[i], error);
    return path;
}

std::string shellQuoted(const std::string& word) {
    const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
               std::string_view("/._-+=:,@%").find(c) != std::string_view::npos;
    });
    if (plain) return word;
    std::string quoted = "'";
    for (const char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

} // namespace padflash::cli
