/*
 * Judges stat facts about the private folder, trusted files and the temporary image, returning an
 * empty string when they pass or a sentence naming the problem. statFacts copies only the three
 * fields these judgements read.
 */
#include "owner_checks.h"

#include <cstdio>

namespace padflash::platform::linux_detail {
namespace {

// Permission bits as ls -l would give them in octal: "0755".
std::string modeText(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

} // namespace

StatFacts statFacts(const struct stat& st) { return {st.st_mode, st.st_uid, st.st_nlink}; }

std::string privateFolderProblem(const std::string& dir, const StatFacts& facts, uid_t user) {
    const bool directory = S_ISDIR(facts.mode);
    // Mode 0700 passes, while 0750 fails, because the 077 mask catches any group or other bit.
    if (directory && facts.owner == user && (facts.mode & 077) == 0) return {};
    return "the folder " + dir + " is not a private folder of this user (owner " + std::to_string(facts.owner) +
           ", mode " + modeText(facts.mode) + (directory ? "" : ", not a directory") + ")";
}

std::string untrustedFileProblem(const std::string& path, const StatFacts& facts, uid_t user) {
    if (!S_ISREG(facts.mode)) return path + " is not a regular file";
    // A file owned by root passes too, so files installed by root count as trusted.
    if (facts.owner != user && facts.owner != 0)
        return path + " belongs to another user (" + std::to_string(facts.owner) + ")";
    if ((facts.mode & (S_IWGRP | S_IWOTH)) != 0)
        return path + " can be written by other users (mode " + modeText(facts.mode) + ")";
    return {};
}

bool isPrivateImageFile(const StatFacts& facts, uid_t user) {
    // A link count of 2 fails, because a second name could reach the same file.
    return S_ISREG(facts.mode) && facts.owner == user && (facts.mode & (S_IWGRP | S_IWOTH)) == 0 && facts.links == 1;
}

} // namespace padflash::platform::linux_detail
