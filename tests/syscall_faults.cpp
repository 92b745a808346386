// Preloaded into xvpics-to-png by its test, so that the system fails as it
// does on some machines, or a process dies at a chosen moment:
//   FAILING_FORK=SKIP,COUNT  lets SKIP forks through, then fails COUNT with
//                            EAGAIN, as at a user's process limit
//   NO_TMPFILE=1             refuses unnamed files (O_TMPFILE) with
//                            EOPNOTSUPP, as NFS and FAT do
//   SLOW_OPEN=MS             takes MS milliseconds over every open of a
//                            file for reading (not of a directory), as a
//                            slow network file system does
//   FAIL_OPENAT=NAME:ERRNO   fails every open of an entry NAME with ERRNO
//   FAIL_MKDIRAT=NAME:ERRNO  fails every mkdirat of an entry NAME with ERRNO
//   UNKNOWN_DTYPE=1          readdir gives every entry as DT_UNKNOWN, as
//                            some file systems do
//   REGULAR_DTYPE=1          readdir gives every entry but a directory as
//                            DT_REG, as if swapped since it was listed
//   OPEN_LOG=FILE            appends the entry name of every open that is
//                            not of a directory to FILE, a line each
//   LOOKUP_LOG=FILE          appends the entry name of every fstatat to
//                            FILE, a line each
//   KILL_ON_OPEN=NAME        the process that opens NAME is killed (SIGKILL)
//   KILL_BEFORE_PLACING=NAME the process that is about to link or rename a
//                            file to the name NAME is killed, with its whole
//                            process group if KILL_GROUP=1 is set too
//   KILL_AFTER_PLACING=NAME  the process that has linked or renamed a file
//                            to the name NAME is killed
//   SLOW_PLACING=MS          takes MS milliseconds before every link or
//                            rename of a file into place
//   RAISE_AT_SHUTDOWN=SIG    the first shutdown() raises SIG in its caller
//   KILL_ON_RECV=N           a process is killed (SIGKILL) as it begins its
//                            Nth recv that may wait: a worker killed
//                            between its batches; with KILLED_LOG=FILE, a
//                            line is appended to FILE for each
//   LARGE_MALLOC_FAILS=BYTES malloc of BYTES or more fails with ENOMEM, as
//                            under a memory limit
// Both names of a call are wrapped, whichever the program was built to call.
#undef _FILE_OFFSET_BITS
// The real names, not the fortified headers' inline wrappers of them.
#undef _FORTIFY_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

