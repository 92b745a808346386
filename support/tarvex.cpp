#include "tarvex.h"

#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#ifdef __MINGW32__
// Non-zero: MinGW-w64's start-up expands wildcard patterns in the command
// line before main, as a Unix shell would.
extern "C" {
int _dowildcard = -1;
}
#endif

namespace {

const char* program_name = nullptr;

// The named file being read, for reports about it; none for standard input.
const char* input_name = nullptr;

// Set once a failed write has been reported, so that the close at exit does
// not report the same failure again.
bool write_failure_reported = false;

// Larger stream buffers than the 4 KiB a pipe or file gets by default: an
// eighth of the system calls for the same bytes. Half a pipe's 64 KiB, so
// that a flush of buffer and row together (musl writes both in one writev)
// still fits in the pipe instead of blocking halfway. The program opens one
// input, either standard input or the file it names.
constexpr size_t stream_buffer_size = size_t{32} << 10;
char input_buffer[stream_buffer_size];
char output_buffer[stream_buffer_size];

// The raw row is packed here and written with one fwrite; it grows to the
// widest row asked for and is reused for every row after.
unsigned char* pack_buffer = nullptr;
size_t pack_capacity = 0;

const char* name_for_reports() {
    return program_name != nullptr ? program_name : pm_program.name;
}

[[noreturn]] void fail() {
    exit(pm_program.failure_status);
}

// Whether a progress line stands on the terminal, for the next report to
// clear first.
bool progress_shown = false;

// A report is gathered here and goes out in one write, however long the
// names in it, so that the lines of programs run side by side on one
// terminal or log do not interleave. It starts in place and moves to the
// heap only for a longer line; if even that cannot be had, the line goes
// out in pieces rather than not at all.
struct report_line {
    FILE* to = stderr;
    char start[4096];
    char* text = start;
    size_t capacity = sizeof start;
    size_t used = 0;
};

void send(report_line* line) {
    if (progress_shown && line->to == stderr) {
        fputs("\r\033[K", stderr);
        progress_shown = false;
    }
    fwrite(line->text, 1, line->used, line->to);
    line->used = 0;
    if (line->text != line->start) {
        free(line->text);
        line->text = line->start;
        line->capacity = sizeof line->start;
    }
}

bool make_room(report_line* line, size_t count) {
    if (count <= line->capacity - line->used)
        return true;
    size_t capacity = line->capacity;
    while (capacity - line->used < count) {
        if (capacity > SIZE_MAX / 2)
            return false;
        capacity *= 2;
    }
    auto* text = static_cast<char*>(malloc(capacity));
    if (text == nullptr)
        return false;
    memcpy(text, line->text, line->used);
    if (line->text != line->start)
        free(line->text);
    line->text = text;
    line->capacity = capacity;
    return true;
}

void put(report_line* line, const char* bytes, size_t count) {
    while (count > 0) {
        if (!make_room(line, count) && line->used == line->capacity)
            send(line);
        size_t part = line->capacity - line->used;
        if (part > count)
            part = count;
        memcpy(line->text + line->used, bytes, part);
        line->used += part;
        bytes += part;
        count -= part;
    }
}

void put_text(report_line* line, const char* text) {
    put(line, text, strlen(text));
}

// The length of the well-formed UTF-8 sequence that starts at p, 1 to 4,
// or 0 where the bytes are not one (a stray continuation byte, an overlong
// form, a surrogate, a code point beyond U+10FFFF, a cut sequence).
size_t utf8_length(const unsigned char* p) {
    unsigned char lead = p[0];
    size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead < 0x80)
        return 1;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (p[1] < low || p[1] > high)
        return 0;
    for (size_t i = 2; i < length; ++i)
        if ((p[i] & 0xC0) != 0x80)
            return 0;
    return length;
}

void put_octal(report_line* line, unsigned char byte) {
    const char escape[4] = {'\\', static_cast<char>('0' + (byte >> 6)), static_cast<char>('0' + ((byte >> 3) & 7)),
                            static_cast<char>('0' + (byte & 7))};
    put(line, escape, sizeof escape);
}

