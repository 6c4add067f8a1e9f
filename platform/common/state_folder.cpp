// The parts of the state folder's rules that need no system call: the XDG
// rule and the judgement of owner and mode facts.
#include "padflash/state_folder.h"

#include <cstdio>

#include "padflash/path_facts.h"

namespace padflash::platform {
namespace {

std::string modeText(std::uint32_t mode) {
    char text[16];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

} // namespace

std::optional<std::filesystem::path> xdgStateFolder(const char* xdgStateHome, const char* home) {
    // A relative XDG_STATE_HOME is invalid by the XDG rules and ignored.
    if (xdgStateHome && xdgStateHome[0] == '/') return std::filesystem::path(xdgStateHome) / "padflash";
    if (home && home[0] == '/') return std::filesystem::path(home) / ".local" / "state" / "padflash";
    return std::nullopt;
}

std::optional<std::string> ownerModeFolderProblem(const std::filesystem::path& folder, std::uint32_t uid,
                                                  const ExaminePathFn& examine) {
    std::string why;
    const std::filesystem::path state = folder.parent_path();
    for (const auto& own : {state, folder}) {
        const auto facts = examine(own.string(), false, why);
        if (!facts) return "cannot examine " + own.string() + ": " + why;
        if (facts->link) return own.string() + " is a symbolic link";
        if (!facts->directory) return own.string() + " is not a folder";
        if (facts->owner != uid)
            return own.string() + " belongs to another user (" + std::to_string(facts->owner) + ")";
        if (facts->mode & 022) return "others may write in " + own.string() + " (mode " + modeText(facts->mode) + ")";
    }
    for (std::filesystem::path above = state.parent_path();; above = above.parent_path()) {
        const auto facts = examine(above.string(), true, why);
        if (!facts) return "cannot examine " + above.string() + ": " + why;
        if (facts->owner != uid && facts->owner != 0)
            return above.string() + " belongs to another user (" + std::to_string(facts->owner) + ")";
        const bool sticky = facts->mode & 01000;
        if ((facts->mode & 002) && !sticky)
            return "anyone may write in " + above.string() + " (mode " + modeText(facts->mode) + ")";
        // A group member could rename the state folder away and plant a look-alike.
        if ((facts->mode & 020) && facts->groupShared && !sticky)
            return "other members of its group may write in " + above.string() + " (mode " +
                   modeText(facts->mode) + ")";
        if (above == above.parent_path()) break;
    }
    return std::nullopt;
}

} // namespace padflash::platform