namespace {

template <typename Function>
Function next(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// The last component of a path.
const char* entry_of(const char* path) {
    const char* slash = strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

// Whether the setting NAME:ERRNO names this entry; its errno if so, else 0.
int chosen_failure(const char* variable, const char* path) {
    const char* setting = getenv(variable);
    const char* colon = setting != nullptr ? strrchr(setting, ':') : nullptr;
    if (colon == nullptr)
        return 0;
    const char* entry = entry_of(path);
    size_t length = static_cast<size_t>(colon - setting);
    return strlen(entry) == length && memcmp(entry, setting, length) == 0 ? atoi(colon + 1) : 0;
}

bool is_setting(const char* variable, const char* path) {
    const char* setting = getenv(variable);
    return setting != nullptr && strcmp(setting, entry_of(path)) == 0;
}

void die(bool group) {
    kill(group ? 0 : getpid(), SIGKILL);
    pause();
}

// Before a file is linked or renamed to path, and after.
void before_placing(const char* path) {
    static const char* slow = getenv("SLOW_PLACING");
    if (slow != nullptr) {
        long ms = atol(slow);
        timespec delay = {ms / 1000, ms % 1000 * 1000000};
        nanosleep(&delay, nullptr);
    }
    if (is_setting("KILL_BEFORE_PLACING", path))
        die(getenv("KILL_GROUP") != nullptr);
}

int after_placing(int result, const char* path) {
    if (result == 0 && is_setting("KILL_AFTER_PLACING", path))
        die(false);
    return result;
}

// The entry of path, a line appended to the file log names, where it is set.
void log_name(const char* log, const char* path) {
    if (log == nullptr)
        return;
    static auto real_open = next<int (*)(const char*, int, ...)>("open");
    int fd = real_open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return;
    char line[512];
    int length = snprintf(line, sizeof line, "%s\n", entry_of(path));
    if (write(fd, line, static_cast<size_t>(length)) != length)
        abort();
    close(fd);
}

void log_open(const char* path, int flags) {
    if ((flags & O_DIRECTORY) == 0 && (flags & O_ACCMODE) == O_RDONLY)
        log_name(getenv("OPEN_LOG"), path);
}

// Whether the open is refused; a slow open is waited out here.
bool refuses(int flags) {
    static const char* slow = getenv("SLOW_OPEN");
    if (slow != nullptr && (flags & O_ACCMODE) == O_RDONLY && (flags & (O_DIRECTORY | O_PATH)) == 0) {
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
    if (int error = chosen_failure("FAIL_OPENAT", path)) {
        errno = error;
        return -1;
    }
    if ((flags & O_ACCMODE) == O_RDONLY && (flags & O_DIRECTORY) == 0 && is_setting("KILL_ON_OPEN", path))
        die(false);
    log_open(path, flags);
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

extern "C" int fstatat(int dir, const char* path, struct stat* status, int flags) {
    log_name(getenv("LOOKUP_LOG"), path);
    return next<int (*)(int, const char*, struct stat*, int)>("fstatat")(dir, path, status, flags);
}

extern "C" int fstatat64(int dir, const char* path, struct stat64* status, int flags) {
    log_name(getenv("LOOKUP_LOG"), path);
    return next<int (*)(int, const char*, struct stat64*, int)>("fstatat64")(dir, path, status, flags);
}

extern "C" int mkdirat(int dir, const char* path, mode_t mode) {
    static auto real = next<int (*)(int, const char*, mode_t)>("mkdirat");
    if (int error = chosen_failure("FAIL_MKDIRAT", path)) {
        errno = error;
        return -1;
    }
    return real(dir, path, mode);
}

extern "C" int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
    static auto real = next<int (*)(int, const char*, int, const char*, int)>("linkat");
    before_placing(to);
    return after_placing(real(from_dir, from, to_dir, to, flags), to);
}

extern "C" int renameat(int from_dir, const char* from, int to_dir, const char* to) {
    static auto real = next<int (*)(int, const char*, int, const char*)>("renameat");
    before_placing(to);
    return after_placing(real(from_dir, from, to_dir, to), to);
}

extern "C" int shutdown(int socket, int how) {
    static auto real = next<int (*)(int, int)>("shutdown");
    static bool raised = false;
    const char* setting = getenv("RAISE_AT_SHUTDOWN");
    if (setting != nullptr && !raised) {
        raised = true;
        raise(atoi(setting));
    }
    return real(socket, how);
}

namespace {

// Before a recv: the process killed where it is the one KILL_ON_RECV names.
void recv_may_kill(int flags) {
    static int waits = 0;  // a forked worker counts from the parent's, which never waits
    const char* setting = getenv("KILL_ON_RECV");
    if (setting == nullptr || (flags & MSG_DONTWAIT) != 0 || ++waits != atoi(setting))
        return;
    if (const char* log = getenv("KILLED_LOG")) {
        int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) {
            const char line[] = "killed\n";
            ssize_t written = write(fd, line, sizeof line - 1);
            (void)written;
            close(fd);
        }
    }
    kill(getpid(), SIGKILL);
}

}  // namespace

extern "C" ssize_t recv(int socket, void* buffer, size_t length, int flags) {
    static auto real = next<ssize_t (*)(int, void*, size_t, int)>("recv");
    recv_may_kill(flags);
    return real(socket, buffer, length, flags);
}

// The name a fortified build calls.
extern "C" ssize_t __recv_chk(int socket, void* buffer, size_t length, size_t room, int flags) {
    static auto real = next<ssize_t (*)(int, void*, size_t, size_t, int)>("__recv_chk");
    recv_may_kill(flags);
    return real(socket, buffer, length, room, flags);
}

namespace {

template <typename Entry>
Entry* unknown_type(Entry* entry) {
    static const bool unknown = getenv("UNKNOWN_DTYPE") != nullptr, regular = getenv("REGULAR_DTYPE") != nullptr;
    if (entry != nullptr && unknown)
        entry->d_type = DT_UNKNOWN;
    if (entry != nullptr && regular && entry->d_type != DT_DIR)
        entry->d_type = DT_REG;
    return entry;
}

}  // namespace

extern "C" dirent* readdir(DIR* dir) {
    static auto real = next<dirent* (*)(DIR*)>("readdir");
    return unknown_type(real(dir));
}

extern "C" dirent64* readdir64(DIR* dir) {
    static auto real = next<dirent64* (*)(DIR*)>("readdir64");
    return unknown_type(real(dir));
}

extern "C" void* malloc(size_t size) {
    static auto real = next<void* (*)(size_t)>("malloc");
    // Read at every call: the first can come before the environment is set.
    const char* setting = getenv("LARGE_MALLOC_FAILS");
    if (setting != nullptr && size >= static_cast<size_t>(atol(setting))) {
        errno = ENOMEM;
        return nullptr;
    }
    return real(size);
}
