// One thumbnail to one PNG, in a worker process.
#pragma once

#include <stdint.h>
#include <time.h>

#include "names.h"
#include "tarvex.h"

struct libdeflate_compressor;

// One thumbnail to convert: an entry of a directory below SOURCE_DIR. Its
// PNG goes to the same directory below OUTPUT_DIR, less a last ".xvpics".
struct batch_task {
    char dir[4096];        // relative to SOURCE_DIR, "" for SOURCE_DIR itself
    char name[256];
    unsigned long folder;  // that directory's place in the walk, from 1
};

// What a worker keeps from one thumbnail to the next: the directories of
// the last task, the compressor and storage that grows to the largest
// picture.
struct worker_state {
    int source_root;
    int output_root;
    const char* source_shown;  // SOURCE_DIR and OUTPUT_DIR as reports show them
    const char* output_shown;
    char dir[4096];
    int source_dir;            // -1 until a task names its directory
    int output_dir;            // -1 until a PNG is written there
    libdeflate_compressor* compressor;
    pm_buffer shown;           // the thumbnail's name as reports show it
    pm_buffer pixels;
    pm_buffer scanlines;
    pm_buffer png;
    pm_buffer alternative;     // a small picture's PNG in truecolour
    char png_name[256];        // of the thumbnail being converted
    timespec modified;         // the thumbnail's time, its PNG's too
    char imginfo[256];         // its IMGINFO text
    pm_buffer comment;         // that text as the PNG holds it
    bool force;                // convert even where the PNG is up to date
    bool strip;                // write no text chunk
    size_t max_pixels;         // the largest picture converted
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
    output_failed,  // the output takes no more files: full, over quota, read-only
};
struct task_result {
    task_outcome outcome;
    bool made;
    int error;  // of the two failures
};

// Made once by the parent, with the compressor and the colour table, and
// copied by each worker it forks: a worker then needs nothing that could
// fail before its first thumbnail.
void start_worker_state(worker_state* state, int source_root, const char* source_shown, int output_root,
                        const char* output_shown);

// Whether name.png in output_dir is a regular file with the time of the
// regular file name in source_dir: the PNG of that thumbnail as it is.
bool png_is_current(int source_dir, const char* name, int output_dir);

// Whether the task's PNG is current: then the thumbnail is neither read
// nor written, and no folder is made for it.
bool up_to_date(worker_state* state, const batch_task* task);
// Converts the task's thumbnail, unless its PNG is up to date (a regular
// file with the thumbnail's time) and force is not set. Any failure of the
// thumbnail's own reports and ends the worker.
task_result convert_thumbnail(worker_state* state, const batch_task* task);

// Its three stages. The thumbnail's pixels into state->pixels, and its
// stream, left open for pm_close; null where it was skipped (not a regular
// file, or a built-in icon).
FILE* read_thumbnail(worker_state* state, const batch_task* task, uint32_t* width, uint32_t* height);
// The picture as a PNG in state->png (indexed, or for black and white
// greyscale, or for a small picture truecolour where that is smaller);
// returns its size.
size_t encode_png(worker_state* state, const unsigned char* pixels, uint32_t width, uint32_t height);
// That PNG into place below OUTPUT_DIR: converted, or one of the two
// failures that are not the thumbnail's own.
task_result write_png(worker_state* state, size_t size);
