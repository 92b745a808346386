// The worker pool: jobs processes, forked without exec and in the caller's
// process group, each converting thumbnail after thumbnail as the parent
// hands them out. A worker whose thumbnail fails reports it and exits, as
// the support library does; the parent counts that thumbnail and starts a
// new worker for the rest.
#pragma once

#include "convert.h"
#include "walk.h"

struct batch_counts {
    unsigned long converted;
    unsigned long up_to_date;
    unsigned long failed;
    unsigned long skipped;  // not regular files
    unsigned long total;    // to be handed out, where the progress line shows it
};

// Converts every task of walk. An INT, TERM, HUP or QUIT ends the workers,
// removes what they leave, and then ends the process by the same signal.
void run_pool(int jobs, source_walk* walk, const worker_state* prototype, batch_counts* counts);
