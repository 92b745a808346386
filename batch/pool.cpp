// The parent talks to each worker over a socket pair of its own: one
// message a batch of consecutive tasks, up to two batches in hand, so that
// a worker never waits for its next, and one short message back when a
// batch is done. Each task's result is kept in a page of memory the two
// share, with the count of tasks the worker has ended, written after each
// result, and the number of the task it has begun, written before: so
// when a worker's end of file tells that it has exited, the parent reads
// what became of every task it finished, and the first it did not, where
// it had begun it, is the one that ended it, exactly; the rest (all of
// them, for a worker killed between tasks) go to others. The
// workers' reports reach the parent through a pipe and go out from there,
// so that a progress line and a closed report stream are the parent's
// alone to handle.
//
// The stop signals (but those the caller ignored) are blocked in the
// parent but while it waits in ppoll and while it writes a report
// (as_parent), so that a stop is seen at once wherever it comes; a report
// that a slow reader keeps waiting is given up once it has come
// (pm_stopreports), and an alarm a second later ends a write that began
// waiting just after it. Once the output takes no more files, the parent
// says so in every worker's page, and the workers convert nothing more.
#include "pool.h"

#include "record.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr int in_hand = 2;            // batches
constexpr int batch_most = 64;        // tasks a batch
constexpr size_t batch_bytes = 16384;  // a batch message's most bytes
// Each batch takes a larger share of what has been handed out so far, up
// to batch_most: small at the start, so that every worker has work at
// once, and in a small run.
constexpr unsigned long batch_share = 8;
// How long the run waits for a worker to start, with none running, before
// it gives up.
constexpr double start_patience = 5;
// The pause after a worker could not be started, doubled at each failure
// in a row up to the longest, so that a process limit is no busy loop.
constexpr double first_pause = 0.01, longest_pause = 1;

volatile sig_atomic_t stop_signal = 0;

void note_stop(int signal_number) {
    stop_signal = signal_number;
    alarm(1);
}

void note_alarm(int) {
}

// What a worker tells the parent in memory they share. Its tasks are
// numbered from 1 in the order sent; the result of task n is at
// results[n % ring], where the parent reads it before that place is used
// again: there are never more than ring tasks in hand.
constexpr int ring = in_hand * batch_most;
struct shared_page {
    uint32_t begun;        // the last task the worker took up, 0 for none
    uint32_t finished;     // the last task whose result is written, 0 for none
    uint32_t output_closed;  // set by the parent: the output takes no more files
    placing_note placing;  // the last task whose PNG was about to be put in place
    char why[160];         // what the report that ended the worker said, "" until then
    task_result results[ring];
};
// A worker's shared pages: its results hold the catalogue's facts.

// A batch as sent: its tasks' records (see encode_task).
struct sent_batch {
    unsigned char* bytes;  // batch_bytes, the slot's own
    size_t length;
    int count;
    uint32_t first;        // the number of its first task
};

struct worker_slot {
    pid_t pid;  // 0: none
    int socket;
    shared_page* page;
    sent_batch batches[in_hand];
    int held;               // batches
    int accounted;          // tasks of the first batch already counted
    size_t accounted_at;    // where the first not counted begins
    uint32_t sent;          // the number of the last task sent
};

struct pool {
    worker_slot* slots;      // jobs workers, then the spare
    int jobs;
    bool spare_wanted;       // once a worker has ended on a thumbnail
    int reports[2];          // the pipe the workers report into
    source_walk* walk;
    const worker_state* prototype;
    batch_counts* counts;
    failure_log* failures;   // null: not kept
    pm_buffer returned;      // the records of a dead worker's tasks after the one that ended it
    size_t returned_used;
    size_t returned_at;      // the next to hand out
    unsigned long handed;    // tasks handed out so far
    batch_task next;
    bool has_next;
    sigset_t unblocked;      // the signal mask outside the waits
    sigset_t stops;          // the stop signals
    bool said_cannot_start;  // once a run
    double failing_since;    // when starting began to fail with no worker left; 0 while it does not
    double dying_since;      // when workers began to be killed before their first task, with no result since; 0: none
    double next_start;       // no worker is started before, after one could not be
    double start_pause;
    // The source folders (by their place in the walk) whose PNGs' folder
    // could not be had, as long as a task of theirs may still come back.
    unsigned long* failed_folders;
    int failed_folder_count;
    pm_buffer failed_folder_list;
    bool output_failed;      // the output takes no more PNGs: nothing more is written
    pm_buffer shown;
    pm_buffer shown_other;
};

[[noreturn]] void stop(pool* p);

