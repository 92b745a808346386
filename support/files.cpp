// tarvex's directories and files, for a program that goes on past the
// failure of one of its inputs: opened relative to a directory's
// descriptor, never through a symbolic link, and written never half-made.
#ifndef _WIN32
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__) && __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif

#include "tarvex_private.h"

using namespace tarvex;

namespace {

// The name a writer process gives its file in the making where the file
// system has no unnamed files.
void temporary_name(char name[64], long writer) {
    snprintf(name, 64, ".tarvex-%ld.tmp", writer);
}

// The named file this process has in the making, for pm_droptemp: its
// folder (-1 while there is none) and its name, set before it is made.
volatile sig_atomic_t making_dir = -1;
char making_name[64];

void begin_making(int dir, const char name[64]) {
    memcpy(making_name, name, sizeof making_name);
    making_dir = dir;
}

// Every byte, through interrupted and partial writes.
bool write_all(int fd, const unsigned char* bytes, size_t count) {
    while (count > 0) {
        ssize_t written = write(fd, bytes, count);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        bytes += written;
        count -= static_cast<size_t>(written);
    }
    return true;
}

// The failure in errno, after removing the file in the making, if it has
// a name: returned where it is of the whole output, else reported about
// the input being converted.
int write_failed(const char* message, int dir, const char* temporary, bool creating = false) {
    int error = errno;
    if (temporary != nullptr)
        unlinkat(dir, temporary, 0);
    if (pm_wholefilesystem(error) || (creating && (error == EACCES || error == EPERM)))
        return error;
    errno = error;
    pm_perror(message);
}

// The rest of pm_writefileat into the file fd made as temporary.
int write_named(int fd, int dir, const char* entry, const char* temporary, const unsigned char* data, size_t count,
                const timespec times[2], bool sync) {
    const char* failed = !write_all(fd, data, count)  ? "write error"
                         : futimens(fd, times) != 0 ? "cannot date the file"
                         : sync && fsync(fd) != 0   ? "write error"
                                                    : nullptr;
    if (failed != nullptr) {
        int error = errno;
        close(fd);
        errno = error;
        return write_failed(failed, dir, temporary);
    }
    if (close(fd) != 0)
        return write_failed("write error", dir, temporary);
    if (renameat(dir, temporary, dir, entry) != 0)
        return write_failed("cannot put the file in place", dir, temporary);
    return 0;
}

// The directory path below dir, opened one component at a time, each made
// first where make is set, none through a link.
int walk_path(int dir, const char* path, bool make, const char** failed) {
    *failed = "cannot open";
    int fd = fcntl(dir, F_DUPFD_CLOEXEC, 0);
    char component[256];
    for (const char* p = path; *p != '\0' && fd >= 0;) {
        size_t length = strcspn(p, "/");
        if (length >= sizeof component) {
            close(fd);
            errno = ENAMETOOLONG;
            return -1;
        }
        memcpy(component, p, length);
        component[length] = '\0';
        p += length + (p[length] == '/');
        if (length == 0)
            continue;
        if (make && mkdirat(fd, component, 0777) != 0 && errno != EEXIST) {
            int error = errno;
            close(fd);
            *failed = "cannot make";
            errno = error;
            return -1;
        }
        int below = pm_trydirat(fd, component);
        int error = errno;
        close(fd);
        errno = error;
        fd = below;
    }
    return fd;
}

// The same in one call where the kernel has it (openat2, Linux 5.6): no
// component a link, none outside dir. -1 with errno ENOENT where a
// component is missing, else ENOSYS: the walk is to tell why (or to do
// the work, where the call is not to be had: an older kernel, a filter
// that refuses it).
int open_beneath(int dir, const char* path) {
#if defined(SYS_openat2) && defined(RESOLVE_BENEATH)
    static bool missing = false;
    if (!missing && *path != '\0') {
        open_how how = {};
        how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        long fd = syscall(SYS_openat2, dir, path, &how, sizeof how);
        if (fd >= 0)
            return static_cast<int>(fd);
        // A race with a rename (EAGAIN) and the rest are left to the walk,
        // which says which component failed as it always has.
        if (errno == ENOENT)
            return -1;
        if (errno == ENOSYS || errno == EPERM || errno == E2BIG)
            missing = true;
    }
#else
    (void)dir;
    (void)path;
#endif
    errno = ENOSYS;
    return -1;
}

#ifdef O_TMPFILE
// Gives the unnamed file fd the name entry in dir, replacing an older one
// through a name of its own, so that entry is never missing or half-made.
// Linking by descriptor needs a capability; /proc names the file for anyone.
int link_unnamed(int fd, int dir, const char* entry) {
    static bool by_descriptor = true;  // until it is refused once
    if (by_descriptor && linkat(fd, "", dir, entry, AT_EMPTY_PATH) == 0)
        return 0;
    if (by_descriptor && (errno == ENOENT || errno == EPERM))
        by_descriptor = false;
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    if (linkat(AT_FDCWD, path, dir, entry, AT_SYMLINK_FOLLOW) == 0)
        return 0;
    if (errno != EEXIST)
        return errno;
    char temporary[64];
    temporary_name(temporary, static_cast<long>(getpid()));
    unlinkat(dir, temporary, 0);
    begin_making(dir, temporary);
    int error = linkat(AT_FDCWD, path, dir, temporary, AT_SYMLINK_FOLLOW) != 0 ? errno
                : renameat(dir, temporary, dir, entry) != 0                ? errno
                                                                           : 0;
    if (error != 0)
        unlinkat(dir, temporary, 0);
    making_dir = -1;
    return error;
}
#endif

// The directory that holds name, as given ("." for a name without a
// slash), into parent: false where it does not fit.
bool parent_of(const char* name, char parent[4096]) {
    size_t length = strlen(name);
    if (length >= 4096)
        return false;
    memcpy(parent, name, length + 1);
    while (length > 1 && parent[length - 1] == '/')
        parent[--length] = '\0';
    char* slash = strrchr(parent, '/');
    if (slash == nullptr)
        strcpy(parent, ".");
    else
        slash[slash == parent] = '\0';
    return true;
}

}  // namespace

