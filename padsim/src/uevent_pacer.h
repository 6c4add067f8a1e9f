#pragma once
// Lets the emulated kernel's uevents out no faster than the programs inside
// padsim read them. umockdev stands in for netlink with one AF_UNIX datagram
// socket per listening program ("eventN" in the testbed's root), and such a
// socket holds only net.unix.max_dgram_qlen datagrams (10 by default) where a
// netlink socket holds hundreds of uevents. umockdev's sender does not block
// and aborts on a full socket, so a burst (eight pads changing mode at once
// send 64 uevents) killed padsim while the program had not yet read them.
// Every change of the tree that sends a uevent therefore runs only when each
// listener has room for one more; otherwise it waits, in order, on the main
// loop until the full listener has read one. Nothing is dropped and nothing
// blocks: the devices keep answering while a change waits.

#include <deque>
#include <functional>
#include <string>

#include <glib.h>

namespace padsim {

class UeventPacer {
public:
    // `socketDir`: where the listeners' sockets are (umockdev's testbed root).
    explicit UeventPacer(std::string socketDir);
    ~UeventPacer();
    UeventPacer(const UeventPacer&) = delete;
    UeventPacer& operator=(const UeventPacer&) = delete;

    // `step` sends one uevent to every listener. It runs now when nothing
    // waits before it and every listener has room; then its result is
    // returned. Otherwise it is queued behind the others (true is returned;
    // a queued step that fails says why itself).
    bool run(std::function<bool()> step);
    std::size_t waiting() const { return waiting_.size(); }

private:
    // A socket connected to a listener that has no room now, or -1 when
    // every listener has room.
    int connectToAFullListener() const;
    // Runs the waiting steps until a listener is full again.
    void runWaiting();
    void watch(int fd);
    static gboolean onWritable(gint fd, GIOCondition condition, gpointer data);

    std::string socketDir_;
    std::deque<std::function<bool()>> waiting_;
    int watchedFd_ = -1;
    guint watch_ = 0;
};

} // namespace padsim
