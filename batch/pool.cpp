// The parent talks to each worker over a socket pair of its own, one
// message a task and one byte back a result ('c' converted, 's' skipped),
// with up to two tasks in hand, so that a worker never waits for its next.
// A worker's end of file tells that it has exited; the first task in its
// hands is the one that ended it. The workers' reports reach the parent
// through a pipe and go out from there, so that a progress line and a
// closed report stream are the parent's alone to handle.
#include "pool.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr int in_hand = 2;
constexpr int stop_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

volatile sig_atomic_t stop_signal = 0;

void note_stop(int signal_number) {
    stop_signal = signal_number;
}

struct worker_slot {
    pid_t pid;  // 0: none
    int socket;
    batch_task tasks[in_hand];
    int held;
};

struct pool {
    worker_slot* slots;
    int jobs;
    int reports[2];          // the pipe the workers report into
    source_walk* walk;
    const worker_state* prototype;
    batch_counts* counts;
    batch_task* returned;    // tasks of a dead worker after the one that failed
    int returned_count;
    batch_task next;
    bool has_next;
    sigset_t unblocked;      // the signal mask outside the waits
    bool said_cannot_fork;
    pm_buffer shown;
};

bool fetch_task(pool* p) {
    if (p->has_next)
        return true;
    if (p->returned_count > 0)
        p->next = p->returned[--p->returned_count];
    else if (!next_task(p->walk, &p->next))
        return false;
    p->has_next = true;
    return true;
}

[[noreturn]] void work(int socket, const worker_state* prototype) {
    worker_state state;
    start_worker_state(&state, prototype->source_root, prototype->source_shown, prototype->output_root,
                       prototype->output_shown);
    batch_task task;
    for (;;) {
        ssize_t got = recv(socket, &task, sizeof task, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got != static_cast<ssize_t>(sizeof task))
            exit(0);  // the parent has no more, or is gone
        task.dir[sizeof task.dir - 1] = task.name[sizeof task.name - 1] = '\0';
        char result = convert_thumbnail(&state, &task) ? 'c' : 's';
        if (send(socket, &result, 1, MSG_NOSIGNAL) != 1)
            exit(0);
    }
}

// Starts a worker in slot i; false where fork fails, to be tried again.
bool start_worker(pool* p, int i) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
        return false;
    pid_t pid = fork();
    if (pid < 0) {
        int error = errno;
        close(pair[0]);
        close(pair[1]);
        if (!p->said_cannot_fork)
            pm_message(nullptr, "cannot start a worker, trying again", error);
        p->said_cannot_fork = true;
        return false;
    }
    if (pid == 0) {
        for (int other = 0; other < p->jobs; ++other)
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
    p->said_cannot_fork = false;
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
        pm_passon(bytes, static_cast<size_t>(got));
    }
}

// The directory below OUTPUT_DIR that a task's PNG was going to.
void remove_leftover(pool* p, const batch_task* task, pid_t pid) {
    char below[4096];
    output_dir_of(task->dir, below);
    pm_removetemp(p->prototype->output_root, below, static_cast<long>(pid));
}

