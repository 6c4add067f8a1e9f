// umockdev's uevent sender connects to each listener's socket and then sends
// to it, and ends padsim (abort) when the send fails. A listener that closes
// its monitor in between (a program that ends, or drops a monitor, while a
// pad changes mode) makes the send fail with ECONNREFUSED: on a busy machine
// padsim died so, under a flash of eight pads at once. The kernel's netlink
// leaves a closed listener out without a word, and so does padsim: this
// sendmsg, which the sender's call reaches ahead of the C library's, counts
// a send to a listener that has gone as done. Every other send and failure
// is the C library's own.

#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/un.h>

namespace {

using SendFn = ssize_t (*)(int, const msghdr*, int);

SendFn nextSendmsg() {
    static const SendFn next = [] {
        void* found = dlsym(RTLD_NEXT, "sendmsg");
        SendFn fn = nullptr;
        std::memcpy(&fn, &found, sizeof fn);
        return fn;
    }();
    return next;
}

// A socket connected to a listener of umockdev's ("event<N>" in the testbed).
bool toUeventListener(int fd) {
    sockaddr_un peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.sun_family != AF_UNIX) return false;
    const char* path = peer.sun_path;
    const char* name = std::strrchr(path, '/');
    return std::strncmp(name ? name + 1 : path, "event", 5) == 0;
}

} // namespace

extern "C" __attribute__((visibility("default"))) ssize_t sendmsg(int fd, const msghdr* message, int flags) {
    const bool listener = toUeventListener(fd);
    const ssize_t sent = nextSendmsg()(fd, message, flags);
    if (sent >= 0 || errno != ECONNREFUSED || !listener) return sent;
    std::size_t length = 0;
    for (std::size_t i = 0; i < message->msg_iovlen; ++i) length += message->msg_iov[i].iov_len;
    return static_cast<ssize_t>(length);
}
