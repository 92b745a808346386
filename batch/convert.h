// One thumbnail to one PNG, in a worker process.
#pragma once

#include <stdint.h>
#include <time.h>

#include "catalogue.h"
#include "encoder.h"
#include "names.h"
#include "tarvex.h"

// One thumbnail to convert: an entry of a directory below SOURCE_DIR. Its
// PNG goes to the same directory below OUTPUT_DIR, less a last ".xvpics".
struct batch_task {
    char dir[4096];        // relative to SOURCE_DIR, "" for SOURCE_DIR itself
    char name[256];
    unsigned long folder;  // that directory's place in the walk, from 1
};

// A PNG about to be put in place: the number of the worker's task, from
// 1, and the inode of the PNG it replaces (0 for none), in memory the
// worker shares with the parent, so that the parent can tell the new PNG
// from the old should the worker be killed while it puts it in place.
struct placing_note {
    uint32_t task;
    unsigned long long old;
};

// What a worker keeps from one thumbnail to the next: the directories of
// the last task, its encoder and storage that grows to the largest picture.
struct worker_state {
    int source_root;
    int output_root;
    const char* source_shown;  // SOURCE_DIR and OUTPUT_DIR as reports show them
    const char* output_shown;
    char dir[4096];
    int source_dir;            // -1 until a task names its directory
    int output_dir;            // -1 until a PNG is written there
    int output_error;          // why it could not be opened, when it was tried and could not
    png_encoder encoder;
    pm_buffer shown;           // the thumbnail's name as reports show it
    pm_buffer pixels;          // a picture read as a stream
    pm_buffer file;            // a thumbnail read whole
    const unsigned char* picture;  // the pixels of the thumbnail being converted
    char png_name[256];        // of the thumbnail being converted
    timespec modified;         // the thumbnail's time, its PNG's too
    uint64_t size;             // its size, CRC-32 and its name's, for its PNG's record
    uint32_t crc;
    uint32_t name_crc;
    bool builtin_icon;         // the thumbnail read is one of XV's built-in icons
    char imginfo[256];         // its IMGINFO text
    pm_buffer comment;         // that text as the PNG holds it
    bool force;                // convert even where the PNG is up to date
    bool output_new;           // OUTPUT_DIR was made by this run: no PNG can be up to date
    bool png_absent;           // the thumbnail being converted has no PNG yet: its folder was missing, or OUTPUT_DIR
    bool strip;                // write no text chunk
    bool best;                 // the smallest PNG of many tried, for more time
    bool fsync;                // each PNG's data synced before it is put in place
    placing_note* placing;     // where a worker tells that a PNG is about to be placed; null: nowhere
    const uint32_t* output_closed;  // set by the parent once the output takes no more files; null: never
    uint32_t task_number;      // the worker's count of its tasks, for placing
    size_t max_pixels;         // the largest picture converted
    const catalogue* known;    // the catalogue as the run found it
    const char* source_real;   // SOURCE_DIR's and OUTPUT_DIR's real paths, for links between them
    const char* output_real;
    timespec now;              // the run's start: when the facts it takes are seen
    thumbnail_facts facts;     // of the thumbnail being converted
};

// The largest picture converted unless the user says otherwise: far beyond
// XV's 80 x 60, far below what a forged header can ask for.
constexpr size_t default_max_pixels = size_t{4096} * 4096;

// What became of a task, as a worker tells the parent.
enum class task_outcome : unsigned char {
    converted,
    up_to_date,
    skipped,        // not a regular file, or a built-in icon
    folder_failed,  // its PNG's folder cannot be made (made set) or opened
    output_failed,  // the output takes no more files: full, over quota, read-only, not ours to write
    not_attempted,  // not up to date, and the output had taken no more files already
};
struct task_result {
    task_outcome outcome;
    bool made;
    int error;  // of the two failures
    bool catalogued;  // converted or up to date: its facts for the catalogue
    bool unchanged;   // up to date by its entry of the catalogue, whose facts these are
    bool builtin_icon;  // skipped: one of XV's built-in icons
    thumbnail_facts facts;
};

// Made once by the parent, with the compressor and the colour table, and
// copied by each worker it forks: a worker then needs nothing that could
// fail before its first thumbnail.
void start_worker_state(worker_state* state, int source_root, const char* source_shown, int output_root,
                        const char* output_shown);

// Sets state up for --best: the compressor at libdeflate's highest level.
void start_best(worker_state* state);
// Grows state's storage to what a thumbnail of XV's largest size takes, in
// the parent: so that a worker converts one without asking for memory, and
// a memory limit that leaves the workers none is one report before
// anything is made, not one a thumbnail.
void reserve_storage(worker_state* state);

// Opens the directory below OUTPUT_DIR (output_root) that the PNGs of the
// thumbnails of dir go to, made first where make is set, never through a
// link: -1 where it cannot be, with errno set and what failed ("cannot
// open", "cannot make") in *failed.
int open_output_of(int output_root, const char* dir, bool make, const char** failed);
// Why OUTPUT_DIR itself takes no new entries of this user's (not writable,
// or a read-only file system), where the PNGs of the task entered in state
// would need one there: they go directly into it, or their folder is
// missing (folder_missing) and its first component with it. 0 where none
// is needed or OUTPUT_DIR takes them. Like a full disk, that is the whole
// output's problem, not a folder's.
int output_refusal(const worker_state* state, bool folder_missing);
// Reports once that the folder of the PNGs of dir's thumbnails could not be
// had (failed and error, as open_output_of left them), about the source
// folder dir, in shown and shown_other; a symbolic link on its way below
// OUTPUT_DIR, which is never followed, is named as the reason.
void report_output_folder(const worker_state* state, pm_buffer* shown, pm_buffer* shown_other, const char* dir,
                          const char* failed, int error);
// What of a run's options its PNGs record (png_option_*).
uint8_t recorded_options(const worker_state* state);

// Opens the task's folders, its thumbnail's and, where it stands, its
// PNG's (state->output_dir; else -1, why in state->output_error).
void enter_task(worker_state* state, const batch_task* task);
// Whether the task's PNG is current (as png_is_current tells, with its
// entry of the catalogue), its facts then in *facts (and in *unchanged,
// where given, whether they are its entry's): then no folder is made for
// it and nothing is written.
bool up_to_date(worker_state* state, const batch_task* task, thumbnail_facts* facts, bool* unchanged = nullptr);
// Converts the task's thumbnail, unless its PNG is up to date and force is not set, or the output has taken no
// more files (output_closed). Any failure of the thumbnail's own reports
// and ends the worker.
task_result convert_thumbnail(worker_state* state, const batch_task* task);

// Its three stages. The thumbnail's pixels (at state->picture), and its
// descriptor, left open for pm_closefile so that reports name it; -1
// where it was skipped (not a regular file, or a built-in icon).
int read_thumbnail(worker_state* state, const batch_task* task, uint32_t* width, uint32_t* height);
// The picture as a PNG in state->encoder.png, with the thumbnail's IMGINFO
// text (unless stripped) and its record; returns its size.
size_t encode_thumbnail(worker_state* state, const unsigned char* pixels, uint32_t width, uint32_t height);
// That PNG into place below OUTPUT_DIR: converted, or one of the two
// failures that are not the thumbnail's own.
task_result write_png(worker_state* state, size_t size);