// A name as it goes into a message, so that it cannot break the line,
// drive a terminal or end its quotes: the backslash, the single quote and
// the C0 controls as C escapes, and the C1 controls (U+0080 to U+009F, CSI
// among them) and bytes that are not UTF-8 as octal escapes. UTF-8 text
// stands as it is.
void put_escaped(report_line* line, const char* name) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(name);
    while (*p != '\0') {
        unsigned char c = *p;
        const char* named = c == '\n' ? "\\n" : c == '\r' ? "\\r" : c == '\t' ? "\\t" : c == '\\' ? "\\\\"
                            : c == '\'' ? "\\'" : nullptr;
        size_t length = utf8_length(p);
        if (named != nullptr) {
            put_text(line, named);
            ++p;
        } else if (c < 0x20 || c == 0x7F || length == 0) {
            put_octal(line, c);
            ++p;
        } else if (c == 0xC2 && p[1] <= 0x9F) {
            put_octal(line, p[0]);
            put_octal(line, p[1]);
            p += 2;
        } else {
            put(line, reinterpret_cast<const char*>(p), length);
            p += length;
        }
    }
}

void put_quoted_name(report_line* line, const char* name) {
    put_text(line, "'");
    put_escaped(line, name);
    put_text(line, "'");
}

void put_reason_and_send(report_line* line, int error) {
    if (error != 0) {
        put_text(line, ": ");
        put_text(line, strerror(error));
    }
    put_text(line, "\n");
    send(line);
}

// "<program>: ['<name>': ]<message>[: <reason>]": about names the input
// the report is about, or is null.
void report(const char* about, const char* message, int error) {
    report_line line;
    put_escaped(&line, name_for_reports());
    put_text(&line, ": ");
    if (about != nullptr) {
        put_quoted_name(&line, about);
        put_text(&line, ": ");
    }
    put_text(&line, message);
    put_reason_and_send(&line, error);
}

// A full disk or a closed descriptor often shows only when the last buffer
// goes out, so standard output is closed here, checked, and a failure turns
// the exit status to 1. Once everything is flushed, a close that fails with
// EBADF only says that standard output was never open, and since nothing
// was pending nothing was lost. Calling exit again from an exit handler is
// undefined, hence _Exit.
void close_standard_output() {
    if (write_failure_reported) {
        fclose(stdout);
        return;
    }
    bool failed = fflush(stdout) != 0 || ferror(stdout) != 0;
    int error = errno;
    if (fclose(stdout) != 0 && !failed && errno != EBADF) {
        failed = true;
        error = errno;
    }
    if (failed) {
        report(nullptr, "write error", error);
        _Exit(1);
    }
}

// On Windows the C runtime would turn 0x0A into 0x0D 0x0A on output and end
// input at 0x1A: every stream of the program is binary instead.
void platform_startup() {
#ifdef _WIN32
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    _fmode = _O_BINARY;
#endif
}

// The program's name as a user calls it: the last component of argv[0],
// on Windows without ".exe". Only Windows separates with a backslash too;
// elsewhere it is a byte of the name, escaped as any.
const char* program_name_of(const char* path) {
    const char* name = path;
    for (const char* p = path; *p != '\0'; ++p) {
#ifdef _WIN32
        if (*p == '\\')
            name = p + 1;
#endif
        if (*p == '/')
            name = p + 1;
    }
#ifdef _WIN32
    static char bare[260];
    size_t length = strlen(name);
    if (length > 4 && length < sizeof bare && _stricmp(name + length - 4, ".exe") == 0) {
        memcpy(bare, name, length - 4);
        bare[length - 4] = '\0';
        name = bare;
    }
#endif
    return name;
}

void put_usage(report_line* line, const char* synopsis) {
    put_text(line, "usage: ");
    put_escaped(line, name_for_reports());
    put_text(line, " ");
    put_text(line, synopsis);
    put_text(line, "\n");
}

void* allocate(size_t bytes) {
    void* storage = malloc(bytes != 0 ? bytes : 1);
    if (storage == nullptr)
        pm_error("out of memory");
    return storage;
}

