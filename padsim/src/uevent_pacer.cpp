#include "uevent_pacer.h"

#include <cstring>
#include <dirent.h>
#include <fnmatch.h>
#include <memory>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <glib-unix.h>

namespace padsim {
namespace {

struct DirClose {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// A datagram socket connected to the listener at `path`, or -1 when nobody
// listens there (any more).
int connectTo(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return -1;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

UeventPacer::UeventPacer(std::string socketDir) : socketDir_(std::move(socketDir)) {}

UeventPacer::~UeventPacer() {
    if (watch_) g_source_remove(watch_);
    if (watchedFd_ >= 0) ::close(watchedFd_);
}

bool UeventPacer::run(std::function<bool()> step) {
    if (waiting_.empty()) {
        const int full = connectToAFullListener();
        if (full < 0) return step();
        watch(full);
    }
    waiting_.push_back(std::move(step));
    return true;
}

// The same listeners umockdev sends to: the sockets "event[0-9]*". A
// connected datagram socket polls writable exactly while its peer's queue
// has room for another datagram (the test of a non-blocking send), and the
// kernel wakes the poll when the peer reads or goes away.
int UeventPacer::connectToAFullListener() const {
    const std::unique_ptr<DIR, DirClose> dir(::opendir(socketDir_.c_str()));
    if (!dir) return -1;
    while (const dirent* entry = ::readdir(dir.get())) {
        if (::fnmatch("event[0-9]*", entry->d_name, 0) != 0) continue;
        const int fd = connectTo(socketDir_ + "/" + entry->d_name);
        if (fd < 0) continue;
        pollfd ready{fd, POLLOUT, 0};
        if (::poll(&ready, 1, 0) == 0) return fd;
        ::close(fd);
    }
    return -1;
}

void UeventPacer::watch(int fd) {
    watchedFd_ = fd;
    watch_ = g_unix_fd_add(fd, static_cast<GIOCondition>(G_IO_OUT | G_IO_ERR | G_IO_HUP), onWritable, this);
}

gboolean UeventPacer::onWritable(gint, GIOCondition, gpointer data) {
    auto* pacer = static_cast<UeventPacer*>(data);
    ::close(pacer->watchedFd_);
    pacer->watchedFd_ = -1;
    pacer->watch_ = 0;
    pacer->runWaiting();
    return G_SOURCE_REMOVE;
}

void UeventPacer::runWaiting() {
    while (!waiting_.empty()) {
        const int full = connectToAFullListener();
        if (full >= 0) {
            watch(full);
            return;
        }
        const auto step = std::move(waiting_.front());
        waiting_.pop_front();
        step();
    }
}

} // namespace padsim
