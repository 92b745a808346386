// Preloaded into xvpics-to-png by its test, so that the system fails as it
// does on some machines:
//   FAILING_FORK=SKIP,COUNT  lets SKIP forks through, then fails COUNT with
//                            EAGAIN, as at a user's process limit
//   NO_TMPFILE=1             refuses unnamed files (O_TMPFILE) with
//                            EOPNOTSUPP, as NFS and FAT do
//   SLOW_OPEN=MS             takes MS milliseconds over every open for
//                            reading, as a slow network file system does
// Both names are wrapped, whichever the program was built to call.
#undef _FILE_OFFSET_BITS
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

namespace {

template <typename Function>
Function next(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// Whether the open is refused; a slow open is waited out here.
bool refuses(int flags) {
    static const char* slow = getenv("SLOW_OPEN");
    if (slow != nullptr && (flags & O_ACCMODE) == O_RDONLY) {
        long ms = atol(slow);
        timespec delay = {ms / 1000, ms % 1000 * 1000000};
        nanosleep(&delay, nullptr);
    }
#ifdef O_TMPFILE
    static const bool refuse = getenv("NO_TMPFILE") != nullptr;
    return refuse && (flags & O_TMPFILE) == O_TMPFILE;
#else
    return false;
#endif
}

}  // namespace

extern "C" pid_t fork() {
    static long skip = -1, count = 0;
    static auto real = next<pid_t (*)()>("fork");
    static bool read_setting = false;
    if (!read_setting) {
        const char* setting = getenv("FAILING_FORK");
        if (setting == nullptr || sscanf(setting, "%ld,%ld", &skip, &count) != 2)
            skip = -1;
        read_setting = true;
    }
    if (skip > 0) {
        --skip;
    } else if (skip == 0 && count > 0) {
        --count;
        errno = EAGAIN;
        return -1;
    }
    return real();
}

// The open itself, through the C library's function of that name.
template <typename Open>
int open_or_refuse(Open real, int dir, const char* path, int flags, va_list arguments) {
    auto mode = static_cast<mode_t>(va_arg(arguments, int));
    if (refuses(flags)) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return real(dir, path, flags, mode);
}

extern "C" int openat(int dir, const char* path, int flags, ...) {
    static auto real = next<int (*)(int, const char*, int, ...)>("openat");
    va_list arguments;
    va_start(arguments, flags);
    int fd = open_or_refuse(real, dir, path, flags, arguments);
    va_end(arguments);
    return fd;
}

extern "C" int openat64(int dir, const char* path, int flags, ...) {
    static auto real = next<int (*)(int, const char*, int, ...)>("openat64");
    va_list arguments;
    va_start(arguments, flags);
    int fd = open_or_refuse(real, dir, path, flags, arguments);
    va_end(arguments);
    return fd;
}
