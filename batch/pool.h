// The worker pool: jobs processes, forked without exec and in the caller's
// process group, each converting thumbnail after thumbnail as the parent
// hands them out. A worker whose thumbnail fails reports it and exits, as
// the support library does; the parent counts that thumbnail and starts a
// new worker for the rest.
#pragma once

#include <signal.h>

#include "convert.h"
#include "walk.h"

struct batch_counts {
    unsigned long converted;
    unsigned long up_to_date;
    unsigned long failed;
    unsigned long skipped;  // not regular files, built-in icons
    unsigned long not_attempted;  // not up to date, once the output or their PNGs' folder takes no more
    unsigned long total;    // to be handed out, where the progress line shows it
    bool output_closed;     // the output took no more files
};

// The signals that stop a run: INT, TERM, HUP, QUIT.
inline constexpr int stop_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
// A stop where no worker is left to end: the file in the making goes, and
// the process ends by the same signal.
void end_by(int signal_number);
// Seconds on the monotonic clock.
double seconds_now();

// Has what a pool of jobs workers needs (its storage, the memory it shares
// with them, the reports' pipe), before anything is made: a failure is
// reported, and ends the process.
void ready_pool(int jobs);
// Converts every task of walk with that pool, the failures into failures
// where it is not null. An INT, TERM, HUP or QUIT (but one the caller
// ignored) ends the workers, removes what they leave, and then ends the
// process by the same signal.
void run_pool(source_walk* walk, const worker_state* prototype, batch_counts* counts, failure_log* failures);
