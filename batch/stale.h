// --delete: the PNGs of a run's output folders whose thumbnails are gone.
#pragma once

#include "convert.h"
#include "walk.h"

struct stale_counts {
    unsigned long deleted;  // or, in a dry run, listed
    unsigned long failed;   // could not be deleted
};

// Walks the folders of thumbnails of SOURCE_DIR (with -r, every .xvpics
// below it) as the run did, and in the folder of each below OUTPUT_DIR
// removes every regular file NAME.png that carries this program's record
// and whose thumbnail NAME is no longer there; never another file. A dry
// run lists them, "deleting NAME", and removes nothing.
stale_counts delete_stale(const worker_state* state, bool recursive, bool source_is_xvpics, bool dry_run);
