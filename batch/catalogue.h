// The catalogue: what this program knows of the archive it keeps in
// OUTPUT_DIR, as git's index is for a work tree. One file of its own there,
// catalogue_name, holds for each thumbnail converted into OUTPUT_DIR its
// folder and name, its size, times, inode and device, the size and time of
// the PNG it made, and what a page shows of it; for each folder where its
// thumbnails came from and the counts its page last had. It is a cache,
// never the truth: the PNGs' records are. A user may delete it at any time
// and loses nothing but the time of reading each thumbnail once more.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "tarvex.h"

constexpr char catalogue_name[] = ".xvpics-to-png-catalogue";

// What is known of a thumbnail and its PNG, as taken when it was last
// converted or checked.
struct thumbnail_facts {
    uint64_t size;
    uint64_t inode;
    uint64_t device;
    timespec modified;      // the thumbnail's modification time
    timespec changed;       // and its status-change time
    timespec seen;          // when these were taken: the start of that run
    uint64_t png_size;
    timespec png_modified;
    uint32_t width, height;
    uint8_t options;        // png_option_* the PNG was made with
    uint16_t comment_length;
    char comment[1024];     // the PNG's text, as it holds it
};

// An entry as a worker finds it: its facts, but for the comment, which is
// left where it lies.
struct catalogue_entry {
    thumbnail_facts facts;
    const char* comment;    // comment_length bytes
};

// A folder of thumbnails of the catalogue.
struct catalogue_folder {
    const char* below;      // the folder of its PNGs below OUTPUT_DIR
    const char* source;     // the real path of SOURCE_DIR of the run that listed it
    const char* dir;        // the folder of its thumbnails below that
    uint64_t device;        // the device its thumbnails were on
    uint32_t pngs, gone, failed;  // as its page last counted them
    size_t first, count;    // its entries, by their place in the catalogue
    bool replaced;          // listed again by this run: its entries are this run's
    bool walked;            // met by --delete's walk
    bool paged;             // has its page from this run
    bool dropped;           // emptied by --delete: it goes
};

// The catalogue as read at the start of a run (read-only from then on, so
// that every worker forked has it as it stands), and the one this run
// makes, written at its end.
struct catalogue {
    pm_buffer bytes;        // the file as read
    size_t length;
    size_t folder_count, entry_count;
    pm_buffer folders;      // catalogue_folder each
    pm_buffer entries;      // where each entry begins in bytes
    pm_buffer table;        // entries by folder and name: index + 1, 0 for none
    size_t table_size;
    pm_buffer folder_table; // folders by below, alike
    size_t folder_table_size;
};

// Reads the catalogue of OUTPUT_DIR (output_root, output_shown as reports
// show it) into c: one that is missing leaves c empty; one that is damaged
// or of another format is said once, and left out. Never a failure.
void read_catalogue(catalogue* c, int output_root, const char* output_shown);
// The entry of the thumbnail name whose PNGs go to below, or false.
bool find_entry(const catalogue* c, const char* below, const char* name, catalogue_entry* entry);
// The folder of c whose PNGs go to below, or null.
catalogue_folder* find_folder(const catalogue* c, const char* below);
catalogue_folder* folder_at(const catalogue* c, size_t i);

// This run's catalogue, grown as results come in.
void start_new_catalogue(const catalogue* old, const char* source_real);
// The facts of the thumbnail name of the source folder dir (a folder of
// the walk, its place folder); unchanged where they are its old entry's.
void add_entry(unsigned long folder, const char* dir, const char* name, const thumbnail_facts* facts, bool unchanged);
// Once every result is in: this run's entry of the thumbnail name whose
// PNGs go to below, or false.
bool find_run_entry(const char* below, const char* name, catalogue_entry* entry);
// A thumbnail as a strip of pictures shows it.
struct strip_item {
    const char* name;  // in the catalogue, while it stands
    uint32_t width, height;
};
// The first (in the names' natural order) at most most entries of the
// folder whose PNGs go to below, this run's or, where this run has none
// of it, the old catalogue's, into items: how many.
size_t first_entries(const char* below, size_t most, strip_item* items);
// How many entries this run has of the folder whose PNGs go to below.
size_t run_entries_of(const char* below);
// The counts of the page of the folder below, where this run has it.
void count_folder(const char* below, uint32_t pngs, uint32_t gone, uint32_t failed);
// Writes this run's catalogue to OUTPUT_DIR in place of the old one, as a
// PNG is written: the folders of the old that this run did not list again
// are kept as they were. A failure is said, and is no failure of the run.
void write_catalogue(int output_root, const char* output_shown);
