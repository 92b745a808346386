// The parent talks to each worker over a socket pair of its own, one
// message a task and one task_result back, with up to two tasks in hand,
// so that a worker never waits for its next. A worker's end of file tells
// that it has exited; the first task in its hands is the one that ended
// it. The workers' reports reach the parent through a pipe and go out from
// there, so that a progress line and a closed report stream are the
// parent's alone to handle.
//
// The stop signals are blocked in the parent but while it waits in ppoll
// and while it writes a report (as_parent), so that a stop is seen at once
// wherever it comes; a report that a slow reader keeps waiting is given up
// once it has come (pm_stopreports), and an alarm a second later ends a
// write that began waiting just after it.
#include "pool.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr int in_hand = 2;
constexpr int stop_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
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

struct worker_slot {
    pid_t pid;  // 0: none
    int socket;
    batch_task tasks[in_hand];
    char why[160];                 // what the report that ended it said, "" until then
    bool placing;                  // the first task's PNG was about to be put in place
    unsigned long long replacing;  // the inode of the PNG it replaces then, 0 for none
    int held;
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
    batch_task* returned;    // tasks of a dead worker after the one that failed
    int returned_count;
    batch_task next;
    bool has_next;
    sigset_t unblocked;      // the signal mask outside the waits
    sigset_t stops;          // the stop signals
    bool said_cannot_start;  // once a run
    double failing_since;    // when starting began to fail with no worker left; 0 while it does not
    double next_start;       // no worker is started before, after one could not be
    double start_pause;
    // The source folders (by their place in the walk) whose PNGs' folder
    // could not be had, as long as a task of theirs may still come back.
    unsigned long* failed_folders;
    int failed_folder_count;
    int failed_folders_most;
    bool output_failed;      // the output takes no more PNGs: nothing more is handed out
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

void say(pool* p, const char* about, const char* message, int error) {
    as_parent(p, [&] { pm_message(about, message, error); });
}

bool folder_failed(const pool* p, unsigned long folder) {
    for (int i = 0; i < p->failed_folder_count; ++i)
        if (p->failed_folders[i] == folder)
            return true;
    return false;
}

// The next task, if any; none of a folder whose PNGs cannot be written,
// and none at all once the output takes no more.
bool fetch_task(pool* p) {
    while (!p->has_next) {
        if (p->output_failed)
            return false;
        if (p->returned_count > 0) {
            p->next = p->returned[--p->returned_count];
        } else {
            // The walk reports folders and links it passes by.
            bool more = false;
            as_parent(p, [&] { more = next_task(p->walk, &p->next); });
            if (!more)
                return false;
        }
        p->has_next = !folder_failed(p, p->next.folder);
    }
    return true;
}

// A worker's socket to the parent, for the record of its failure.
int worker_socket = -1;

// The report that ends a worker, told to the parent before the end.
void tell_failure(const char* what) {
    task_result failing = {task_outcome::failing, false, 0, 0, {}};
    snprintf(failing.why, sizeof failing.why, "%s", what);
    send(worker_socket, &failing, sizeof failing, MSG_NOSIGNAL);
}

[[noreturn]] void work(int socket, const worker_state* prototype) {
    worker_state state = *prototype;
    state.results = socket;
    worker_socket = socket;
    pm_onfailure(tell_failure);
    batch_task task;
    for (;;) {
        ssize_t got = recv(socket, &task, sizeof task, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got != static_cast<ssize_t>(sizeof task))
            exit(0);  // the parent has no more, or is gone
        task.dir[sizeof task.dir - 1] = task.name[sizeof task.name - 1] = '\0';
        task_result result = convert_thumbnail(&state, &task);
        if (send(socket, &result, sizeof result, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof result))
            exit(0);
    }
}

double seconds_now() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

void pass_on_reports(pool* p);

bool any_worker(const pool* p) {
    for (int i = 0; i <= p->jobs; ++i)
        if (p->slots[i].pid != 0)
            return true;
    return false;
}

// A worker that cannot be started (no socket pair, no fork) is said once a
// run and tried again after a pause that grows, while others run or for
// start_patience with none: then the run gives up, with the reason.
void cannot_start(pool* p, int error) {
    if (!p->said_cannot_start)
        say(p, nullptr, "cannot start a worker, trying again", error);
    p->said_cannot_start = true;
    double now = seconds_now();
    p->next_start = now + p->start_pause;
    p->start_pause = p->start_pause * 2 < longest_pause ? p->start_pause * 2 : longest_pause;
    if (any_worker(p)) {
        p->failing_since = 0;
        return;
    }
    if (p->failing_since == 0) {
        p->failing_since = now;
    } else if (now - p->failing_since > start_patience) {
        pass_on_reports(p);
        as_parent(p, [&] {
            errno = error;
            pm_perror("cannot start a worker");
        });
    }
}

// Forks a worker into slot i: 0, or the errno of what failed.
int fork_worker(pool* p, int i) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
        return errno;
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
        for (int signal_number : stop_signals)
            signal(signal_number, SIG_DFL);
        sigprocmask(SIG_SETMASK, &p->unblocked, nullptr);
        work(pair[1], p->prototype);
    }
    close(pair[1]);
    p->slots[i] = worker_slot{};
    p->slots[i].pid = pid;
    p->slots[i].socket = pair[0];
    return 0;
}