// Whatever the parent does that may write a report (a slow reader can
// keep it waiting): done with the stop signals let in, and a stop that
// came acted on once they are kept out again.
template <typename Report>
void as_parent(pool* p, Report report) {
    sigprocmask(SIG_SETMASK, &p->unblocked, nullptr);
    report();
    sigprocmask(SIG_BLOCK, &p->stops, nullptr);
    if (stop_signal != 0)
        stop(p);
}

// The stop signals the run caught back to their default action.
void default_stops(const pool* p) {
    for (int signal_number : stop_signals)
        if (sigismember(&p->stops, signal_number))
            signal(signal_number, SIG_DFL);
}

void say(pool* p, const char* about, const char* message, int error) {
    as_parent(p, [&] { pm_message(about, message, error); });
}

bool folder_failed(const pool* p, unsigned long folder) {
    for (int i = 0; i < p->failed_folder_count; ++i)
        if (p->failed_folders[i] == folder)
            return true;
    return false;
}

// A task as a batch holds it: its folder's place, the lengths of its dir
// (two bytes) and name (one), then the two unterminated.
constexpr size_t record_head = sizeof(unsigned long) + 3;

// The record of task at out, if it fits in room: its size, else 0.
size_t encode_task(const batch_task* task, unsigned char* out, size_t room) {
    size_t dir_length = strlen(task->dir), name_length = strlen(task->name);
    size_t size = record_head + dir_length + name_length;
    if (size > room)
        return 0;
    memcpy(out, &task->folder, sizeof task->folder);
    out[sizeof task->folder] = static_cast<unsigned char>(dir_length >> 8);
    out[sizeof task->folder + 1] = static_cast<unsigned char>(dir_length);
    out[sizeof task->folder + 2] = static_cast<unsigned char>(name_length);
    memcpy(out + record_head, task->dir, dir_length);
    memcpy(out + record_head + dir_length, task->name, name_length);
    return size;
}

size_t record_size(const unsigned char* record) {
    size_t at = sizeof(unsigned long);
    return record_head + (size_t{record[at]} << 8 | record[at + 1]) + record[at + 2];
}

unsigned long folder_of(const unsigned char* record) {
    unsigned long folder;
    memcpy(&folder, record, sizeof folder);
    return folder;
}

// The task of the record at in, of at most room bytes: its size, or 0
// where it is not whole or too long.
size_t decode_task(const unsigned char* in, size_t room, batch_task* task) {
    if (room < record_head)
        return 0;
    size_t size = record_size(in), dir_length = size_t{in[sizeof task->folder]} << 8 | in[sizeof task->folder + 1];
    size_t name_length = size - record_head - dir_length;
    if (size > room || dir_length >= sizeof task->dir || name_length >= sizeof task->name)
        return 0;
    task->folder = folder_of(in);
    memcpy(task->dir, in + record_head, dir_length);
    task->dir[dir_length] = '\0';
    memcpy(task->name, in + record_head + dir_length, name_length);
    task->name[name_length] = '\0';
    return size;
}

// The records of tasks to hand out again, those of a dead worker after
// the one that ended it.
void give_back(pool* p, const unsigned char* records, size_t length) {
    // Those handed out again make room first: the queue holds no more
    // than the tasks that were in hand.
    if (p->returned_at > 0) {
        auto* kept = static_cast<unsigned char*>(p->returned.data);
        memmove(kept, kept + p->returned_at, p->returned_used - p->returned_at);
        p->returned_used -= p->returned_at;
        p->returned_at = 0;
    }
    auto* bytes = static_cast<unsigned char*>(pm_grow(&p->returned, p->returned_used, p->returned_used + length, 1));
    memcpy(bytes + p->returned_used, records, length);
    p->returned_used += length;
}

// The next task into p->next, if any; none of a folder whose PNGs cannot
// be written, and none at all once the output takes no more. The walk
// reports folders and links it passes by: the caller lets them out.
bool next_of_all(pool* p) {
    while (!p->has_next) {
        if (p->returned_at < p->returned_used) {
            const auto* bytes = static_cast<const unsigned char*>(p->returned.data);
            p->returned_at += decode_task(bytes + p->returned_at, p->returned_used - p->returned_at, &p->next);
            if (p->returned_at == p->returned_used)
                p->returned_at = p->returned_used = 0;
        } else if (!next_task(p->walk, &p->next)) {
            return false;
        }
        p->has_next = !folder_failed(p, p->next.folder);
        if (!p->has_next)
            ++p->counts->not_attempted;
    }
    return true;
}

bool fetch_task(pool* p) {
    if (p->has_next)
        return true;
    bool more = false;
    as_parent(p, [&] { more = next_of_all(p); });
    return more;
}

