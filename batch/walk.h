// The thumbnails to convert, found one at a time, so that memory does not
// grow with their number: every entry of SOURCE_DIR, or with -r of every
// .xvpics directory below it. Symbolic links are never followed.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include "convert.h"

// The thumbnails that failed in a run, or were skipped, and what was said
// of each, kept where asked (for --index): it grows with them alone.
struct failure_log {
    pm_buffer text;     // the dir, the name and what was said of each, each with its zero byte
    size_t used;
    pm_buffer starts;   // where each failure's dir begins in text
    size_t count;
};
// The failure of the thumbnail name of dir, and what was said of it.
void log_failure(failure_log* log, const char* dir, const char* name, const char* why);

struct walk_level {
    DIR* dir;
    size_t path_length;  // of the walk's path at this level
    bool thumbnails;     // a .xvpics directory, or SOURCE_DIR without -r
    unsigned long folder;  // of a directory of thumbnails: its place among them, from 1
};

struct source_walk {
    const char* source_shown;
    bool recursive;
    bool quiet;               // counting only: no reports
    bool folders_only;        // each folder of thumbnails given once, as a task of no name
    walk_level levels[64];
    int depth;
    char path[4096];          // of the directory being read, below SOURCE_DIR
    unsigned long entries;    // handed out or skipped
    unsigned long skipped;    // entries among thumbnails that are not regular files, and links
    unsigned long failed;     // directories that could not be read
    unsigned long thumbnail_dirs;  // directories whose entries are thumbnails, entered so far
    pm_buffer shown;
    bool has_output;          // OUTPUT_DIR, passed over where the walk meets it
    dev_t output_dev;
    ino_t output_ino;
    bool said_output;
    failure_log* skips;       // where set, each entry skipped among thumbnails, and why
    bool keep_folders;        // each folder of thumbnails entered kept in folders
    pm_buffer folders;        // their paths below SOURCE_DIR, each with its zero byte
    size_t folders_used;
};

// source is SOURCE_DIR's descriptor; its own entries are thumbnails
// without -r, or where it is a .xvpics itself (named so, or by its own
// name where it was given as "." or through a link). A quiet walk reports
// nothing; one that keeps its folders keeps the path of each folder of
// thumbnails it enters.
void start_walk(source_walk* walk, int source, const char* source_shown, bool recursive, bool source_is_xvpics,
                bool quiet = false, bool keep_folders = false);
// Passes over the directory output (OUTPUT_DIR's descriptor) wherever the
// walk meets it.
void pass_over_output(source_walk* walk, int output);
// The next entry to convert (or, for folders_only, the next folder of
// thumbnails); false once there is none.
bool next_task(source_walk* walk, batch_task* task);
// How many entries a walk would give: the names alone, no file opened and
// nothing reported, for the progress line's total.
unsigned long count_tasks(int source, const char* source_shown, bool recursive, bool source_is_xvpics);
// What SOURCE_DIR, not a .xvpics, holds without -r, before anything is made: thumbnails
// (one regular file at least that begins as one), other files alone (a
// folder of pictures), or nothing to convert; and whether a .xvpics lies
// below it, where it holds no thumbnail. Nothing is reported.
enum class source_kind { thumbnails, other_files, no_files };
source_kind judge_source(int source, const char* source_shown, bool* xvpics_below);
// Whether a .xvpics directory lies below SOURCE_DIR (source), as -r's walk
// would find it. Nothing is reported.
bool holds_xvpics(int source, const char* source_shown);
