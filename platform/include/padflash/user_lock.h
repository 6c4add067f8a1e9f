#pragma once
// A lock that one process of the user holds at a time, across programs
// (the window and the command line). The system drops it when the holder
// ends, however it ends, so a crash never leaves it stuck.

#include <memory>
#include <string>

namespace padflash::platform {

class UserLock {
public:
    virtual ~UserLock() = default; // releases the lock
};

struct UserLockRefusal {
    bool heldElsewhere = false; // another process holds it (else: it could not be had at all)
    std::string why;            // the holder's note, or the system's reason
};

// Exclusive: one holder and no other. Shared: any number of shared holders
// at once, but never beside an exclusive one (a reader/writer lock).
enum class UserLockMode { Exclusive, Shared };

// Takes the user's lock `name` without waiting. An exclusive holder leaves
// `note` (who holds it), followed by ", process PID", for a refused process to
// read; shared holders, being many, leave none. Linux: flock (LOCK_EX or
// LOCK_SH) on $XDG_RUNTIME_DIR/NAME, else NAME in the user's private folder
// $TMPDIR/padflash-UID (TMPDIR unset: /tmp; made 0700, refused when not
// private to the user); created 0600, never through a symbolic link, only a
// file of this user. Windows: LockFileEx (exclusive or shared) on a byte far
// beyond the note of %LOCALAPPDATA%\padflash\locks\NAME, a folder private to
// the user by owner and DACL; only a regular file of this user. Null, with
// `refusal` filled, when it cannot be taken.
std::unique_ptr<UserLock> tryUserLock(const std::string& name, const std::string& note, UserLockRefusal& refusal,
                                      UserLockMode mode = UserLockMode::Exclusive);

} // namespace padflash::platform