// Up to most tasks into batch, with the signal mask set once for all.
void fill_batch(pool* p, sent_batch* batch, int most) {
    batch->length = 0;
    batch->count = 0;
    as_parent(p, [&] {
        while (batch->count < most && next_of_all(p)) {
            size_t size = encode_task(&p->next, batch->bytes + batch->length, batch_bytes - batch->length);
            if (size == 0)
                break;  // it is the next batch's first
            batch->length += size;
            ++batch->count;
            p->has_next = false;
        }
    });
}

// A worker's page, for the record of its failure.
shared_page* worker_page = nullptr;

// The report that ends a worker, kept for the parent before the end.
void tell_failure(const char* what) {
    snprintf(worker_page->why, sizeof worker_page->why, "%s", what);
}

[[noreturn]] void work(int socket, shared_page* page, const worker_state* prototype) {
    worker_state state = *prototype;
    state.placing = &page->placing;
    state.output_closed = &page->output_closed;
    worker_page = page;
    pm_onfailure(tell_failure);
    static unsigned char batch[batch_bytes];
    batch_task task;
    uint32_t number = 0;
    for (;;) {
        ssize_t got = recv(socket, batch, sizeof batch, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            exit(0);  // the parent has no more, or is gone
        for (size_t at = 0, size; at < static_cast<size_t>(got); at += size) {
            size = decode_task(batch + at, static_cast<size_t>(got) - at, &task);
            if (size == 0)
                exit(0);
            state.task_number = ++number;
            __atomic_store_n(&page->begun, number, __ATOMIC_RELEASE);
            page->results[number % ring] = convert_thumbnail(&state, &task);
            __atomic_store_n(&page->finished, number, __ATOMIC_RELEASE);
        }
        const unsigned char done = 1;
        if (send(socket, &done, sizeof done, MSG_NOSIGNAL) != 1)
            exit(0);
    }
}


void pass_on_reports(pool* p);

bool any_worker(const pool* p) {
    for (int i = 0; i <= p->jobs; ++i)
        if (p->slots[i].pid != 0)
            return true;
    return false;
}

// A worker that cannot be started (no socket pair, no fork: error; or
// killed by signal_number before its first task) is said once a run and
// tried again after a pause that grows, while others run or for
// start_patience with none: then the run gives up, with the reason.
void cannot_start(pool* p, int error, int signal_number = 0) {
    char trying[80], given_up[64];
    snprintf(trying, sizeof trying, "cannot start a worker, trying again: it was killed by signal %d", signal_number);
    snprintf(given_up, sizeof given_up, "cannot start a worker: it was killed by signal %d", signal_number);
    if (!p->said_cannot_start)
        say(p, nullptr, signal_number != 0 ? trying : "cannot start a worker, trying again", error);
    p->said_cannot_start = true;
    double now = seconds_now();
    p->next_start = now + p->start_pause;
    p->start_pause = p->start_pause * 2 < longest_pause ? p->start_pause * 2 : longest_pause;
    // Workers that are killed before their first task may be forked and
    // run side by side: patience runs out unless a result comes.
    double* since = signal_number != 0 ? &p->dying_since : &p->failing_since;
    if (signal_number == 0 && any_worker(p)) {
        p->failing_since = 0;
        return;
    }
    if (*since == 0) {
        *since = now;
    } else if (now - *since > start_patience) {
        pass_on_reports(p);
        as_parent(p, [&] {
            if (signal_number != 0)
                pm_error(given_up);
            errno = error;
            pm_perror("cannot start a worker");
        });
    }
}

// The slot emptied for another worker, keeping its storage.
void empty_slot(worker_slot* slot) {
    worker_slot emptied = {};
    emptied.page = slot->page;
    for (int b = 0; b < in_hand; ++b)
        emptied.batches[b].bytes = slot->batches[b].bytes;
    *slot = emptied;
}

// Forks a worker into slot i: 0, or the errno of what failed.
int fork_worker(pool* p, int i) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
        return errno;
    worker_slot* slot = &p->slots[i];
    memset(slot->page, 0, sizeof *slot->page);
    slot->page->output_closed = p->output_failed;
    pid_t pid = fork();
    if (pid < 0) {
        int error = errno;
        close(pair[0]);
        close(pair[1]);
        return error;
    }
    if (pid == 0) {
        for (int other = 0; other <= p->jobs; ++other)
            if (p->slots[other].pid != 0)
                close(p->slots[other].socket);
        close(pair[0]);
        dup2(p->reports[1], STDERR_FILENO);
        close(p->reports[0]);
        close(p->reports[1]);
        default_stops(p);
        sigprocmask(SIG_SETMASK, &p->unblocked, nullptr);
        work(pair[1], slot->page, p->prototype);
    }
    close(pair[1]);
    empty_slot(slot);
    slot->pid = pid;
    slot->socket = pair[0];
    return 0;
}