// A failed write is about standard output, not the input being read.
void write_bytes(FILE* file, const void* bytes, size_t count) {
    if (fwrite(bytes, 1, count, file) != count) {
        write_failure_reported = true;
        report(nullptr, "write error", errno);
        fail();
    }
}

void check_form(int width, int maxval, int plain) {
    if (plain != 0)
        pm_error("plain PPM is not supported");
    if (width < 0)
        pm_error("negative image width");
    if (maxval < 1 || maxval > 255)
        pm_error("maxval out of range");
}

void write_raw_row(FILE* file, const rgb_pixel* row, int width) {
    size_t pixels = static_cast<size_t>(width);
    if (pixels > SIZE_MAX / 3)
        pm_error("row size too large");
    size_t bytes = pixels * 3;
    if (bytes == 0)
        return;
    if (bytes > pack_capacity) {
        auto* wider = static_cast<unsigned char*>(allocate(bytes));
        free(pack_buffer);
        pack_buffer = wider;
        pack_capacity = bytes;
    }
    unsigned char* out = pack_buffer;
    for (size_t i = 0; i < pixels; ++i) {
        out[3 * i] = static_cast<unsigned char>(row[i].r);
        out[3 * i + 1] = static_cast<unsigned char>(row[i].g);
        out[3 * i + 2] = static_cast<unsigned char>(row[i].b);
    }
    write_bytes(file, out, bytes);
}

}  // namespace

void ppm_init(int* argc, char** argv) {
    if (*argc > 0 && argv[0] != nullptr) {
        const char* name = program_name_of(argv[0]);
        if (*name != '\0')
            program_name = name;
    }
    static bool started = false;
    if (!started) {
        platform_startup();
        setvbuf(stdin, input_buffer, _IOFBF, stream_buffer_size);
        setvbuf(stdout, output_buffer, _IOFBF, stream_buffer_size);
        atexit(close_standard_output);
        started = true;
    }

    // The first "--" ends the options taken here; whatever is left, "-"
    // among it, is the program's own.
    int kept = 1;
    bool options = true;
    for (int i = 1; i < *argc; ++i) {
        const char* argument = argv[i];
        if (options && strcmp(argument, "--") == 0) {
            options = false;
            if (!pm_program.own_options)
                continue;
        }
        if (options && strcmp(argument, "--help") == 0)
            pm_help();
        if (options && strcmp(argument, "--version") == 0) {
            report_line line;
            line.to = stdout;
            put_escaped(&line, name_for_reports());
            put_text(&line, " ");
            put_text(&line, pm_program.version);
            put_text(&line, "\n");
            send(&line);
            exit(0);
        }
        argv[kept++] = argv[i];
    }
    if (*argc > 0) {
        argv[kept] = nullptr;
        *argc = kept;
    }
}

void pm_help() {
    report_line line;
    line.to = stdout;
    put_usage(&line, pm_program.synopsis);
    put_text(&line, pm_program.summary);
    put_text(&line, "\n");
    send(&line);
    exit(0);
}

void pm_usageerror(const char* message, const char* name) {
    report_line line;
    put_escaped(&line, name_for_reports());
    put_text(&line, ": ");
    put_text(&line, message);
    if (name != nullptr) {
        put_text(&line, " ");
        put_quoted_name(&line, name);
    }
    put_text(&line, "\nTry '");
    put_escaped(&line, name_for_reports());
    put_text(&line, " --help'\n");
    send(&line);
    fail();
}

void pm_usage(const char* synopsis) {
    report_line line;
    put_usage(&line, synopsis);
    send(&line);
    fail();
}

void pm_error(const char* message) {
    report(input_name, message, 0);
    fail();
}

void pm_perror(const char* message) {
    report(input_name, message, errno);
    fail();
}

FILE* pm_openr(const char* name) {
    if (strcmp(name, "-") == 0)
        return stdin;
    FILE* file = fopen(name, "rb");
    if (file == nullptr) {
        int error = errno;
        report_line line;
        put_escaped(&line, name_for_reports());
        put_text(&line, ": cannot open ");
        put_quoted_name(&line, name);
        put_reason_and_send(&line, error);
        fail();
    }
    input_name = name;
    // A named file is read instead of standard input, never beside it.
    setvbuf(file, input_buffer, _IOFBF, stream_buffer_size);
    return file;
}

