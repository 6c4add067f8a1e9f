// umockdev's uevent sender looks for the listeners' sockets ("event<N>" in
// the testbed), connects to each and sends to it, and ends padsim (abort)
// when the connect fails for any reason but ECONNREFUSED, or the send fails
// at all. A listener that closes its udev monitor meanwhile (a program that
// ends, or drops a monitor, while a pad changes mode) does both: its socket
// file is gone before the connect (ENOENT; umockdev's preload removes it
// when the descriptor's number is bound anew), or the socket closes between
// the connect and the send (ECONNREFUSED). On a busy machine padsim died so
// under a flash of eight pads at once. The kernel's netlink leaves a closed
// listener out without a word, and so does padsim: this connect and this
// sendmsg, which the sender's calls reach ahead of the C library's, send a
// uevent for a listener that has gone into a sink of padsim's own that
// forgets it. Every other call and failure is the C library's own.

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

template <typename Fn> Fn next(const char* name) {
    void* found = dlsym(RTLD_NEXT, name);
    Fn fn = nullptr;
    std::memcpy(&fn, &found, sizeof fn);
    return fn;
}

using ConnectFn = int (*)(int, const sockaddr*, socklen_t);
using SendFn = ssize_t (*)(int, const msghdr*, int);

ConnectFn nextConnect() {
    static const ConnectFn fn = next<ConnectFn>("connect");
    return fn;
}
SendFn nextSendmsg() {
    static const SendFn fn = next<SendFn>("sendmsg");
    return fn;
}

bool isListenerPath(const sockaddr_un& address) {
    if (address.sun_family != AF_UNIX || address.sun_path[0] == '\0') return false;
    const char* name = std::strrchr(address.sun_path, '/');
    return std::strncmp(name ? name + 1 : address.sun_path, "event", 5) == 0;
}

// The sink: a datagram socket in the abstract namespace, emptied after each
// send into it.
struct Sink {
    int fd = -1;
    sockaddr_un address{};
    socklen_t length = 0;
    Sink() {
        address.sun_family = AF_UNIX;
        const std::string name = "padsim-gone-listeners-" + std::to_string(::getpid());
        std::memcpy(address.sun_path + 1, name.data(), name.size());
        length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
};

const Sink& sink() {
    static const Sink instance;
    return instance;
}

bool connectedToSink(int fd) {
    sockaddr_un peer{};
    socklen_t length = sizeof peer;
    const Sink& s = sink();
    return s.fd >= 0 && ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 && length == s.length &&
           std::memcmp(&peer, &s.address, length) == 0;
}

bool toListener(int fd) {
    sockaddr_un peer{};
    socklen_t length = sizeof peer;
    return ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 && isListenerPath(peer);
}

std::size_t lengthOf(const msghdr* message) {
    std::size_t length = 0;
    for (std::size_t i = 0; i < message->msg_iovlen; ++i) length += message->msg_iov[i].iov_len;
    return length;
}

} // namespace

extern "C" __attribute__((visibility("default"))) int connect(int fd, const sockaddr* address, socklen_t length) {
    const int result = nextConnect()(fd, address, length);
    if (result == 0 || errno != ENOENT || address->sa_family != AF_UNIX || length > sizeof(sockaddr_un)) return result;
    sockaddr_un target{};
    std::memcpy(&target, address, length);
    if (!isListenerPath(target) || sink().fd < 0) return result;
    return nextConnect()(fd, reinterpret_cast<const sockaddr*>(&sink().address), sink().length);
}

extern "C" __attribute__((visibility("default"))) ssize_t sendmsg(int fd, const msghdr* message, int flags) {
    const bool listener = toListener(fd);
    const ssize_t sent = nextSendmsg()(fd, message, flags);
    if (sent >= 0) {
        if (!listener && connectedToSink(fd)) {
            char forgotten[1];
            while (::recv(sink().fd, forgotten, sizeof forgotten, MSG_DONTWAIT | MSG_TRUNC) >= 0) {
            }
        }
        return sent;
    }
    if (errno != ECONNREFUSED || !listener) return sent;
    return static_cast<ssize_t>(lengthOf(message));
}