// Starts a worker in slot i, the spare if there is one; false where it
// cannot, to be tried again.
bool start_worker(pool* p, int i) {
    worker_slot* spare = &p->slots[p->jobs];
    if (spare->pid != 0) {
        p->slots[i] = *spare;
        *spare = worker_slot{};
    } else if (seconds_now() < p->next_start) {
        return false;
    } else if (int error = fork_worker(p, i)) {
        cannot_start(p, error);
        return false;
    }
    p->failing_since = 0;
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
    bool in_place = output >= 0 && png_name_of(task->name, png) && fstatat(output, png, &placed, AT_SYMLINK_NOFOLLOW) == 0 &&
                    static_cast<unsigned long long>(placed.st_ino) != replacing &&
                    png_is_current(source, task->name, output, recorded_options(p->prototype), false);
    if (source >= 0)
        close(source);
    if (output >= 0)
        close(output);
    return in_place;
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

void bury(pool* p, worker_slot* slot) {
    int signal_number = wait_dead(slot->pid);
    // What it sent before it ended counts, also where its end was found by
    // a task that could not be sent.
    take_pending(p, slot);
    // A worker that ended on its own report has removed its file in the
    // making; one that was killed could not.
    if (signal_number != 0 && slot->held > 0)
        remove_leftover(p, &slot->tasks[0], slot->pid);
    reap(slot->pid);
    // The slot is emptied first: a report below may let a stop in, which
    // must not signal a process already waited for.
    int held = slot->held;
    close(slot->socket);
    slot->pid = 0;
    slot->held = 0;
    if (held == 0)
        return;
    const batch_task* first = &slot->tasks[0];
    for (int i = 1; i < held; ++i)
        p->returned[p->returned_count++] = slot->tasks[i];
    p->spare_wanted = true;
    if (signal_number != 0 && slot->placing && png_in_place(p, first, slot->replacing)) {
        ++p->counts->converted;
        return;
    }
    ++p->counts->failed;
    char message[64];
    snprintf(message, sizeof message, "its conversion was killed by signal %d", signal_number);
    if (p->failures != nullptr)
        log_failure(p->failures, first->dir, first->name, signal_number != 0 ? message : slot->why);
    if (signal_number != 0) {
        pass_on_reports(p);
        say(p, shown_name(&p->shown, p->prototype->source_shown, first->dir, first->name), message, 0);
    }
}

// Whether a task of the folder (by its place in the walk) may still come
// back: one in hand, returned or next, or one the walk has yet to give.
bool may_come_back(const pool* p, unsigned long folder) {
    if (folder >= p->walk->thumbnail_dirs || (p->has_next && p->next.folder == folder))
        return true;
    for (int i = 0; i <= p->jobs; ++i)
        for (int t = 0; t < p->slots[i].held; ++t)
            if (p->slots[i].tasks[t].folder == folder)
                return true;
    for (int r = 0; r < p->returned_count; ++r)
        if (p->returned[r].folder == folder)
            return true;
    return false;
}

// The folder of a task's PNG could not be made or opened: said once, about
// that folder and the source folder whose thumbnails were bound for it,
// and counted once, as a failure of no thumbnail of its own. It is kept
// while a task of its folder may come back, so that there is room for one
// a task in flight and the walk's own.
void output_folder_failed(pool* p, const batch_task* task, const task_result* result) {
    if (folder_failed(p, task->folder))
        return;
    int kept = 0;
    for (int i = 0; i < p->failed_folder_count; ++i)
        if (may_come_back(p, p->failed_folders[i]))
            p->failed_folders[kept++] = p->failed_folders[i];
    p->failed_folder_count = kept;
    if (may_come_back(p, task->folder) && kept < p->failed_folders_most)
        p->failed_folders[p->failed_folder_count++] = task->folder;
    ++p->counts->failed;
    const char* source = shown_name(&p->shown, p->prototype->source_shown, task->dir, "");
    const char* output = shown_output(&p->shown_other, p->prototype->output_shown, task->dir, "");
    as_parent(p, [&] { pm_messageon(source, result->made ? "cannot make" : "cannot open", output, result->error); });
}

// The output takes no more PNGs (a full disk, a quota, a read-only file
// system): said once, about OUTPUT_DIR, counted as one failure, and nothing
// more is handed out; what is in hand ends as it will.
void output_failed(pool* p, const task_result* result) {
    if (p->output_failed)
        return;
    p->output_failed = true;
    p->has_next = false;
    p->returned_count = 0;
    ++p->counts->failed;
    say(p, p->prototype->output_shown, "cannot take the PNGs", result->error);
}

// Takes every result the worker has sent so far; false once its socket
// has ended: it has exited.
bool take_pending(pool* p, worker_slot* slot) {
    for (;;) {
        task_result result;
        ssize_t got = recv(slot->socket, &result, sizeof result, MSG_DONTWAIT);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return true;
        if (got <= 0)
            return false;
        if (slot->held == 0)
            continue;
        if (result.outcome == task_outcome::placing) {
            slot->placing = true;
            slot->replacing = result.old;
            continue;
        }
        if (result.outcome == task_outcome::failing) {
            memcpy(slot->why, result.why, sizeof slot->why);
            slot->why[sizeof slot->why - 1] = '\0';
            continue;
        }
        slot->placing = false;
        // The task leaves the hand first: a failed folder is kept as long
        // as a task of its own is still in hand.
        batch_task done = slot->tasks[0];
        --slot->held;
        memmove(&slot->tasks[0], &slot->tasks[1], sizeof slot->tasks[0] * static_cast<size_t>(slot->held));
        switch (result.outcome) {
        case task_outcome::converted:
            ++p->counts->converted;
            break;
        case task_outcome::up_to_date:
            ++p->counts->up_to_date;
            break;
        case task_outcome::skipped:
            ++p->counts->skipped;
            break;
        case task_outcome::folder_failed:
            output_folder_failed(p, &done, &result);
            break;
        case task_outcome::output_failed:
            output_failed(p, &result);
            break;
        case task_outcome::placing:  // taken above
        case task_outcome::failing:
            break;
        }
    }
}

void take_results(pool* p, worker_slot* slot) {
    if (!take_pending(p, slot))
        bury(p, slot);
}

// Hands tasks to every worker with room, starting workers where needed,
// one to each before a second to any, so that every worker is used once
// there are as many thumbnails; returns how many tasks are in hand.
int hand_out(pool* p) {
    for (int round = 1; round <= in_hand; ++round) {
        for (int i = 0; i < p->jobs; ++i) {
            worker_slot* slot = &p->slots[i];
            while (slot->held < round && fetch_task(p)) {
                if (slot->pid == 0 && !start_worker(p, i))
                    break;
                if (send(slot->socket, &p->next, sizeof p->next, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof p->next)) {
                    bury(p, slot);
                    break;
                }
                slot->tasks[slot->held++] = p->next;
                p->has_next = false;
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
    unsigned long done = c->converted + c->up_to_date + c->failed + c->skipped;
    size_t width = static_cast<size_t>(pm_terminalwidth());
    char text[160];
    for (const char* form : forms) {
        int length = snprintf(text, sizeof text, form, done, c->total, c->converted, c->up_to_date, c->failed);
        if (width == 0 || static_cast<size_t>(length) < width)
            break;
    }
    as_parent(p, [&] { pm_progress(text); });
}

[[noreturn]] void stop(pool* p) {
    int signal_number = stop_signal;
    for (int i = 0; i <= p->jobs; ++i)
        if (p->slots[i].pid != 0)
            kill(p->slots[i].pid, signal_number);
    for (int i = 0; i <= p->jobs; ++i) {
        worker_slot* slot = &p->slots[i];
        if (slot->pid == 0)
            continue;
        wait_dead(slot->pid);
        for (int t = 0; t < slot->held; ++t)
            remove_leftover(p, &slot->tasks[t], slot->pid);
        reap(slot->pid);
    }
    pm_progress(nullptr);
    signal(signal_number, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal_number);
    raise(signal_number);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    _exit(128 + signal_number);
}

}  // namespace

void log_failure(failure_log* log, const char* dir, const char* name, const char* why) {
    size_t dir_length = strlen(dir) + 1, name_length = strlen(name) + 1, why_length = strlen(why) + 1;
    auto* text = static_cast<char*>(pm_grow(&log->text, log->used, log->used + dir_length + name_length + why_length, 1));
    auto* starts = static_cast<size_t*>(pm_grow(&log->starts, log->count * sizeof(size_t), log->count + 1, sizeof(size_t)));
    starts[log->count++] = log->used;
    memcpy(text + log->used, dir, dir_length);
    memcpy(text + log->used + dir_length, name, name_length);
    memcpy(text + log->used + dir_length + name_length, why, why_length);
    log->used += dir_length + name_length + why_length;
}

void run_pool(int jobs, source_walk* walk, const worker_state* prototype, batch_counts* counts, failure_log* failures) {
    // Static, as all the program's storage is kept to its end.
    static pool p;
    static pm_buffer slots, returned, folders, wait_buffer, waiting_buffer;
    p.jobs = jobs;
    p.walk = walk;
    p.prototype = prototype;
    p.counts = counts;
    p.failures = failures;
    p.slots = static_cast<worker_slot*>(pm_reserve(&slots, static_cast<size_t>(jobs) + 1, sizeof(worker_slot)));
    p.returned = static_cast<batch_task*>(pm_reserve(&returned, static_cast<size_t>(jobs) * in_hand, sizeof(batch_task)));
    for (int i = 0; i <= jobs; ++i)
        p.slots[i] = worker_slot{};
    // A task in flight at most for each, and the walk's own.
    p.failed_folders_most = (2 * jobs + 1) * in_hand + 2;
    p.failed_folders = static_cast<unsigned long*>(
        pm_reserve(&folders, static_cast<size_t>(p.failed_folders_most), sizeof(unsigned long)));
    auto* waits = static_cast<pollfd*>(pm_reserve(&wait_buffer, static_cast<size_t>(jobs) + 1, sizeof(pollfd)));
    // The slot of each wait after the first.
    auto* waiting = static_cast<int*>(pm_reserve(&waiting_buffer, static_cast<size_t>(jobs) + 1, sizeof(int)));
    p.start_pause = first_pause;
    if (pipe(p.reports) != 0)
        pm_perror("cannot make a pipe");
    fcntl(p.reports[0], F_SETFL, O_NONBLOCK);

    // The stop signals are let through only while the parent waits.
    // Without SA_RESTART, so that a stop ends a write that waits.
    struct sigaction action = {};
    action.sa_handler = note_stop;
    sigemptyset(&p.stops);
    for (int signal_number : stop_signals) {
        sigaction(signal_number, &action, nullptr);
        sigaddset(&p.stops, signal_number);
    }
    sigprocmask(SIG_BLOCK, &p.stops, &p.unblocked);
    pm_stopreports(&stop_signal);
    struct sigaction alarm_action = {};
    alarm_action.sa_handler = note_alarm;
    sigaction(SIGALRM, &alarm_action, nullptr);

    double started = seconds_now(), shown = 0;
    for (;;) {
        int held = hand_out(&p);
        if (held == 0 && !fetch_task(&p))
            break;
        // Where thumbnails fail, each ends its worker: a spare forked while
        // the others work takes its place at once.
        if (p.spare_wanted && p.slots[jobs].pid == 0 && seconds_now() >= p.next_start && fetch_task(&p))
            if (int error = fork_worker(&p, jobs))
                cannot_start(&p, error);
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
    // Every worker sees its end of file and exits; then every report is in.
    for (int i = 0; i <= jobs; ++i)
        if (p.slots[i].pid != 0)
            shutdown(p.slots[i].socket, SHUT_WR);
    for (int i = 0; i <= jobs; ++i)
        if (p.slots[i].pid != 0)
            bury(&p, &p.slots[i]);
    close(p.reports[1]);
    fcntl(p.reports[0], F_SETFL, 0);
    pass_on_reports(&p);
    close(p.reports[0]);
    as_parent(&p, [] { pm_progress(nullptr); });
    // From here a stop ends the process at once, as by default.
    for (int signal_number : stop_signals)
        signal(signal_number, SIG_DFL);
    sigprocmask(SIG_SETMASK, &p.unblocked, nullptr);
}