void pm_close(FILE* file) {
    // POSIX fflush of an input stream sets the file offset to the stream's
    // position, so the bytes after the picture stay for the next reader of a
    // shared descriptor. A pipe cannot seek and is left as it is.
    fflush(file);
    if (fclose(file) != 0)
        pm_perror("close error");
    input_name = nullptr;
}

void* pm_allocrow(int count, int size) {
    if (count < 0)
        pm_error("negative row width");
    if (size < 0)
        pm_error("negative row element size");
    if (size != 0 && static_cast<size_t>(count) > SIZE_MAX / static_cast<size_t>(size))
        pm_error("row size too large");
    return allocate(static_cast<size_t>(count) * static_cast<size_t>(size));
}

void ppm_writeppminit(FILE* file, int width, int height, int maxval, int plain) {
    check_form(width, maxval, plain);
    if (height < 0)
        pm_error("negative image height");
    char header[64];
    int length = snprintf(header, sizeof header, "P6\n%d %d\n%d\n", width, height, maxval);
    write_bytes(file, header, static_cast<size_t>(length));
}

void ppm_writeppmrow(FILE* file, const rgb_pixel* row, int width, int maxval, int plain) {
    check_form(width, maxval, plain);
    write_raw_row(file, row, width);
}

void* pm_reserve(pm_buffer* buffer, size_t count, size_t size) {
    if (size != 0 && count > SIZE_MAX / size)
        pm_error("image size too large");
    size_t bytes = count * size;
    if (bytes > buffer->capacity || buffer->data == nullptr) {
        void* larger = allocate(bytes);
        free(buffer->data);
        buffer->data = larger;
        buffer->capacity = bytes;
    }
    return buffer->data;
}

#ifndef _WIN32

void pm_errorabout(const char* about, const char* message) {
    report(about, message, 0);
    fail();
}

void pm_message(const char* about, const char* message, int error) {
    report(about, message, error);
}

void pm_passon(const void* bytes, size_t count) {
    report_line line;
    put(&line, static_cast<const char*>(bytes), count);
    send(&line);
}

void pm_progress(const char* text) {
    static int terminal = -1;  // not yet known
    if (terminal < 0)
        terminal = isatty(STDERR_FILENO) == 1;
    if (terminal == 0)
        return;
    report_line line;
    if (text != nullptr) {
        put_text(&line, "\r");
        put_escaped(&line, name_for_reports());
        put_text(&line, ": ");
        put_text(&line, text);
        put_text(&line, "\033[K");
    }
    send(&line);
    progress_shown = text != nullptr;
}

