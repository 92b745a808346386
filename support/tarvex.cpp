#include "tarvex.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <stdlib.h>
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

// Set once a failed write has been reported, so that the close at exit does
// not report the same failure again.
bool write_failure_reported = false;

// Larger stream buffers than the 4 KiB a pipe or file gets by default: a
// sixteenth of the system calls for the same bytes. The program opens one
// input, either standard input or the file it names.
constexpr std::size_t stream_buffer_size = std::size_t{64} << 10;
char input_buffer[stream_buffer_size];
char output_buffer[stream_buffer_size];

// The raw row is packed here and written with one fwrite; it grows to the
// widest row asked for and is reused for every row after.
unsigned char* pack_buffer = nullptr;
std::size_t pack_capacity = 0;

const char* name_for_reports() {
    return program_name != nullptr ? program_name : pm_program.name;
}

[[noreturn]] void fail() {
    std::exit(1);
}

void report(const char* message, int error) {
    if (error != 0)
        std::fprintf(stderr, "%s: %s: %s\n", name_for_reports(), message, std::strerror(error));
    else
        std::fprintf(stderr, "%s: %s\n", name_for_reports(), message);
}

// A full disk or a closed descriptor often shows only when the last buffer
// goes out, so standard output is closed here, checked, and a failure turns
// the exit status to 1. Once everything is flushed, a close that fails with
// EBADF only says that standard output was never open, and since nothing
// was pending nothing was lost. Calling exit again from an exit handler is
// undefined, hence _Exit.
void close_standard_output() {
    if (write_failure_reported) {
        std::fclose(stdout);
        return;
    }
    bool failed = std::fflush(stdout) != 0 || std::ferror(stdout) != 0;
    int error = errno;
    if (std::fclose(stdout) != 0 && !failed && errno != EBADF) {
        failed = true;
        error = errno;
    }
    if (failed) {
        report("write error", error);
        std::_Exit(1);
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
// on Windows without ".exe".
const char* program_name_of(const char* path) {
    const char* name = path;
    for (const char* p = path; *p != '\0'; ++p)
        if (*p == '/' || *p == '\\')
            name = p + 1;
#ifdef _WIN32
    static char bare[260];
    std::size_t length = std::strlen(name);
    if (length > 4 && length < sizeof bare && _stricmp(name + length - 4, ".exe") == 0) {
        std::memcpy(bare, name, length - 4);
        bare[length - 4] = '\0';
        name = bare;
    }
#endif
    return name;
}

void* allocate(std::size_t bytes) {
    void* storage = std::malloc(bytes != 0 ? bytes : 1);
    if (storage == nullptr)
        pm_error("out of memory");
    return storage;
}

// A file name as it goes into a message: control bytes and the backslash
// as C escapes, so that a name cannot break the line or drive a terminal.
// Bytes from 0x80 up are left alone for UTF-8 names.
void write_quoted_name(std::FILE* to, const char* name) {
    char chunk[256];
    std::size_t used = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p != '\0'; ++p) {
        if (used > sizeof chunk - 5) {
            std::fwrite(chunk, 1, used, to);
            used = 0;
        }
        unsigned char c = *p;
        const char* named = c == '\n' ? "\\n" : c == '\r' ? "\\r" : c == '\t' ? "\\t" : c == '\\' ? "\\\\" : nullptr;
        if (named != nullptr) {
            chunk[used++] = named[0];
            chunk[used++] = named[1];
        } else if (c < 0x20 || c == 0x7F) {
            chunk[used++] = '\\';
            chunk[used++] = static_cast<char>('0' + (c >> 6));
            chunk[used++] = static_cast<char>('0' + ((c >> 3) & 7));
            chunk[used++] = static_cast<char>('0' + (c & 7));
        } else {
            chunk[used++] = static_cast<char>(c);
        }
    }
    std::fwrite(chunk, 1, used, to);
}

void write_bytes(std::FILE* file, const void* bytes, std::size_t count) {
    if (std::fwrite(bytes, 1, count, file) != count) {
        write_failure_reported = true;
        pm_perror("write error");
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

void write_raw_row(std::FILE* file, const rgb_pixel* row, int width) {
    std::size_t pixels = static_cast<std::size_t>(width);
    if (pixels > SIZE_MAX / 3)
        pm_error("row size too large");
    std::size_t bytes = pixels * 3;
    if (bytes == 0)
        return;
    if (bytes > pack_capacity) {
        auto* wider = static_cast<unsigned char*>(allocate(bytes));
        std::free(pack_buffer);
        pack_buffer = wider;
        pack_capacity = bytes;
    }
    unsigned char* out = pack_buffer;
    for (std::size_t i = 0; i < pixels; ++i) {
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
        std::setvbuf(stdin, input_buffer, _IOFBF, stream_buffer_size);
        std::setvbuf(stdout, output_buffer, _IOFBF, stream_buffer_size);
        std::atexit(close_standard_output);
        started = true;
    }

    // The first "--" ends the options taken here; whatever is left, "-"
    // among it, is the program's own.
    int kept = 1;
    bool options = true;
    for (int i = 1; i < *argc; ++i) {
        const char* argument = argv[i];
        if (options && std::strcmp(argument, "--") == 0) {
            options = false;
            continue;
        }
        if (options && std::strcmp(argument, "--help") == 0) {
            std::printf("usage: %s %s\n%s\n", name_for_reports(), pm_program.synopsis, pm_program.summary);
            std::exit(0);
        }
        if (options && std::strcmp(argument, "--version") == 0) {
            std::printf("%s %s\n", name_for_reports(), pm_program.version);
            std::exit(0);
        }
        argv[kept++] = argv[i];
    }
    if (*argc > 0) {
        argv[kept] = nullptr;
        *argc = kept;
    }
}

void pm_usage(const char* synopsis) {
    std::fprintf(stderr, "usage: %s %s\n", name_for_reports(), synopsis);
    fail();
}

void pm_error(const char* message) {
    report(message, 0);
    fail();
}

void pm_perror(const char* message) {
    report(message, errno);
    fail();
}

std::FILE* pm_openr(const char* name) {
    if (std::strcmp(name, "-") == 0)
        return stdin;
    std::FILE* file = std::fopen(name, "rb");
    if (file == nullptr) {
        int error = errno;
        std::fprintf(stderr, "%s: cannot open '", name_for_reports());
        write_quoted_name(stderr, name);
        std::fprintf(stderr, "': %s\n", std::strerror(error));
        fail();
    }
    // A named file is read instead of standard input, never beside it.
    std::setvbuf(file, input_buffer, _IOFBF, stream_buffer_size);
    return file;
}

void pm_close(std::FILE* file) {
    // POSIX fflush of an input stream sets the file offset to the stream's
    // position, so the bytes after the picture stay for the next reader of a
    // shared descriptor. A pipe cannot seek and is left as it is.
    std::fflush(file);
    if (std::fclose(file) != 0)
        pm_perror("close error");
}

void* pm_allocrow(int count, int size) {
    if (count < 0)
        pm_error("negative row width");
    if (size < 0)
        pm_error("negative row element size");
    if (size != 0 && static_cast<std::size_t>(count) > SIZE_MAX / static_cast<std::size_t>(size))
        pm_error("row size too large");
    return allocate(static_cast<std::size_t>(count) * static_cast<std::size_t>(size));
}

void ppm_writeppminit(std::FILE* file, int width, int height, int maxval, int plain) {
    check_form(width, maxval, plain);
    if (height < 0)
        pm_error("negative image height");
    char header[64];
    int length = std::snprintf(header, sizeof header, "P6\n%d %d\n%d\n", width, height, maxval);
    write_bytes(file, header, static_cast<std::size_t>(length));
}

void ppm_writeppmrow(std::FILE* file, const rgb_pixel* row, int width, int maxval, int plain) {
    check_form(width, maxval, plain);
    write_raw_row(file, row, width);
}
