// tarvex: the small image support library under brevlin.
//
// Every report, exit, open, allocation and image write of the program goes
// through here. A report is one line "<program>: <message>" on standard
// error, or "<program>: '<input>': <message>" once a named input is open,
// and ends the process with status 1; what was already handed to the
// writers still reaches standard output, which is flushed and closed, with
// its own check, when the process ends.
#pragma once

#include <stdint.h>
#include <stdio.h>

// One colour pixel as the writers take it: red, green, blue, 12 bytes.
struct rgb_pixel {
    uint32_t r, g, b;
};
static_assert(sizeof(rgb_pixel) == 12, "rgb_pixel is three 32-bit samples");

// What the program tells of itself in reports, --help and --version.
// The program defines it.
struct pm_program_info {
    const char* name;      // used when argv[0] gives none
    const char* synopsis;  // the argument part of the usage line
    const char* summary;   // one sentence on what the program does
    const char* version;
};
extern const pm_program_info pm_program;

// Takes the program name from argv[0], sets up the platform's start-up and
// the checked close of standard output at exit, and takes the options
// --help, --version and -- out of the count and the vector.
void ppm_init(int* argc, char** argv);

[[noreturn]] void pm_usage(const char* synopsis);
[[noreturn]] void pm_error(const char* message);
// As pm_error, with ": <text of errno>" after the message.
[[noreturn]] void pm_perror(const char* message);

// Opens a file to read bytes untranslated; "-" is standard input. Reports
// made afterwards name the file.
FILE* pm_openr(const char* name);
// Hands unread bytes of a seekable input back to its file, then closes it.
void pm_close(FILE* file);

// Storage for count elements of size bytes; never returns without it.
void* pm_allocrow(int count, int size);

// The PPM header and rows in the raw form: one byte a sample, so maxval is
// 1 to 255. The plain text form (plain other than 0) is refused.
void ppm_writeppminit(FILE* file, int width, int height, int maxval, int plain);
void ppm_writeppmrow(FILE* file, const rgb_pixel* row, int width, int maxval, int plain);