namespace {

[[noreturn]] void fail_on(const char* what, const char* name, int error) {
    report_line line;
    put_escaped(&line, name_for_reports());
    put_text(&line, ": ");
    put_text(&line, what);
    put_text(&line, " ");
    put_quoted_name(&line, name);
    put_reason_and_send(&line, error);
    fail();
}

// The name a writer process gives its file in the making where the file
// system has no unnamed files.
void temporary_name(char name[64], long writer) {
    snprintf(name, 64, ".tarvex-%ld.tmp", writer);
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

// Reports the failure in errno about the input being converted, after
// removing the file in the making, if it has a name.
[[noreturn]] void write_failed(const char* message, int dir, const char* temporary) {
    int error = errno;
    if (temporary != nullptr)
        unlinkat(dir, temporary, 0);
    errno = error;
    pm_perror(message);
}

// The directory path below dir, one component at a time, each made first
// where make is set and none through a link: -1, with errno set and what
// failed ("cannot open", "cannot make") in *failed, where it cannot.
int open_below(int dir, const char* path, bool make, const char** failed) {
    *failed = "cannot open";
    int fd = dup(dir);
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
    if (linkat(AT_FDCWD, path, dir, temporary, AT_SYMLINK_FOLLOW) != 0)
        return errno;
    if (renameat(dir, temporary, dir, entry) != 0) {
        int error = errno;
        unlinkat(dir, temporary, 0);
        return error;
    }
    return 0;
}
#endif

}  // namespace

int pm_opendir(const char* name, bool make) {
    if (make && mkdir(name, 0777) != 0 && errno != EEXIST)
        fail_on("cannot make", name, errno);
    int fd = open(name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        fail_on("cannot open", name, errno);
    return fd;
}

int pm_opendirat(int dir, const char* path, const char* shown, bool make) {
    const char* failed = nullptr;
    int fd = open_below(dir, path, make, &failed);
    if (fd < 0)
        fail_on(failed, shown, errno);
    return fd;
}

FILE* pm_openrat(int dir, const char* entry, const char* shown) {
    int fd = openat(dir, entry, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    // A symbolic link (ELOOP, or EMLINK on FreeBSD) or a socket (ENXIO).
    if (fd < 0 && (errno == ELOOP || errno == EMLINK || errno == ENXIO))
        return nullptr;
    if (fd < 0)
        fail_on("cannot open", shown, errno);
    struct stat status;
    if (fstat(fd, &status) != 0)
        fail_on("cannot open", shown, errno);
    if (!S_ISREG(status.st_mode)) {
        close(fd);
        return nullptr;
    }
    FILE* file = fdopen(fd, "rb");
    if (file == nullptr)
        fail_on("cannot open", shown, errno);
    input_name = shown;
    setvbuf(file, input_buffer, _IOFBF, stream_buffer_size);
    return file;
}

void pm_writefileat(int dir, const char* entry, const void* bytes, size_t count) {
    const auto* data = static_cast<const unsigned char*>(bytes);
#ifdef O_TMPFILE
    // An unnamed file vanishes by itself with a process that is killed.
    int unnamed = openat(dir, ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, 0666);
    if (unnamed >= 0) {
        if (!write_all(unnamed, data, count))
            write_failed("write error", dir, nullptr);
        int error = link_unnamed(unnamed, dir, entry);
        if (error != 0) {
            errno = error;
            write_failed("cannot put the file in place", dir, nullptr);
        }
        if (close(unnamed) != 0)
            write_failed("write error", dir, entry);
        return;
    }
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
        pm_perror("cannot create the output file");
#endif
    char temporary[64];
    temporary_name(temporary, static_cast<long>(getpid()));
    unlinkat(dir, temporary, 0);
    int fd = openat(dir, temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
        pm_perror("cannot create the output file");
    if (!write_all(fd, data, count)) {
        int error = errno;
        close(fd);
        errno = error;
        write_failed("write error", dir, temporary);
    }
    if (close(fd) != 0)
        write_failed("write error", dir, temporary);
    if (renameat(dir, temporary, dir, entry) != 0)
        write_failed("cannot put the file in place", dir, temporary);
}

int pm_trydirat(int dir, const char* entry) {
    return openat(dir, entry, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

void pm_removetemp(int dir, const char* path, long writer) {
    const char* failed = nullptr;
    int fd = open_below(dir, path, false, &failed);
    if (fd < 0)
        return;
    char temporary[64];
    temporary_name(temporary, writer);
    unlinkat(fd, temporary, 0);
    close(fd);
}

bool pm_inside(const char* name, int dir) {
    struct stat target;
    if (fstat(dir, &target) != 0)
        return false;
    int fd = open(name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        char parent[4096];
        size_t length = strlen(name);
        if (length >= sizeof parent)
            return false;
        memcpy(parent, name, length + 1);
        while (length > 1 && parent[length - 1] == '/')
            parent[--length] = '\0';
        char* slash = strrchr(parent, '/');
        if (slash == nullptr)
            strcpy(parent, ".");
        else
            slash[slash == parent] = '\0';
        fd = open(parent, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            return false;
    }
    // Up through ".." to the root, whose ".." is itself.
    for (;;) {
        struct stat here, up;
        int above = openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        bool found = fstat(fd, &here) == 0 && here.st_dev == target.st_dev && here.st_ino == target.st_ino;
        bool top = above < 0 || fstat(above, &up) != 0 || (up.st_dev == here.st_dev && up.st_ino == here.st_ino);
        close(fd);
        if (found || top) {
            if (above >= 0)
                close(above);
            return found;
        }
        fd = above;
    }
}

#endif