int pm_opendirsoon(const char* name) {
    int fd = open(name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0)
        return fd;
    if (errno != ENOENT)
        fail_on("cannot open", name, errno);
    // Missing: it can be made where its parent is a directory.
    char parent[4096];
    if (!parent_of(name, parent))
        fail_on("cannot make", name, ENAMETOOLONG);
#ifdef O_PATH
    int above = open(parent, O_PATH | O_DIRECTORY | O_CLOEXEC);
#else
    int above = open(parent, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
#endif
    // As the real run's mkdir would find it: not this user's to write.
    if (above < 0 || faccessat(above, ".", W_OK | X_OK, AT_EACCESS) != 0)
        fail_on("cannot make", name, errno);
    close(above);
    return -1;
}

DIR* pm_listdir(int dir) {
    int fd = pm_trydirat(dir, ".");
    DIR* listing = fd >= 0 ? fdopendir(fd) : nullptr;
    if (listing == nullptr && fd >= 0)
        close(fd);
    return listing;
}

bool pm_wholefilesystem(int error) {
    return error == ENOSPC || error == EDQUOT || error == EROFS;
}

void pm_openstandard() {
    // A descriptor of 0 to 2 that is closed would be taken by the next open,
    // and written to or replaced as a standard stream.
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        int null = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null != fd) {
            if (null >= 0)
                close(null);
            fail();
        }
    }
}