void bury(pool* p, worker_slot* slot) {
    int status = 0;
    while (waitpid(slot->pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (slot->held > 0) {
        const batch_task* failed = &slot->tasks[0];
        ++p->counts->failed;
        remove_leftover(p, failed, slot->pid);
        if (WIFSIGNALED(status)) {
            char message[64];
            snprintf(message, sizeof message, "its conversion was killed by signal %d", WTERMSIG(status));
            pass_on_reports(p);
            pm_message(shown_name(&p->shown, p->prototype->source_shown, failed->dir, failed->name), message, 0);
        }
        for (int i = 1; i < slot->held; ++i)
            p->returned[p->returned_count++] = slot->tasks[i];
    }
    close(slot->socket);
    slot->pid = 0;
    slot->held = 0;
}

void take_results(pool* p, worker_slot* slot) {
    for (;;) {
        char result;
        ssize_t got = recv(slot->socket, &result, 1, MSG_DONTWAIT);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return;
        if (got <= 0) {
            bury(p, slot);
            return;
        }
        if (slot->held == 0)
            continue;
        if (result == 'c')
            ++p->counts->converted;
        else
            ++p->counts->skipped;
        --slot->held;
        memmove(&slot->tasks[0], &slot->tasks[1], sizeof slot->tasks[0] * static_cast<size_t>(slot->held));
    }
}

// Hands tasks to every worker with room, starting workers where needed;
// returns how many tasks are in hand.
int hand_out(pool* p) {
    int held = 0;
    for (int i = 0; i < p->jobs; ++i) {
        worker_slot* slot = &p->slots[i];
        while (slot->held < in_hand && fetch_task(p)) {
            if (slot->pid == 0 && !start_worker(p, i))
                break;
            if (send(slot->socket, &p->next, sizeof p->next, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof p->next)) {
                bury(p, slot);
                break;
            }
            slot->tasks[slot->held++] = p->next;
            p->has_next = false;
        }
        held += slot->held;
    }
    return held;
}

[[noreturn]] void stop(pool* p) {
    int signal_number = stop_signal;
    for (int i = 0; i < p->jobs; ++i)
        if (p->slots[i].pid != 0)
            kill(p->slots[i].pid, signal_number);
    for (int i = 0; i < p->jobs; ++i) {
        worker_slot* slot = &p->slots[i];
        if (slot->pid == 0)
            continue;
        while (waitpid(slot->pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        for (int t = 0; t < slot->held; ++t)
            remove_leftover(p, &slot->tasks[t], slot->pid);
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

double seconds_now() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace

void run_pool(int jobs, source_walk* walk, const worker_state* prototype, batch_counts* counts) {
    // Static, as all the program's storage is kept to its end.
    static pool p;
    static pm_buffer slots, returned;
    p.jobs = jobs;
    p.walk = walk;
    p.prototype = prototype;
    p.counts = counts;
    p.slots = static_cast<worker_slot*>(pm_reserve(&slots, static_cast<size_t>(jobs), sizeof(worker_slot)));
    p.returned = static_cast<batch_task*>(pm_reserve(&returned, static_cast<size_t>(jobs) * in_hand, sizeof(batch_task)));
    for (int i = 0; i < jobs; ++i)
        p.slots[i] = worker_slot{};
    if (pipe(p.reports) != 0)
        pm_perror("cannot make a pipe");
    fcntl(p.reports[0], F_SETFL, O_NONBLOCK);

    // The stop signals are let through only while the parent waits.
    struct sigaction action = {};
    action.sa_handler = note_stop;
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int signal_number : stop_signals) {
        sigaction(signal_number, &action, nullptr);
        sigaddset(&blocked, signal_number);
    }
    sigprocmask(SIG_BLOCK, &blocked, &p.unblocked);

    double started = seconds_now(), shown = 0;
    struct pollfd waits[1 + 256];
    int waiting[1 + 256];  // the slot of each wait after the first
    long retry_ms = 10;
    for (;;) {
        int held = hand_out(&p);
        if (held == 0 && !fetch_task(&p))
            break;
        int count = 0;
        waits[count++] = {p.reports[0], POLLIN, 0};
        for (int i = 0; i < jobs; ++i)
            if (p.slots[i].pid != 0) {
                waiting[count] = i;
                waits[count++] = {p.slots[i].socket, POLLIN, 0};
            }
        // No worker could be started: wait the failing fork out.
        long timeout_ms = held == 0 ? retry_ms : 100;
        retry_ms = held == 0 ? (retry_ms < 1000 ? retry_ms * 2 : 1000) : 10;
        timespec timeout = {timeout_ms / 1000, timeout_ms % 1000 * 1000000};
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
            char text[128];
            snprintf(text, sizeof text, "%lu converted, %lu failed", counts->converted, counts->failed);
            pm_progress(text);
            shown = now;
        }
    }
    // Every worker sees its end of file and exits; then every report is in.
    for (int i = 0; i < jobs; ++i)
        if (p.slots[i].pid != 0)
            shutdown(p.slots[i].socket, SHUT_WR);
    for (int i = 0; i < jobs; ++i)
        if (p.slots[i].pid != 0)
            bury(&p, &p.slots[i]);
    close(p.reports[1]);
    fcntl(p.reports[0], F_SETFL, 0);
    pass_on_reports(&p);
    close(p.reports[0]);
    pm_progress(nullptr);
    sigprocmask(SIG_SETMASK, &p.unblocked, nullptr);
}
