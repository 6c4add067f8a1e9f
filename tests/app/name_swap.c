// See name_swap.h. Written in C so that the definitions match the C
// library's declarations exactly.
#define _GNU_SOURCE
#include "name_swap.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

// The mutex guards the armed state because the intercepted calls may come from any thread.
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static char armedPath[4096];
static char replacementPath[4096];
static int armed;
static int done;

// Arms one swap: the next intercepted look at exactly this path string renames replacement onto
// it. Paths longer than 4095 bytes are cut short by snprintf. Arming again clears done.
void name_swap_arm(const char* path, const char* replacement) {
    pthread_mutex_lock(&lock);
    snprintf(armedPath, sizeof armedPath, "%s", path);
    snprintf(replacementPath, sizeof replacementPath, "%s", replacement);
    armed = 1;
    done = 0;
    pthread_mutex_unlock(&lock);
}

int name_swap_done(void) {
    pthread_mutex_lock(&lock);
    const int result = done;
    pthread_mutex_unlock(&lock);
    return result;
}

// Called after each intercepted look, once it has been answered.
static void looked(const char* path) {
    if (!path) return;
    pthread_mutex_lock(&lock);
    // The match is by string, so another spelling of the same file does not trigger it. armed is
    // cleared first, so the swap happens once.
    if (armed && strcmp(path, armedPath) == 0) {
        armed = 0;
        // done is 1 only when the rename succeeded.
        done = rename(replacementPath, armedPath) == 0;
    }
    pthread_mutex_unlock(&lock);
}

// The next definition of `name` (the C library's). ISO C has no conversion
// from dlsym's object pointer to a function pointer, so its bits are copied.
typedef void (*AnyFunction)(void);
// RTLD_NEXT finds the next definition after this object in lookup order, so the wrappers below
// reach the C library and do not call themselves.
static AnyFunction next(const char* name) {
    void* found = dlsym(RTLD_NEXT, name);
    AnyFunction function;
    memcpy(&function, &found, sizeof function);
    return function;
}

static int openWith(const char* name, const char* path, int flags, va_list args) {
    mode_t mode = 0;
    // A mode argument is passed only with O_CREAT or O_TMPFILE, so it is read only then. O_TMPFILE
    // spans several flag bits, so the whole mask is compared.
    if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) mode = va_arg(args, mode_t);
    int (*real)(const char*, int, ...) = (int (*)(const char*, int, ...))next(name);
    // looked runs after the real call: the caller's answer comes from the original file, and its
    // later uses of the path meet the replacement.
    const int fd = real(path, flags, mode);
    looked(path);
    return fd;
}

// open and open64 differ only in the symbol they forward to.
int open(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const int fd = openWith("open", path, flags, args);
    va_end(args);
    return fd;
}

int open64(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const int fd = openWith("open64", path, flags, args);
    va_end(args);
    return fd;
}

int stat(const char* path, struct stat* st) {
    int (*real)(const char*, struct stat*) = (int (*)(const char*, struct stat*))next("stat");
    const int result = real(path, st);
    looked(path);
    return result;
}

int stat64(const char* path, struct stat64* st) {
    int (*real)(const char*, struct stat64*) = (int (*)(const char*, struct stat64*))next("stat64");
    const int result = real(path, st);
    looked(path);
    return result;
}

// statx is matched on path alone; dirfd is not considered.
int statx(int dirfd, const char* path, int flags, unsigned int mask, struct statx* st) {
    int (*real)(int, const char*, int, unsigned int, struct statx*) =
        (int (*)(int, const char*, int, unsigned int, struct statx*))next("statx");
    const int result = real(dirfd, path, flags, mask, st);
    looked(path);
    return result;
}