// Starts a worker in slot i, the spare if there is one; false where it
// cannot, to be tried again.
bool start_worker(pool* p, int i) {
    worker_slot* spare = &p->slots[p->jobs];
    if (spare->pid != 0) {
        // The two trade places, storage and all.
        worker_slot emptied = p->slots[i];
        p->slots[i] = *spare;
        *spare = emptied;
        empty_slot(spare);
    } else if (seconds_now() < p->next_start) {
        return false;
    } else if (int error = fork_worker(p, i)) {
        cannot_start(p, error);
        return false;
    }
    p->failing_since = 0;
    if (p->dying_since == 0)
        p->start_pause = first_pause;
    return true;
}

void pass_on_reports(pool* p) {
    char bytes[65536];
    for (;;) {
        ssize_t got = read(p->reports[0], bytes, sizeof bytes);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return;
        as_parent(p, [&] { pm_passon(bytes, static_cast<size_t>(got)); });
    }
}

// What a worker killed on task left in the folder its PNG was going to.
void remove_leftover(pool* p, const batch_task* task, pid_t pid) {
    const char* failed = nullptr;
    int output = open_output_of(p->prototype->output_root, task->dir, false, &failed);
    if (output >= 0) {
        pm_removetemp(output, "", static_cast<long>(pid));
        close(output);
    }
}

// Whether the PNG of a task whose worker was killed stands whole all the
// same: put in place, the last step of a conversion, just before the kill.
// It is not the PNG it was to replace (replacing, its inode; with --force
// that one may have the same record).
bool png_in_place(const pool* p, const batch_task* task, unsigned long long replacing) {
    const char* failed = nullptr;
    int source = pm_trypathat(p->prototype->source_root, task->dir, false, &failed);
    int output = source < 0 ? -1 : open_output_of(p->prototype->output_root, task->dir, false, &failed);
    char png[256];
    struct stat placed;
    static thumbnail_facts placed_facts;
    bool in_place = output >= 0 && png_name_of(task->name, png) && fstatat(output, png, &placed, AT_SYMLINK_NOFOLLOW) == 0 &&
                    static_cast<unsigned long long>(placed.st_ino) != replacing &&
                    png_is_current(source, task->name, output, recorded_options(p->prototype), nullptr,
                                   p->prototype->now, &placed_facts);
    if (source >= 0)
        close(source);
    if (output >= 0)
        close(output);
    return in_place;
}

// The first task in the slot's hands not yet counted: false where there
// is none.
bool first_in_hand(const worker_slot* slot, batch_task* task) {
    if (slot->held == 0)
        return false;
    const sent_batch* batch = &slot->batches[0];
    return decode_task(batch->bytes + slot->accounted_at, batch->length - slot->accounted_at, task) != 0;
}

void count_result(pool* p, const batch_task* task, const task_result* result);

// Counts each task in the slot's hands up to the number through, whose
// results the worker has written; a batch wholly counted leaves the hand.
void account(pool* p, worker_slot* slot, uint32_t through) {
    while (slot->held > 0) {
        sent_batch* batch = &slot->batches[0];
        if (slot->accounted == batch->count) {
            unsigned char* bytes = batch->bytes;
            for (int b = 1; b < slot->held; ++b)
                slot->batches[b - 1] = slot->batches[b];
            slot->batches[slot->held - 1].bytes = bytes;
            --slot->held;
            slot->accounted = 0;
            slot->accounted_at = 0;
            continue;
        }
        uint32_t number = batch->first + static_cast<uint32_t>(slot->accounted);
        if (number > through)
            return;
        batch_task task;
        first_in_hand(slot, &task);
        // The task leaves the hand first: a failed folder is kept as long
        // as a task of its own is still in hand.
        ++slot->accounted;
        slot->accounted_at += record_size(batch->bytes + slot->accounted_at);
        const task_result* result = &slot->page->results[number % ring];
        p->dying_since = 0;
        count_result(p, &task, result);
    }
}

uint32_t finished_of(const worker_slot* slot) {
    return __atomic_load_n(&slot->page->finished, __ATOMIC_ACQUIRE);
}

uint32_t begun_of(const worker_slot* slot) {
    return __atomic_load_n(&slot->page->begun, __ATOMIC_ACQUIRE);
}

