// --index: the archive as contact sheets, one static page a folder.
#pragma once

#include "convert.h"
#include "pool.h"
#include "walk.h"

// After a run: an index.html in each folder below OUTPUT_DIR of the run's
// folders of thumbnails (those its walk entered) that holds PNGs made
// here, and in OUTPUT_DIR, which also lists every folder of the catalogue
// with a page, from every run, with its counts. A page shows
// its folder's PNGs at their own size, by name, each with its name and its
// IMGINFO text, says where the original beside the .xvpics is gone, lists
// the thumbnails of it that failed with what was said of them (failures,
// the run's), and links to the pages of its subfolders and of OUTPUT_DIR.
// Names are text, never markup. A page is written like a PNG, and only
// where its content changed; an index.html that this program did not write
// is never replaced (each is said, and counted apart). The pages of
// the folders are written by jobs processes at once, their PNGs as this
// run's catalogue has them, without reading them again.
struct page_counts {
    unsigned long failed;   // could not be written
    unsigned long foreign;  // left alone: not this program's
};
// What stands as index.html in the folder output: nothing, one of this
// program's pages (they all begin alike), or anything else.
enum class page_found { none, ours, another };
page_found find_page(int output);
// Whether the folder output holds an index.html that is not one of this
// program's pages (they all begin alike): a user's own, never replaced,
// and then said, about shown.
bool page_left_alone(int output, const char* shown);
// A dry run (dry_run set) writes none: it lists each page that the run
// would write, where its content would change with the PNGs as they
// stand, and where a PNG of its folder would be made or deleted
// (page_pending).
page_counts write_indexes(const worker_state* state, const source_walk* walk, bool source_is_xvpics,
                          const failure_log* failures, int jobs, bool dry_run);
// A dry run's note that a PNG of the folder below would be made or deleted.
void page_pending(const char* below);
