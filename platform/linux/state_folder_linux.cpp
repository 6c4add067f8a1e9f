/*
 * Finds the per-user state folder from XDG_STATE_HOME or HOME and prepares it as a private folder.
 * preparePrivateFolder first creates the chain above the parent. It then creates the parent and
 * the folder itself with owner-only permissions. Either of the two is closed to 0700 if it belongs
 * to the user but is open to group or others. The shared owner-and-mode check gives the final
 * verdict.
 */
#include "padflash/state_folder.h"

#include <cstdlib>
#include <system_error>

#include "padflash/path_facts.h"

namespace padflash::platform {

StateFolder userStateFolder() {
    return StateFolder{xdgStateFolder(std::getenv("XDG_STATE_HOME"), std::getenv("HOME")),
                       "neither XDG_STATE_HOME nor HOME is an absolute path",
                       "set XDG_STATE_HOME to a folder of your own",
                       "$XDG_STATE_HOME/padflash (by default ~/.local/state/padflash)"};
}

std::optional<std::string> preparePrivateFolder(const std::filesystem::path& folder,
                                                std::vector<std::filesystem::path>* closed) {
    std::error_code error;
    // The result here is not checked, because each of the last two levels reports its own failure
    // in the loop.
    std::filesystem::create_directories(folder.parent_path().parent_path(), error);
    for (const auto& own : {folder.parent_path(), folder}) {
        if (std::filesystem::create_directory(own, error))
            std::filesystem::permissions(own, std::filesystem::perms::owner_all, error);
        if (error) return "cannot create the folder " + own.string() + ": " + error.message();
        // The user's own folder, open to others (an old umask): closed now.
        std::string why;
        const auto facts = examinePath(own.string(), false, why);
        // Only a real directory owned by the effective user, with any group or other bit set, is
        // tightened. A folder of another owner, or a link, is left unchanged here.
        if (facts && facts->directory && !facts->link && facts->owner == currentUserId() && (facts->mode & 077)) {
            if (!restrictToOwner(own.string(), why)) return "cannot make " + own.string() + " private: " + why;
            // Only write access let others in; a folder they could merely read is closed quietly.
            if (closed && (facts->mode & 022)) closed->push_back(own);
        }
    }
    // The verdict comes from the shared check, which is given examinePath as its way of looking at
    // a path. Its text, if any, is returned as the reason.
    return ownerModeFolderProblem(folder, currentUserId(), examinePath);
}

} // namespace padflash::platform