bool take_pending(pool* p, worker_slot* slot);

// Waits for the worker pid to end, without reaping it: until it is
// reaped, no other process (another run's worker) can have its PID, and so
// the name of its file in the making. The signal that ended it, or 0.
int wait_dead(pid_t pid) {
    siginfo_t info = {};
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    return info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED ? info.si_status : 0;
}

void reap(pid_t pid) {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// Whether the signal is waiting for the parent, blocked.
bool pending(int signal_number) {
    sigset_t waiting;
    return sigpending(&waiting) == 0 && sigismember(&waiting, signal_number);
}

void bury(pool* p, worker_slot* slot) {
    int signal_number = wait_dead(slot->pid);
    // Ended by the signal that stops the run (Ctrl-C reaches the whole
    // process group): that is the run's stop, not its thumbnail's failure.
    // The parent's own is pending by now, sent before the worker's end.
    if (signal_number != 0 && sigismember(&p->stops, signal_number) && pending(signal_number)) {
        stop_signal = signal_number;
        stop(p);
    }
    // Every task it finished counts, also where its end was found by a
    // batch that could not be sent; the next one in hand ended it, where
    // it had begun it.
    take_pending(p, slot);
    account(p, slot, finished_of(slot));
    batch_task first;
    bool in_hand = first_in_hand(slot, &first);
    bool ended_on_task = in_hand && begun_of(slot) == finished_of(slot) + 1;
    // A worker that ended on its own report has removed its file in the
    // making; one that was killed could not.
    if (signal_number != 0 && ended_on_task)
        remove_leftover(p, &first, slot->pid);
    reap(slot->pid);
    // The worker is gone from its slot first: a report below may let a stop
    // in, which must not signal a process already waited for.
    close(slot->socket);
    slot->pid = 0;
    if (!in_hand) {
        slot->held = 0;
        return;
    }
    // The tasks after the one that ended it go to other workers; all of
    // them, where it was killed between tasks.
    const sent_batch* batch = &slot->batches[0];
    size_t after = slot->accounted_at + (ended_on_task ? record_size(batch->bytes + slot->accounted_at) : 0);
    give_back(p, batch->bytes + after, batch->length - after);
    for (int b = 1; b < slot->held; ++b)
        give_back(p, slot->batches[b].bytes, slot->batches[b].length);
    slot->held = 0;
    if (!ended_on_task) {
        // Killed before its first task: it could not start.
        if (begun_of(slot) == 0)
            cannot_start(p, 0, signal_number);
        return;
    }
    p->spare_wanted = true;
    uint32_t number = finished_of(slot) + 1;
    bool placing = __atomic_load_n(&slot->page->placing.task, __ATOMIC_ACQUIRE) == number;
    if (signal_number != 0 && placing && png_in_place(p, &first, slot->page->placing.old)) {
        ++p->counts->converted;
        return;
    }
    ++p->counts->failed;
    char message[64];
    snprintf(message, sizeof message, "its conversion was killed by signal %d", signal_number);
    slot->page->why[sizeof slot->page->why - 1] = '\0';
    if (p->failures != nullptr)
        log_failure(p->failures, first.dir, first.name, signal_number != 0 ? message : slot->page->why);
    if (signal_number != 0) {
        pass_on_reports(p);
        say(p, shown_name(&p->shown, p->prototype->source_shown, first.dir, first.name), message, 0);
    }
}

// Whether one of the records from..to is of the folder.
bool holds_folder(const unsigned char* from, const unsigned char* to, unsigned long folder) {
    for (; from < to; from += record_size(from))
        if (folder_of(from) == folder)
            return true;
    return false;
}

// Whether a task of the folder (by its place in the walk) may still come
// back: one in hand, returned or next, or one the walk has yet to give.
bool may_come_back(const pool* p, unsigned long folder) {
    if (folder >= p->walk->thumbnail_dirs || (p->has_next && p->next.folder == folder))
        return true;
    for (int i = 0; i <= p->jobs; ++i) {
        const worker_slot* slot = &p->slots[i];
        for (int b = 0; b < slot->held; ++b) {
            const sent_batch* batch = &slot->batches[b];
            if (holds_folder(batch->bytes + (b == 0 ? slot->accounted_at : 0), batch->bytes + batch->length, folder))
                return true;
        }
    }
    const auto* returned = static_cast<const unsigned char*>(p->returned.data);
    return holds_folder(returned + p->returned_at, returned + p->returned_used, folder);
}

// The folder of a task's PNG could not be made or opened: said once, about
// that folder and the source folder whose thumbnails were bound for it,
// and counted once, as a failure of no thumbnail of its own. It is kept
// while a task of its folder may come back.
void output_folder_failed(pool* p, const batch_task* task, const task_result* result) {
    if (folder_failed(p, task->folder)) {
        ++p->counts->not_attempted;
        return;
    }
    int kept = 0;
    for (int i = 0; i < p->failed_folder_count; ++i)
        if (may_come_back(p, p->failed_folders[i]))
            p->failed_folders[kept++] = p->failed_folders[i];
    p->failed_folder_count = kept;
    if (may_come_back(p, task->folder)) {
        p->failed_folders = static_cast<unsigned long*>(pm_grow(&p->failed_folder_list, sizeof(unsigned long) * kept,
                                                                static_cast<size_t>(kept) + 1, sizeof(unsigned long)));
        p->failed_folders[p->failed_folder_count++] = task->folder;
    }
    ++p->counts->failed;
    as_parent(p, [&] {
        report_output_folder(p->prototype, &p->shown, &p->shown_other, task->dir, result->made ? "cannot make" : "cannot open",
                             result->error);
    });
}

// The output takes no more PNGs (a full disk, a quota, a read-only file
// system, an OUTPUT_DIR this user cannot write): said once, about
// OUTPUT_DIR, counted as one failure. The workers are told: from then on
// each thumbnail is still found up to date or not, by the same checks, but
// none is converted; those are not attempted. So the counts add up to the
// thumbnails seen, the same in every run.
void output_failed(pool* p, const task_result* result) {
    if (p->output_failed) {
        ++p->counts->not_attempted;
        return;
    }
    p->output_failed = true;
    p->counts->output_closed = true;
    for (int i = 0; i <= p->jobs; ++i)
        __atomic_store_n(&p->slots[i].page->output_closed, 1, __ATOMIC_RELEASE);
    ++p->counts->failed;
    say(p, p->prototype->output_shown, "cannot take the PNGs", result->error);
}

void count_result(pool* p, const batch_task* task, const task_result* result) {
    if (result->catalogued)
        add_entry(task->folder, task->dir, task->name, &result->facts, result->unchanged);
    switch (result->outcome) {
    case task_outcome::converted:
        ++p->counts->converted;
        break;
    case task_outcome::up_to_date:
        ++p->counts->up_to_date;
        break;
    case task_outcome::skipped:
        ++p->counts->skipped;
        if (p->walk->skips != nullptr)
            log_failure(p->walk->skips, task->dir, task->name, result->builtin_icon ? "a built-in icon" : "not a regular file");
        break;
    case task_outcome::folder_failed:
        output_folder_failed(p, task, result);
        break;
    case task_outcome::output_failed:
        output_failed(p, result);
        break;
    case task_outcome::not_attempted:
        ++p->counts->not_attempted;
        break;
    }
}

// Counts what the worker has done by each batch it says is done; false
// once its socket has ended: it has exited.
bool take_pending(pool* p, worker_slot* slot) {
    for (;;) {
        unsigned char done;
        ssize_t got = recv(slot->socket, &done, sizeof done, MSG_DONTWAIT);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return true;
        if (got <= 0)
            return false;
        account(p, slot, finished_of(slot));
    }
}

void take_results(pool* p, worker_slot* slot) {
    if (!take_pending(p, slot))
        bury(p, slot);
}

// Hands batches to every worker with room, starting workers where needed,
// one to each before a second to any, so that every worker is used once
// there are as many thumbnails; returns how many batches are in hand.
int hand_out(pool* p) {
    for (int round = 1; round <= in_hand; ++round) {
        for (int i = 0; i < p->jobs; ++i) {
            worker_slot* slot = &p->slots[i];
            while (slot->held < round && fetch_task(p)) {
                if (slot->pid == 0 && !start_worker(p, i))
                    break;
                unsigned long share = p->handed / (batch_share * static_cast<unsigned long>(p->jobs));
                int most = share < 1 ? 1 : share > batch_most ? batch_most : static_cast<int>(share);
                sent_batch* batch = &slot->batches[slot->held];
                fill_batch(p, batch, most);
                if (batch->count == 0)
                    break;
                if (send(slot->socket, batch->bytes, batch->length, MSG_NOSIGNAL) != static_cast<ssize_t>(batch->length)) {
                    give_back(p, batch->bytes, batch->length);
                    bury(p, slot);
                    break;
                }
                batch->first = slot->sent + 1;
                slot->sent += static_cast<uint32_t>(batch->count);
                ++slot->held;
                p->handed += static_cast<unsigned long>(batch->count);
            }
        }
    }
    int held = 0;
    for (int i = 0; i < p->jobs; ++i)
        held += p->slots[i].held;
    return held;
}

// What is done of all there is, in the longest of its forms that fits the
// terminal as it is now (it may have been resized since the last line).
void show_progress(pool* p) {
    static const char* const forms[] = {
        "%lu of %lu: %lu converted, %lu up to date, %lu failed",
        "%lu/%lu: %lu converted, %lu up to date, %lu failed",
        "%lu/%lu: %lu conv, %lu up, %lu failed",
    };
    const batch_counts* c = p->counts;
    unsigned long done = c->converted + c->up_to_date + c->failed + c->skipped + c->not_attempted;
    size_t width = static_cast<size_t>(pm_terminalwidth());
    char text[160];
    for (const char* form : forms) {
        int length = snprintf(text, sizeof text, form, done, c->total, c->converted, c->up_to_date, c->failed);
        if (width == 0 || static_cast<size_t>(length) < width)
            break;
    }
    as_parent(p, [&] { pm_progress(text); });
}

// Whether the worker pid has ended by the time deadline (not reaped).
bool ended_by(pid_t pid, double deadline) {
    for (;;) {
        siginfo_t info = {};
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0)
            return true;
        if (seconds_now() >= deadline)
            return false;
        const timespec pause = {0, 5000000};
        nanosleep(&pause, nullptr);
    }
}

