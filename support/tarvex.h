// tarvex: the small image support library under brevlin.
//
// Every report, exit, open, allocation and image write of the program goes
// through here. A report is one line "<program>: <message>" on standard
// error, or "<program>: '<input>': <message>" once a named input is open,
// and ends the process with status 1; what was already handed to the
// writers still reaches standard output, which is flushed and closed, with
// its own check, when the process ends.
#pragma once

#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>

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
    const char* summary;   // what the program does, for --help
    const char* version;
    int failure_status;    // the exit status of every report that ends it
    bool own_options;      // it parses options of its own: "--" is left for it
};
extern const pm_program_info pm_program;

// Takes the program name from argv[0], sets up the platform's start-up and
// the checked close of standard output at exit, and takes the options
// --help, --version and -- out of the count and the vector (a program with
// options of its own keeps "--", and everything after it, for itself).
void ppm_init(int* argc, char** argv);

// The usage line and the summary on standard output, and a successful end.
[[noreturn]] void pm_help();
[[noreturn]] void pm_usage(const char* synopsis);
// "<program>: <message>[ '<name>']", then "Try '<program> --help'".
[[noreturn]] void pm_usageerror(const char* message, const char* name);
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

#ifndef _WIN32
#include <dirent.h>

// For a program that goes on past the failure of one of its inputs (the
// batch program): reports that return, a progress line, and files read and
// written relative to a directory's descriptor, never through a symbolic
// link and never half-made.

// Opens /dev/null onto each standard descriptor (0 to 2) that is closed, so
// that no directory or file opened later is taken for one; called first.
void pm_openstandard();
// "<program>: '<about>': <message>", and the end, as pm_error.
[[noreturn]] void pm_errorabout(const char* about, const char* message);
// "<program>: ['<about>': ]<message>[: <text of error>]" on standard
// error; returns.
void pm_message(const char* about, const char* message, int error);
// "<program>: '<about>': <what> '<name>'[: <text of error>]"; returns.
void pm_messageon(const char* about, const char* what, const char* name, int error);
// text (at most 1023 bytes) escaped as reports show names, into out; with
// ascii, every byte beyond ASCII as an octal escape too (for Latin-1 text
// such as PNG's); without quotes, the backslash and the single quote stand
// as they are (for a name shown as the user knows it, not quoted).
struct pm_buffer;
const char* pm_escaped(pm_buffer* out, const char* text, bool ascii, bool quotes = true);
// before (as it is) and name (escaped as reports show names) on a line of
// standard output.
void pm_listname(const char* before, const char* name);
// Report lines written by another process, passed on as they are.
void pm_passon(const void* bytes, size_t count);
// record is called with what a report that ends the process said
// ("<message>[ '<name>'][: <reason>]", the name unescaped) just before the
// end, for a program that keeps its own record of failures.
void pm_onfailure(void (*record)(const char* what));
// Reports go to standard error unbuffered, each line in one write where the
// stream takes it. Once *stop is set (by the program's stop signal), a
// report that would wait for a slow reader of the stream is given up,
// also one that the signal interrupted halfway: a stop must not wait.
void pm_stopreports(const volatile sig_atomic_t* stop);
// Whether reports go to a terminal.
bool pm_terminal();
// The columns of the terminal that reports go to, as it is now; 0 where
// they go to none, or it does not say.
int pm_terminalwidth();
// "<program>: <text>" (ASCII) over the last progress line on a terminal,
// short of its last column: without the program's name where it does not
// fit, cut where even the text does not; null clears it. Reports clear it
// first.
void pm_progress(const char* text);

// The directory openers, by their names: "open" reports a failure and
// ends, "try" returns -1 with errno set; "dir" takes a name the user gave,
// through links as any program does; "pathat" a path below a directory's
// descriptor and "dirat" one entry of it, never through a link.

