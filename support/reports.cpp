// tarvex's reports: one line each, "<program>: ['<name>': ]<message>[:
// <reason>]", gathered and written at once, with every name escaped; the
// usage, --help and --version texts; the batch program's reports that
// return and its progress line.
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#ifndef _WIN32
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

#include "tarvex_private.h"

namespace tarvex {

const char* program_name = nullptr;
const char* input_name = nullptr;

}  // namespace tarvex

using namespace tarvex;

namespace {

const char* name_for_reports() {
    return program_name != nullptr ? program_name : pm_program.name;
}

// Whether a progress line stands on the terminal, for the next report to
// clear first.
bool progress_shown = false;

#ifndef _WIN32
// Set by the program once it is stopping; null until it says where.
const volatile sig_atomic_t* stopping = nullptr;

// Bytes to standard error, unbuffered as stdio's stderr is, but through a
// loop of our own: once the program is stopping, a write that a slow
// reader interrupted (the stop's signal does) is given up, and no other is
// begun that would wait. What a full or closed stream refuses is lost.
void write_report(const char* bytes, size_t count) {
    while (count > 0) {
        if (stopping != nullptr && *stopping != 0) {
            pollfd ready = {STDERR_FILENO, POLLOUT, 0};
            if (poll(&ready, 1, 0) != 1 || (ready.revents & POLLOUT) == 0)
                return;
        }
        ssize_t written = write(STDERR_FILENO, bytes, count);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        bytes += written;
        count -= static_cast<size_t>(written);
    }
}
#endif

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

// Bytes of a report out to its stream: standard error on its descriptor
// through the loop of our own, a stream put in its place (a harness's, in
// memory) as any stream.
void emit(FILE* to, const char* bytes, size_t count) {
#ifndef _WIN32
    if (to == stderr && fileno(stderr) == STDERR_FILENO) {
        write_report(bytes, count);
        return;
    }
#endif
    fwrite(bytes, 1, count, to);
}

void send(report_line* line) {
    if (line->to == stderr && progress_shown)
        emit(stderr, "\r\033[K", 4);
    if (line->to == stderr)
        progress_shown = false;
    emit(line->to, line->text, line->used);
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

// Whether the UTF-8 character at p is a bidirectional control (U+202A to
// U+202E, U+2066 to U+2069), which would draw the text around it in
// another order than it is read.
bool is_bidi_control(const unsigned char* p) {
    return p[0] == 0xE2 && ((p[1] == 0x80 && p[2] >= 0xAA && p[2] <= 0xAE) || (p[1] == 0x81 && p[2] >= 0xA6 && p[2] <= 0xA9));
}

// A name as it goes into a message, so that it cannot break the line,
// drive a terminal, end its quotes or be drawn out of order: the
// backslash, the single quote and the C0 controls as C escapes, and the C1
// controls (U+0080 to U+009F, CSI among them), the bidirectional controls
// and bytes that are not UTF-8 as octal escapes. UTF-8 text stands as it
// is, or, where ascii is set, as octal escapes too. Without quotes, the
// backslash and the single quote stand as they are.
void put_escaped(report_line* line, const char* name, bool ascii = false, bool quotes = true) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(name);
    while (*p != '\0') {
        unsigned char c = *p;
        const char* named = c == '\n' ? "\\n" : c == '\r' ? "\\r" : c == '\t' ? "\\t" : !quotes ? nullptr
                            : c == '\\' ? "\\\\" : c == '\'' ? "\\'" : nullptr;
        size_t length = utf8_length(p);
        if (named != nullptr) {
            put_text(line, named);
            ++p;
        } else if (c < 0x20 || c == 0x7F || length == 0 || (ascii && c >= 0x80)) {
            put_octal(line, c);
            ++p;
        } else if ((c == 0xC2 && p[1] <= 0x9F) || (length == 3 && is_bidi_control(p))) {
            for (size_t i = 0; i < length; ++i)
                put_octal(line, p[i]);
            p += length;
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

void put_usage(report_line* line, const char* synopsis) {
    put_text(line, "usage: ");
    put_escaped(line, name_for_reports());
    put_text(line, " ");
    put_text(line, synopsis);
    put_text(line, "\n");
}

}  // namespace

namespace {

// What the last report said, "<what>[ '<name>'][: <reason>]", for the
// program's own record of a failure.
char last_report[512];
void (*on_failure)(const char* what) = nullptr;

}  // namespace

namespace tarvex {

void fail() {
    if (on_failure != nullptr)
        on_failure(last_report);
    exit(pm_program.failure_status);
}

// "<program>: ['<name>': ]<message>[: <reason>]": about names the input
// the report is about, or is null.
void report(const char* about, const char* message, int error) {
    report_on(about, message, nullptr, error);
}

void report_on(const char* about, const char* what, const char* name, int error) {
    snprintf(last_report, sizeof last_report, "%s%s%s%s%s%s", what, name != nullptr ? " '" : "", name != nullptr ? name : "",
             name != nullptr ? "'" : "", error != 0 ? ": " : "", error != 0 ? strerror(error) : "");
    report_line line;
    put_escaped(&line, name_for_reports());
    put_text(&line, ": ");
    if (about != nullptr) {
        put_quoted_name(&line, about);
        put_text(&line, ": ");
    }
    put_text(&line, what);
    if (name != nullptr) {
        put_text(&line, " ");
        put_quoted_name(&line, name);
    }
    put_reason_and_send(&line, error);
}

void fail_on(const char* what, const char* name, int error) {
    report_on(nullptr, what, name, error);
    fail();
}

void show_version() {
    report_line line;
    line.to = stdout;
    put_escaped(&line, name_for_reports());
    put_text(&line, " ");
    put_text(&line, pm_program.version);
    put_text(&line, "\n");
    send(&line);
}

}  // namespace tarvex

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

#ifndef _WIN32

void pm_errorabout(const char* about, const char* message) {
    report(about, message, 0);
    fail();
}

void pm_message(const char* about, const char* message, int error) {
    report(about, message, error);
}

void pm_messageon(const char* about, const char* what, const char* name, int error) {
    report_on(about, what, name, error);
}

const char* pm_escaped(pm_buffer* out, const char* text, bool ascii, bool quotes) {
    // Four bytes at most for each: the line never grows, and never goes out.
    report_line line;
    static_assert(sizeof line.start >= 4 * 1023, "an escaped text fits the line");
    if (strlen(text) > 1023)
        pm_error("text too long to escape");
    put_escaped(&line, text, ascii, quotes);
    auto* escaped = static_cast<char*>(pm_reserve(out, line.used + 1, 1));
    memcpy(escaped, line.text, line.used);
    escaped[line.used] = '\0';
    return escaped;
}

void pm_listname(const char* before, const char* name) {
    report_line line;
    line.to = stdout;
    put_text(&line, before);
    put_escaped(&line, name);
    put_text(&line, "\n");
    send(&line);
}

void pm_passon(const void* bytes, size_t count) {
    report_line line;
    put(&line, static_cast<const char*>(bytes), count);
    send(&line);
}

bool pm_terminal() {
    static int terminal = -1;  // not yet known
    if (terminal < 0)
        terminal = isatty(STDERR_FILENO) == 1;
    return terminal == 1;
}

void pm_onfailure(void (*record)(const char* what)) {
    on_failure = record;
}

void pm_stopreports(const volatile sig_atomic_t* stop) {
    stopping = stop;
}

int pm_terminalwidth() {
    winsize size;
    return pm_terminal() && ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
}

void pm_progress(const char* text) {
    if (!pm_terminal())
        return;
    report_line line;
    if (text != nullptr) {
        // Short of the last column, where a terminal wraps: a line that
        // wrapped would not be overwritten by the next. The name goes
        // first, then the text's end.
        size_t width = static_cast<size_t>(pm_terminalwidth()), length = strlen(text);
        size_t most = width > 1 ? width - 1 : SIZE_MAX;
        put_text(&line, "\r");
        if (strlen(name_for_reports()) + 2 + length <= most) {
            put_escaped(&line, name_for_reports());
            put_text(&line, ": ");
        }
        put(&line, text, length < most ? length : most);
        put_text(&line, "\033[K");
    }
    send(&line);
    progress_shown = text != nullptr;
}

#endif