[[noreturn]] void stop(pool* p) {
    int signal_number = stop_signal;
    // A stopped worker takes the signal once it runs again; one that has
    // not ended within half a second is killed, so that the run ends
    // within its second.
    for (int i = 0; i <= p->jobs; ++i)
        if (p->slots[i].pid != 0) {
            kill(p->slots[i].pid, signal_number);
            kill(p->slots[i].pid, SIGCONT);
        }
    double deadline = seconds_now() + 0.5;
    for (int i = 0; i <= p->jobs; ++i) {
        worker_slot* slot = &p->slots[i];
        if (slot->pid == 0)
            continue;
        if (!ended_by(slot->pid, deadline))
            kill(slot->pid, SIGKILL);
        wait_dead(slot->pid);
        // Only the task it was on can have left a file in the making: the
        // first after those it finished, where it had begun it.
        uint32_t number = finished_of(slot) + 1;
        if (begun_of(slot) != number)
            number = 0;
        batch_task task;
        for (int b = 0; b < slot->held; ++b) {
            const sent_batch* batch = &slot->batches[b];
            if (number < batch->first || number >= batch->first + static_cast<uint32_t>(batch->count))
                continue;
            const unsigned char* record = batch->bytes;
            for (uint32_t n = batch->first; n < number; ++n)
                record += record_size(record);
            if (decode_task(record, static_cast<size_t>(batch->bytes + batch->length - record), &task) != 0)
                remove_leftover(p, &task, slot->pid);
        }
        reap(slot->pid);
    }
    pm_progress(nullptr);
    // What the run found out is kept, for the next to read less, where
    // the output still takes files.
    if (!p->output_failed)
        write_catalogue(p->prototype->output_root, p->prototype->output_shown);
    signal(signal_number, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal_number);
    raise(signal_number);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    _exit(128 + signal_number);
}

}  // namespace

