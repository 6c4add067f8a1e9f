// Preloaded by padsim into the command it runs, ahead of umockdev's own
// preload library. umockdev stands in for the uevent netlink socket of each
// udev monitor with a socket of its own, and keeps those sockets in a table
// without a lock that socket() fills and every close() and fclose() searches
// and clears. Threads that make and drop monitors at the same time (flash
// --all watches each pad on a thread of its own) can so lose a monitor's
// entry: its bind() then passes a netlink address to umockdev's stand-in,
// which fails with EINVAL, and the program said "cannot watch the system's
// device changes" on a busy machine (or umockdev aborts: "fd_map_remove():
// did not find fd"). Here every call that reads or changes that table runs
// one at a time; all else passes straight through.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <linux/netlink.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static pthread_mutex_t lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

static void take(void) { pthread_mutex_lock(&lock); }
static void give(void) { pthread_mutex_unlock(&lock); }
// A child of fork() starts with the lock free (only its forking thread is
// there, and the prepare handler held the lock for it).
static void renew(void) {
    const pthread_mutex_t fresh = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
    lock = fresh;
}

typedef int (*SocketFn)(int, int, int);
// The C library declares bind with its own address type, which C takes as a union.
typedef int (*BindFn)(int, __CONST_SOCKADDR_ARG, socklen_t);
typedef int (*CloseFn)(int);
typedef int (*FcloseFn)(FILE*);

// The next definitions: umockdev's, then the C library's.
static _Atomic(SocketFn) nextSocket;
static _Atomic(BindFn) nextBind;
static _Atomic(CloseFn) nextClose;
static _Atomic(FcloseFn) nextFclose;

// dlsym gives an object pointer; ISO C has no cast from it to a function's.
#define NEXT(type, name, into)                \
    do {                                      \
        void* found = dlsym(RTLD_NEXT, name); \
        type fn;                              \
        memcpy(&fn, &found, sizeof fn);       \
        atomic_store(into, fn);               \
    } while (0)

static void resolve(void) {
    NEXT(SocketFn, "socket", &nextSocket);
    NEXT(BindFn, "bind", &nextBind);
    NEXT(CloseFn, "close", &nextClose);
    NEXT(FcloseFn, "fclose", &nextFclose);
}

__attribute__((constructor)) static void start(void) {
    resolve();
    pthread_atfork(take, give, renew);
}

__attribute__((visibility("default"))) int socket(int domain, int type, int protocol) {
    if (!atomic_load(&nextSocket)) resolve();
    const SocketFn next = atomic_load(&nextSocket);
    if (domain != AF_NETLINK || protocol != NETLINK_KOBJECT_UEVENT) return next(domain, type, protocol);
    take();
    const int fd = next(domain, type, protocol);
    give();
    return fd;
}

__attribute__((visibility("default"))) int bind(int fd, __CONST_SOCKADDR_ARG address, socklen_t length) {
    if (!atomic_load(&nextBind)) resolve();
    take();
    const int result = atomic_load(&nextBind)(fd, address, length);
    give();
    return result;
}

__attribute__((visibility("default"))) int close(int fd) {
    if (!atomic_load(&nextClose)) resolve();
    take();
    const int result = atomic_load(&nextClose)(fd);
    give();
    return result;
}

__attribute__((visibility("default"))) int fclose(FILE* stream) {
    if (!atomic_load(&nextFclose)) resolve();
    take();
    const int result = atomic_load(&nextFclose)(stream);
    give();
    return result;
}
