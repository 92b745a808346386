// --delete: the PNGs of a run's output folders whose thumbnails are gone.
#pragma once

#include "convert.h"
#include "walk.h"

struct stale_counts {
    unsigned long deleted;  // or, in a dry run, listed
    unsigned long failed;   // could not be deleted
};

// In the folder below OUTPUT_DIR of each folder of thumbnails that the
// run's walk entered (walk, which kept them), removes every regular file
// NAME.png that carries this program's record of the thumbnail NAME, where
// NAME is no longer there; never another file. A folder that lists nothing where a file system of its own should
// be (an empty mount point, or an unmounted disk's) is said and left
// alone. A folder of the catalogue from this SOURCE_DIR (source_real, its
// real path) that is gone goes too: its PNGs, its page and its folder
// where nothing else is left in it, unless the file system it was on is
// gone with it. A dry run lists each, "deleting NAME", and removes nothing.
stale_counts delete_stale(const worker_state* state, const source_walk* walk, bool recursive, const char* source_real,
                          bool dry_run);