void end_by(int signal_number) {
    pm_droptemp();
    signal(signal_number, SIG_DFL);
    raise(signal_number);
}

double seconds_now() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}


namespace {

// The run's pool, static as all the program's storage is kept to its end.
pool the_pool;
pollfd* waits;   // a wait for the reports, then one for each worker
int* waiting;    // the slot of each wait after the first

}  // namespace

void ready_pool(int jobs) {
    pool& p = the_pool;
    static pm_buffer slots, stores, wait_buffer, waiting_buffer;
    p.jobs = jobs;
    auto slot_count = static_cast<size_t>(jobs) + 1;
    p.slots = static_cast<worker_slot*>(pm_reserve(&slots, slot_count, sizeof(worker_slot)));
    // Each slot's batches as sent, and the page it shares with its worker.
    auto* store = static_cast<unsigned char*>(pm_reserve(&stores, slot_count * in_hand, batch_bytes));
    size_t page_size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size_t page_bytes = (sizeof(shared_page) + page_size - 1) / page_size * page_size;
    void* pages = mmap(nullptr, slot_count * page_bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED)
        pm_perror("cannot share memory with the workers");
    for (size_t i = 0; i < slot_count; ++i) {
        p.slots[i] = worker_slot{};
        p.slots[i].page = reinterpret_cast<shared_page*>(static_cast<unsigned char*>(pages) + i * page_bytes);
        for (int b = 0; b < in_hand; ++b)
            p.slots[i].batches[b].bytes = store + (i * in_hand + static_cast<size_t>(b)) * batch_bytes;
    }
    waits = static_cast<pollfd*>(pm_reserve(&wait_buffer, static_cast<size_t>(jobs) + 1, sizeof(pollfd)));
    waiting = static_cast<int*>(pm_reserve(&waiting_buffer, static_cast<size_t>(jobs) + 1, sizeof(int)));
    p.start_pause = first_pause;
    if (pipe(p.reports) != 0)
        pm_perror("cannot make a pipe");
    fcntl(p.reports[0], F_SETFL, O_NONBLOCK);
}

