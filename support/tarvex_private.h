// What tarvex's own sources share: the reports' shape, the input named in
// them, the stream buffers. Not for the programs, which include tarvex.h.
#pragma once

#include <stddef.h>
#include <stdio.h>

#include "tarvex.h"

namespace tarvex {

// The program's name as argv[0] gave it, for reports; null for the default.
extern const char* program_name;
// The named file being read, for reports about it; none for standard input.
extern const char* input_name;
// Set once a failed write has been reported, so that the close at exit does
// not report the same failure again.
extern bool write_failure_reported;

// Larger stream buffers than the 4 KiB a pipe or file gets by default: an
// eighth of the system calls for the same bytes. Half a pipe's 64 KiB, so
// that a flush of buffer and row together (musl writes both in one writev)
// still fits in the pipe instead of blocking halfway. The program opens one
// input at a time, and it reads through input_buffer.
constexpr size_t stream_buffer_size = size_t{32} << 10;
extern char input_buffer[stream_buffer_size];

// file, just opened, as the input being read: reports name it as shown,
// and it reads through input_buffer.
FILE* start_input(FILE* file, const char* shown);

[[noreturn]] void fail();
// "<program>: ['<about>': ]<message>[: <reason>]"; about may be null.
void report(const char* about, const char* message, int error);
// "<program>: ['<about>': ]<what>[ '<name>'][: <reason>]"; about and name
// may be null.
void report_on(const char* about, const char* what, const char* name, int error);
// "<program>: <what> '<name>'[: <reason>]", then the end.
[[noreturn]] void fail_on(const char* what, const char* name, int error);
// "<program> <version>" on standard output.
void show_version();
// Storage of bytes (at least one), or the report "out of memory".
void* allocate(size_t bytes);

// A mount as /proc/self/mountinfo tells it: its device, and where its
// root and its mount point lie, the root within its file system.
struct mount_entry {
    unsigned major, minor;
    char root[4096];
    char point[4096];
};
// The mount that the descriptor fd lies in, by its id in /proc/self/fdinfo;
// -1 where /proc does not say.
long mount_id_of(int fd);
// Where the directory dir lies within its file system, and that file
// system's device as mountinfo tells it: false where /proc does not say.
bool place_in_file_system(int dir, mount_entry* mount, char place[4096]);
// Whether the root of the mount of that id shows a directory at or below
// source_place (of source_mount's device): a bind mount.
bool binds_below(long id, const mount_entry* source_mount, const char* source_place);

}  // namespace tarvex
