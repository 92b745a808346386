// tarvex's streams and rows: the start-up, the input opened and closed,
// the checked close of standard output at exit, the PPM header and rows,
// and storage for rows and pictures.
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#endif

#include "tarvex_private.h"

#ifdef __MINGW32__
// Non-zero: MinGW-w64's start-up expands wildcard patterns in the command
// line before main, as a Unix shell would.
extern "C" {
int _dowildcard = -1;
}
#endif

namespace tarvex {

bool write_failure_reported = false;
char input_buffer[stream_buffer_size];

FILE* start_input(FILE* file, const char* shown) {
    input_name = shown;
    // A named file is read instead of standard input, never beside it.
    setvbuf(file, input_buffer, _IOFBF, stream_buffer_size);
    return file;
}

void* allocate(size_t bytes) {
    void* storage = malloc(bytes != 0 ? bytes : 1);
    if (storage == nullptr)
        pm_error("out of memory");
    return storage;
}

}  // namespace tarvex

using namespace tarvex;

namespace {

char output_buffer[stream_buffer_size];

// The raw row is packed here and written with one fwrite; it grows to the
// widest row asked for and is reused for every row after.
unsigned char* pack_buffer = nullptr;
size_t pack_capacity = 0;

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
            show_version();
            exit(0);
        }
        argv[kept++] = argv[i];
    }
    if (*argc > 0) {
        argv[kept] = nullptr;
        *argc = kept;
    }
}

FILE* pm_openr(const char* name) {
    if (strcmp(name, "-") == 0)
        return stdin;
    FILE* file = fopen(name, "rb");
    if (file == nullptr)
        fail_on("cannot open", name, errno);
    return start_input(file, name);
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

void* pm_grow(pm_buffer* buffer, size_t used, size_t count, size_t size) {
    if (size != 0 && count > SIZE_MAX / size)
        pm_error("image size too large");
    size_t bytes = count * size;
    if (bytes > buffer->capacity || buffer->data == nullptr) {
        size_t capacity = bytes > SIZE_MAX / 2 ? bytes : 2 * bytes;
        void* larger = allocate(capacity);
        if (used > 0)
            memcpy(larger, buffer->data, used);
        free(buffer->data);
        buffer->data = larger;
        buffer->capacity = capacity;
    }
    return buffer->data;
}