namespace {

// The stop signals caught, and let through only while the parent waits.
void catch_stops(pool* p) {
    // Without SA_RESTART, so that a stop ends a write that waits.
    struct sigaction action = {};
    action.sa_handler = note_stop;
    // A signal the caller ignored (nohup, trap '') stays ignored, here and
    // in the workers, as a shell expects.
    sigemptyset(&p->stops);
    for (int signal_number : stop_signals) {
        struct sigaction before;
        if (sigaction(signal_number, nullptr, &before) == 0 && before.sa_handler == SIG_IGN)
            continue;
        sigaction(signal_number, &action, nullptr);
        sigaddset(&p->stops, signal_number);
    }
    sigprocmask(SIG_BLOCK, &p->stops, &p->unblocked);
    pm_stopreports(&stop_signal);
    struct sigaction alarm_action = {};
    alarm_action.sa_handler = note_alarm;
    sigaction(SIGALRM, &alarm_action, nullptr);
}

// Every worker sees its end of file and exits; then every report is in.
void end_pool(pool* p) {
    for (int i = 0; i <= p->jobs; ++i)
        if (p->slots[i].pid != 0)
            shutdown(p->slots[i].socket, SHUT_WR);
    for (int i = 0; i <= p->jobs; ++i)
        if (p->slots[i].pid != 0)
            bury(p, &p->slots[i]);
    close(p->reports[1]);
    fcntl(p->reports[0], F_SETFL, 0);
    pass_on_reports(p);
    close(p->reports[0]);
    as_parent(p, [] { pm_progress(nullptr); });
    // From here (--delete, the pages) a stop ends the process at once, as
    // by default, but for the file in the making.
    for (int signal_number : stop_signals)
        if (sigismember(&p->stops, signal_number))
            signal(signal_number, end_by);
    sigprocmask(SIG_SETMASK, &p->unblocked, nullptr);
}

}  // namespace

void run_pool(source_walk* walk, const worker_state* prototype, batch_counts* counts, failure_log* failures) {
    pool& p = the_pool;
    int jobs = p.jobs;
    p.walk = walk;
    p.prototype = prototype;
    p.counts = counts;
    p.failures = failures;

    catch_stops(&p);
    double started = seconds_now(), shown = 0;
    for (;;) {
        int held = hand_out(&p);
        if (held == 0 && !fetch_task(&p))
            break;
        // Where thumbnails fail, each ends its worker: a spare forked while
        // the others work takes its place at once.
        // A spare that cannot be forked is not tried again until another
        // worker ends: it sets no pause for the workers that must start.
        if (p.spare_wanted && p.slots[jobs].pid == 0 && seconds_now() >= p.next_start && fetch_task(&p))
            if (fork_worker(&p, jobs) != 0)
                p.spare_wanted = false;
        int count = 0;
        waits[count++] = {p.reports[0], POLLIN, 0};
        for (int i = 0; i < jobs; ++i)
            if (p.slots[i].pid != 0) {
                waiting[count] = i;
                waits[count++] = {p.slots[i].socket, POLLIN, 0};
            }
        // No worker could be started: wait for the next try.
        double wait = held == 0 ? p.next_start - seconds_now() : 0.1;
        wait = wait < 0.001 ? 0.001 : wait;
        timespec timeout = {static_cast<time_t>(wait), static_cast<long>((wait - static_cast<double>(static_cast<time_t>(wait))) * 1e9)};
        ppoll(waits, static_cast<nfds_t>(count), &timeout, &p.unblocked);
        if (stop_signal != 0)
            stop(&p);
        if (waits[0].revents != 0)
            pass_on_reports(&p);
        for (int w = 1; w < count; ++w)
            if (waits[w].revents != 0)
                take_results(&p, &p.slots[waiting[w]]);
        double now = seconds_now();
        if (now - started > 1 && now - shown >= 0.1) {
            show_progress(&p);
            shown = now;
        }
    }
    end_pool(&p);
}