// Opens a directory named by the user (a link to one is followed), made
// first where make is set; *made, where given, tells whether it was.
int pm_opendir(const char* name, bool make, bool* made = nullptr);
// As pm_opendir(name, true) would open it, but never made: -1 where it is
// missing and could be made (its parent is a directory); the failures
// pm_opendir would report are reported.
int pm_opendirsoon(const char* name);
// Takes the lock of the directory dir for this process and those it
// forks, to their end, without waiting: false where another process holds
// it (a lock the file system cannot give is no failure).
bool pm_lockdir(int dir);
// Opens the directory path below dir (one component at a time, each made
// first where make is set, none through a link); "" is dir itself.
int pm_openpathat(int dir, const char* path, const char* shown, bool make);
// The same, but -1 where it cannot, with errno set and what failed
// ("cannot open", "cannot make") in *failed, for the caller to report.
int pm_trypathat(int dir, const char* path, bool make, const char** failed);
// Opens the directory entry of dir, not through a link: -1, with errno
// set, where it cannot, for the caller to report or pass over.
int pm_trydirat(int dir, const char* entry);
// Opens the regular file entry of dir to read, by its descriptor, never
// through a link, never waiting on a FIFO, its status in *status: -1 where
// it is not a regular file (a link, a socket, a device...). Reports made
// afterwards name it as shown, until pm_closefile.
struct stat;
int pm_openfileat(int dir, const char* entry, const char* shown, struct stat* status);
void pm_closefile(int fd);
// Opens the regular file entry of dir as pm_openfileat does, its status
// in *status where given: -1, with errno set, where it cannot, and EINVAL
// where it is not a regular file.
int pm_tryfileat(int dir, const char* entry, struct stat* status = nullptr);
// Up to count bytes from the start of the regular file entry of dir,
// opened as pm_openfileat opens it, into bytes: how many, or -1 where it
// cannot be opened or read or is not a regular file. Nothing is reported.
long pm_peekat(int dir, const char* entry, void* bytes, size_t count);
// Writes the whole file entry of dir: into a file of its own first, every
// write and the close checked, dated modified (null: now), its data synced
// to the disk where sync is set, then put in place, replacing an older
// one; returns 0. A failure is reported, but one
// of the file system as a whole (full, over quota, read-only), where no
// other file could be written either: then nothing is left of the file,
// and that errno is returned for the caller to stop writing. A file that
// dir refuses to create (EACCES, EPERM) is returned too, nothing made, for
// the caller to tell a folder's refusal from its output's.
int pm_writefileat(int dir, const char* entry, const void* bytes, size_t count, const struct timespec* modified,
                   bool sync);
// A listing of the directory dir from its start, through a descriptor of
// its own (a copy of dir shares its place in the listing, which another
// listing may have left at the end); null where it cannot be had.
DIR* pm_listdir(int dir);
// Whether error, of a write or of making a file or folder, is of the file
// system as a whole (full, over quota, read-only), not of one file.
bool pm_wholefilesystem(int error);
// Removes the named file that pm_writefileat has in the making, if any:
// for a stop signal's handler, as it only unlinks (async-signal-safe).
void pm_droptemp();
// Removes what pm_writefileat of the process writer may have left in the
// directory path below dir when that process was killed.
void pm_removetemp(int dir, const char* path, long writer);
// Whether the directory name (or, where it is still to be made, its
// parent) is dir or lies inside it, judged by device and inode, so that
// another path to the same directory (a bind mount, a link) counts too.
// Where the climb to the root cannot be made, it reports and ends.
bool pm_inside(const char* name, int dir);
#endif

// Storage that grows to the largest count x size asked of it and is kept
// for the next request: for a program that converts one input after another.
struct pm_buffer {
    void* data;
    size_t capacity;
};
void* pm_reserve(pm_buffer* buffer, size_t count, size_t size);
// The same, keeping the first used bytes that it holds: for storage that
// grows as it is filled.
void* pm_grow(pm_buffer* buffer, size_t used, size_t count, size_t size);
