// Preloaded into the commands padsim runs, in front of umockdev's preload.
//
// umockdev's preload keeps the descriptors it emulates in fixed tables that
// it fills without a lock: an open() of an emulated device node takes the
// first free slot of one table, a socket() for device-change notices the
// first free slot of another. Two threads doing so at one instant can pick
// the same slot, and one of the two descriptors is lost: its ioctls then go
// to the plain file behind the node (ENOTTY) and never reach the device,
// its notices never come. A kernel has no such fault, so these calls are
// made one at a time here. The calls that fill or clear a table take the
// lock: opens of paths under /dev/ (umockdev's own test), netlink sockets,
// and bind(), close() and fclose(), which search the socket table and clear
// entries (unlocked, a monitor's bind() met a netlink address at umockdev's
// stand-in and failed with EINVAL, or umockdev aborted: "fd_map_remove():
// did not find fd"). An ioctl or a read stays concurrent: it can wait on
// the device for as long as it likes.

// The definitions below replace the C library's; its inline checked
// versions of open() would clash with them.
#undef _FORTIFY_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

pthread_mutex_t tableLock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

// A fork() in another thread while the lock is held must not leave the
// child with a lock nobody releases. The forking thread holds it across the
// fork; the child starts with a fresh one, as a recursive mutex knows its
// owner by thread ID, which the child's thread does not share, so unlocking
// the copy there would fail and leave it held.
__attribute__((constructor)) void keepLockAcrossFork() {
    pthread_atfork([] { pthread_mutex_lock(&tableLock); }, [] { pthread_mutex_unlock(&tableLock); },
                   [] { tableLock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP; });
}

class Held {
public:
    explicit Held(bool take) : taken_(take) {
        if (taken_) pthread_mutex_lock(&tableLock);
    }
    ~Held() {
        if (taken_) pthread_mutex_unlock(&tableLock);
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

private:
    bool taken_;
};

bool fillsTable(const char* path) { return path && std::strncmp(path, "/dev/", 5) == 0; }

// The next definition of `name`: umockdev's, else the C library's.
template <typename Function>
Function next(const char* name, std::atomic<void*>& resolved) {
    void* found = resolved.load(std::memory_order_acquire);
    if (!found) {
        found = dlsym(RTLD_NEXT, name);
        if (!found) {
            std::fprintf(stderr, "padsim preload: no %s after this library\n", name);
            std::abort();
        }
        resolved.store(found, std::memory_order_release);
    }
    return reinterpret_cast<Function>(found);
}

// The mode argument exists only when the flags ask for a new file.
mode_t modeOf(int flags, va_list arguments) {
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(arguments, int)) : 0;
}

} // namespace

#define PADSIM_NEXT(name, type)                                                                                        \
    static std::atomic<void*> resolved{nullptr};                                                                       \
    const auto real = next<type>(name, resolved)

extern "C" {

int open(const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = modeOf(flags, arguments);
    va_end(arguments);
    PADSIM_NEXT("open", int (*)(const char*, int, ...));
    Held held(fillsTable(path));
    return real(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = modeOf(flags, arguments);
    va_end(arguments);
    PADSIM_NEXT("open64", int (*)(const char*, int, ...));
    Held held(fillsTable(path));
    return real(path, flags, mode);
}

int openat(int directory, const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = modeOf(flags, arguments);
    va_end(arguments);
    PADSIM_NEXT("openat", int (*)(int, const char*, int, ...));
    Held held(fillsTable(path));
    return real(directory, path, flags, mode);
}

int openat64(int directory, const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = modeOf(flags, arguments);
    va_end(arguments);
    PADSIM_NEXT("openat64", int (*)(int, const char*, int, ...));
    Held held(fillsTable(path));
    return real(directory, path, flags, mode);
}

// What _FORTIFY_SOURCE builds call for an open() without a mode.
int __open_2(const char* path, int flags) {
    PADSIM_NEXT("__open_2", int (*)(const char*, int));
    Held held(fillsTable(path));
    return real(path, flags);
}

int __open64_2(const char* path, int flags) {
    PADSIM_NEXT("__open64_2", int (*)(const char*, int));
    Held held(fillsTable(path));
    return real(path, flags);
}

FILE* fopen(const char* path, const char* mode) {
    PADSIM_NEXT("fopen", FILE* (*)(const char*, const char*));
    Held held(fillsTable(path));
    return real(path, mode);
}

FILE* fopen64(const char* path, const char* mode) {
    PADSIM_NEXT("fopen64", FILE* (*)(const char*, const char*));
    Held held(fillsTable(path));
    return real(path, mode);
}

int socket(int domain, int type, int protocol) noexcept {
    PADSIM_NEXT("socket", int (*)(int, int, int));
    Held held(domain == AF_NETLINK);
    return real(domain, type, protocol);
}

int bind(int fd, const sockaddr* address, socklen_t length) noexcept {
    PADSIM_NEXT("bind", int (*)(int, const sockaddr*, socklen_t));
    Held held(true);
    return real(fd, address, length);
}

int close(int fd) {
    PADSIM_NEXT("close", int (*)(int));
    Held held(true);
    return real(fd);
}

int fclose(FILE* stream) {
    PADSIM_NEXT("fclose", int (*)(FILE*));
    Held held(true);
    return real(stream);
}

} // extern "C"