int pm_opendir(const char* name, bool make, bool* made) {
    bool new_one = make && mkdir(name, 0777) == 0;
    if (make && !new_one && errno != EEXIST)
        fail_on("cannot make", name, errno);
    if (made != nullptr)
        *made = new_one;
    int fd = open(name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        fail_on("cannot open", name, errno);
    return fd;
}

bool pm_lockdir(int dir) {
    while (flock(dir, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR)
            continue;
        // A file system without locks (some network ones) runs unlocked.
        return errno != EWOULDBLOCK;
    }
    return true;
}

int pm_trypathat(int dir, const char* path, bool make, const char** failed) {
    *failed = "cannot open";
    int fd = open_beneath(dir, path);
    if (fd >= 0 || (errno == ENOENT && !make))
        return fd;
    if (errno != ENOENT)
        return walk_path(dir, path, make, failed);
    // Made from the deepest folder of the path that stands.
    size_t length = strlen(path);
    char above[4096];
    if (length >= sizeof above)
        return walk_path(dir, path, make, failed);
    memcpy(above, path, length + 1);
    for (;;) {
        char* slash = strrchr(above, '/');
        if (slash == nullptr)
            return walk_path(dir, path, make, failed);
        *slash = '\0';
        int top = open_beneath(dir, above);
        if (top >= 0) {
            fd = walk_path(top, path + (slash - above) + 1, make, failed);
            int error = errno;
            close(top);
            errno = error;
            return fd;
        }
        if (errno != ENOENT)
            return walk_path(dir, path, make, failed);
    }
}

int pm_openpathat(int dir, const char* path, const char* shown, bool make) {
    const char* failed = nullptr;
    int fd = pm_trypathat(dir, path, make, &failed);
    if (fd < 0)
        fail_on(failed, shown, errno);
    return fd;
}

int pm_openfileat(int dir, const char* entry, const char* shown, struct stat* status) {
    int fd = pm_tryfileat(dir, entry, status);
    // A symbolic link (ELOOP, or EMLINK on FreeBSD), a socket (ENXIO), or
    // anything else that is not a regular file (EINVAL).
    if (fd < 0 && (errno == ELOOP || errno == EMLINK || errno == ENXIO || errno == EINVAL))
        return -1;
    if (fd < 0)
        fail_on("cannot open", shown, errno);
    input_name = shown;
    return fd;
}

void pm_closefile(int fd) {
    if (close(fd) != 0)
        pm_perror("close error");
    input_name = nullptr;
}

int pm_tryfileat(int dir, const char* entry, struct stat* status) {
    // Never through a link, never waiting on a FIFO, never a terminal's.
    int fd = openat(dir, entry, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat own;
    if (status == nullptr)
        status = &own;
    if (fd < 0)
        return -1;
    int error = fstat(fd, status) != 0 ? errno : !S_ISREG(status->st_mode) ? EINVAL : 0;
    if (error != 0) {
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

long pm_peekat(int dir, const char* entry, void* bytes, size_t count) {
    int fd = pm_tryfileat(dir, entry);
    if (fd < 0)
        return -1;
    ssize_t got;
    while ((got = read(fd, bytes, count)) < 0 && errno == EINTR) {
    }
    close(fd);
    return static_cast<long>(got);
}

int pm_writefileat(int dir, const char* entry, const void* bytes, size_t count, const timespec* modified, bool sync) {
    const auto* data = static_cast<const unsigned char*>(bytes);
    // Dated before it is put in place, so that it never stands with
    // another time.
    const timespec times[2] = {{0, UTIME_NOW}, modified != nullptr ? *modified : timespec{0, UTIME_NOW}};
#ifdef O_TMPFILE
    // An unnamed file vanishes by itself with a process that is killed.
    int unnamed = openat(dir, ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, 0666);
    if (unnamed >= 0) {
        const char* failed = !write_all(unnamed, data, count)      ? "write error"
                             : futimens(unnamed, times) != 0     ? "cannot date the file"
                             : sync && fsync(unnamed) != 0 ? "write error"
                                                                 : nullptr;
        int error = failed != nullptr ? errno : link_unnamed(unnamed, dir, entry);
        if (failed == nullptr && error != 0)
            failed = "cannot put the file in place";
        if (failed != nullptr) {
            close(unnamed);
            errno = error;
            return write_failed(failed, dir, nullptr);
        }
        if (close(unnamed) != 0)
            return write_failed("write error", dir, entry);
        return 0;
    }
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
        return write_failed("cannot create the output file", dir, nullptr, true);
#endif
    char temporary[64];
    temporary_name(temporary, static_cast<long>(getpid()));
    unlinkat(dir, temporary, 0);
    begin_making(dir, temporary);
    int fd = openat(dir, temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    int result = fd < 0 ? write_failed("cannot create the output file", dir, nullptr, true)
                        : write_named(fd, dir, entry, temporary, data, count, times, sync);
    making_dir = -1;
    return result;
}

void pm_droptemp() {
    if (making_dir >= 0)
        unlinkat(making_dir, making_name, 0);
}

int pm_trydirat(int dir, const char* entry) {
    return openat(dir, entry, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

void pm_removetemp(int dir, const char* path, long writer) {
    const char* failed = nullptr;
    int fd = pm_trypathat(dir, path, false, &failed);
    if (fd < 0)
        return;
    char temporary[64];
    temporary_name(temporary, writer);
    unlinkat(fd, temporary, 0);
    close(fd);
}

bool pm_inside(const char* name, int dir) {
    // Climbing needs only the right to search each directory on the way
    // (O_PATH), not to list it: a folder between that cannot be listed
    // must not end the climb early, as if it were the root.
#ifdef O_PATH
    constexpr int climb = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
    constexpr int climb = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif
    struct stat target;
    if (fstat(dir, &target) != 0)
        fail_on("cannot search above", name, errno);
    int fd = open(name, climb);
    if (fd < 0) {
        char parent[4096];
        if (!parent_of(name, parent))
            return false;
        fd = open(parent, climb);
        if (fd < 0)
            return false;  // then it cannot be made either, which is reported
    }
    // Where dir lies in its file system: a bind mount of a folder below it
    // shows that folder elsewhere, and the climb from there, through the
    // mount's root, never passes dir. Without /proc, the climb alone.
    static mount_entry source_mount;
    static char source_place[4096];
    bool by_mounts = place_in_file_system(dir, &source_mount, source_place);
    // Up through ".." to the root, whose ".." is itself.
    long id = by_mounts ? mount_id_of(fd) : -1;
    for (;;) {
        struct stat here, up;
        if (fstat(fd, &here) != 0)
            fail_on("cannot search above", name, errno);
        if (here.st_dev == target.st_dev && here.st_ino == target.st_ino) {
            close(fd);
            return true;
        }
        int above = openat(fd, "..", climb);
        if (above < 0 || fstat(above, &up) != 0)
            fail_on("cannot search above", name, errno);
        bool root = up.st_dev == here.st_dev && up.st_ino == here.st_ino;
        long above_id = by_mounts && !root ? mount_id_of(above) : -1;
        // fd is the root of its mount where ".." leads into another.
        if (by_mounts && (root || above_id != id) && binds_below(id, &source_mount, source_place)) {
            close(fd);
            close(above);
            return true;
        }
        close(fd);
        if (root) {
            close(above);
            return false;
        }
        fd = above;
        id = above_id;
    }
}

#endif
