"""xvpics-to-png when the machine or the user makes things hard: closed
standard streams, process, descriptor and memory limits, stop signals
while reports wait, devices, failing folders, workers killed at a chosen
step, and what an unprivileged user meets.

    xvpics_to_png_faults.py PROGRAM BREVLIN FAULTS_LIBRARY PNGCHECK WORK_DIR

Most cases preload FAULTS_LIBRARY (tests/syscall_faults.cpp lists its
settings) to fail a call or kill a process at a chosen step. The cases of
permissions and modes run as an unprivileged user (a uid of their own,
through setpriv, when the test runs as root), for root passes every
permission check; they run in a directory of their own that the user may
reach (below TMPDIR, or /tmp where TMPDIR is private), with a copy of
the program.
"""
import ctypes
import os
import pty
import random
import resource
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time

import batch_harness

batch_harness.setup(sys.argv[1:6])
from batch_harness import *  # noqa: E402,F401,F403  the runs, the checks and the scratch directory

summary = b"xvpics-to-png: %d converted, 0 up to date, %d failed, %d skipped"


def fresh(name):
    shutil.rmtree(path(name), ignore_errors=True)
    return path(name)


def expect(result, status, reports, what):
    check(result.returncode == status and lines(result.stderr) == reports,
          "%s: status %s, %r;\n  expected %d, %r" % (what, result.returncode, lines(result.stderr), status, reports))


def without_leak_check():
    """The environment, with AddressSanitizer's leak check off: it needs a
    thread of its own, and cannot work under ptrace."""
    return dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")


def no_preload_run(args, **kwargs):
    return finished([program] + args, cwd=work, **kwargs)


def limit(resource_id, value):
    return lambda: resource.setrlimit(resource_id, (value, value))


six = {b"t%d" % i: thumbnail(4, 4, i) for i in range(6)}

# Standard streams closed by the caller: nothing else is taken for them,
# and every thumbnail is converted.
tree("std", six)
for closing in ("0<&-", "2>&-", "1>&- 2>&-", "0<&- 1>&- 2>&-"):
    out = fresh("std out")
    status = subprocess.run(["sh", "-c", 'exec "$0" "$1" "$2" ' + closing, program, "std", "std out"], cwd=work,
                            timeout=60).returncode
    check(status == 0 and len(pngs_in(out)) == 6, "streams closed (%s): status %s, %d PNGs" % (closing, status, len(pngs_in(out))))

# Reports into a full standard error are lost; the run goes on, and its
# status tells.
tree("half bad", {**six, b"bad": b"\xff\xd8 a JPEG"})
fresh("half bad out")
with open("/dev/full", "wb") as full:
    status = subprocess.run([program, "half bad", "half bad out"], cwd=work, stderr=full, timeout=60).returncode
check(status == 1 and len(pngs_in(path("half bad out"))) == 6,
      "reports into a full stream: status %s, %d PNGs" % (status, len(pngs_in(path("half bad out")))))

# No worker can be started: the run says so once, goes on trying for a
# while, then gives up with the reason and status 2, instead of hanging.
tree("limits", six)
again = b"xvpics-to-png: cannot start a worker, trying again: "
given_up = b"xvpics-to-png: cannot start a worker: "
# The three runs wait out their patience side by side.
started = time.monotonic()
giving_up = []
for what, env, limits, reason in (
        ("no fork at all", environment(True, {"FAILING_FORK": "0,1000000"}), None, b"Resource temporarily unavailable"),
        ("8 descriptors", None, limit(resource.RLIMIT_NOFILE, 8), b"Too many open files"),
        ("9 descriptors", None, limit(resource.RLIMIT_NOFILE, 9), b"Too many open files")):
    giving_up.append((what, reason, subprocess.Popen([program, "limits", fresh("limits out " + what)], cwd=work, env=env,
                                                     preexec_fn=limits, stdout=subprocess.PIPE, stderr=subprocess.PIPE)))
for what, reason, process in giving_up:
    _, stderr = process.communicate(timeout=120)
    expect(subprocess.CompletedProcess([], process.returncode, b"", stderr), 2, [again + reason, given_up + reason], what)
check(time.monotonic() - started < 30, "no worker: it took %.0f s to give up" % (time.monotonic() - started))

# Memory that the run needs as a whole (the compressor) is refused once,
# before anything is made; no thumbnail is charged with it.
fresh("limits out")
result = run(["limits", "limits out"], preload=True, env_extra={"LARGE_MALLOC_FAILS": "600000"})
expect(result, 2, [b"xvpics-to-png: out of memory"], "the compressor refused")
check(not os.path.exists(path("limits out")), "the compressor refused: OUTPUT_DIR was made")

# An address-space limit (ulimit -v) that leaves the workers nothing to
# convert with: one line, status 2, nothing made, never a line for each
# thumbnail; a little more and every thumbnail converts. The parent holds
# the storage an XV thumbnail (at most 80 x 60) needs before it makes
# anything, and its workers inherit it. (AddressSanitizer's shadow memory
# takes more address space than any such limit leaves, so its build is
# not run under one.)
with open(program, "rb") as f:
    sanitized = b"__asan_init" in f.read()
if not sanitized:
    tree("xv size", {b"t%03d" % i: b"P7 332\n#IMGINFO:800x600 RGB (5000 bytes)\n#END_OF_COMMENTS\n80 60 255\n" +
                     random.Random(i).randbytes(4800) for i in range(120)})

    def under_limit(kib):
        out = fresh("xv size out")
        result = run(["-j", "2", "xv size", "xv size out"], preexec_fn=limit(resource.RLIMIT_AS, kib << 10))
        return result, out

    kib, result = 1024, None
    while kib < 1 << 20:
        result, out = under_limit(kib)
        if result.returncode == 0:
            break
        kib += 256
    check(result.returncode == 0, "no address-space limit up to %d KiB converts: %r" % (kib, result.stderr[-300:]))
    for below in range(kib - 512, kib + 64, 4):
        result, out = under_limit(below)
        whole = result.returncode == 0 and result.stderr == b"" and len(pngs_in(out)) == 120
        refused = (result.returncode in (2, 127) and len(lines(result.stderr)) == 1 and not os.path.exists(out))
        if not check(whole or refused, "ulimit -v %d: status %s, %d PNGs, %d lines: %r" %
                     (below, result.returncode, len(pngs_in(out)), len(lines(result.stderr)), lines(result.stderr)[:3])):
            break

# A stop ends the run within a second, even while the parent waits to
# write reports that nobody reads.
def stop_while_writing(args, stderr, waits):
    """Runs the program with its reports into stderr until the parent waits
    in a write (its wchan one of waits), then sends it TERM: its status if
    it ended within 2 s (else it is killed), and the workers it had."""
    process = subprocess.Popen([program, "-j", "3"] + args, cwd=work, stderr=stderr)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and process.poll() is None:
        with open("/proc/%d/wchan" % process.pid) as f:
            if f.read() in waits:
                break
        time.sleep(0.01)
    workers = children(process.pid)
    process.send_signal(signal.SIGTERM)
    try:
        return process.wait(timeout=2), workers
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait(timeout=60)
        return "still running after 2 s", workers


tree("all bad", {**{b"bad %04d" % i: b"\xff\xd8 a JPEG" for i in range(3000)}, b"good": thumbnail(2, 2, 1)})
fresh("all bad out")
read_end, write_end = os.pipe()
status, workers = stop_while_writing(["all bad", "all bad out"], write_end, ("pipe_write", "anon_pipe_write"))
os.close(write_end)
os.close(read_end)
check(status == -signal.SIGTERM, "TERM while a report waits: status %s" % status)
check(workers and not any(alive(pid) for pid in workers), "TERM while a report waits: workers outlive the run")
# The same with the reports on a terminal that nobody reads: there a write
# that waits has written part of its line when the signal comes, and the
# rest is not written after it.
tree("long bad", {**{b"bad %04d " % i + b"n" * 200: b"\xff\xd8 a JPEG" for i in range(2000)}, b"good": thumbnail(2, 2, 1)})
for attempt in range(3):
    fresh("long bad out")
    controller, terminal = pty.openpty()
    status, _ = stop_while_writing(["long bad", "long bad out"], terminal, ("wait_woken", "n_tty_write", "tty_write"))
    os.close(terminal)
    os.close(controller)
    check(status == -signal.SIGTERM, "TERM while a report waits on a terminal (%d): status %s" % (attempt, status))

# A stop that comes after the last wait for results still ends the run.
fresh("limits out")
result = run(["limits", "limits out"], preload=True, env_extra={"RAISE_AT_SHUTDOWN": str(int(signal.SIGTERM))})
check(result.returncode == -signal.SIGTERM, "TERM at the end: status %s" % result.returncode)

# INT, TERM, HUP and QUIT to the parent alone, while its workers are in
# slow opens: when the parent has ended, so have they.
tree("slow", {b"s%d" % i: thumbnail(4, 4, i) for i in range(8)})
for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT):
    fresh("slow out")
    process = subprocess.Popen([program, "-j", "2", "slow", "slow out"], cwd=work,
                               env=environment(True, {"SLOW_OPEN": "400"}), stderr=subprocess.DEVNULL,
                               preexec_fn=limit(resource.RLIMIT_CORE, 0))
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and len(children(process.pid)) < 2:
        time.sleep(0.005)
    workers = children(process.pid)
    process.send_signal(sig)
    status = process.wait(timeout=30)
    still = [pid for pid in workers if alive(pid)]
    check(status == -sig and len(workers) == 2 and not still,
          "%s to the parent: status %s, workers %r, alive after it %r" % (sig.name, status, workers, still))
    if still:
        time.sleep(0.5)  # let what outlived it finish, so that it writes nowhere later

# A stop signal the caller ignored (nohup, trap '' in a script) stays
# ignored, in the parent and in its workers: the run goes on to its end.
tree("ignored", {b"s%d" % i: thumbnail(4, 4, i) for i in range(8)})
for sig, how in ((signal.SIGHUP, "nohup"), (signal.SIGINT, "trap ''"), (signal.SIGTERM, "trap ''")):
    out = fresh("ignored out")
    command = ["nohup", program] if how == "nohup" else ["sh", "-c", "trap '' %s && exec \"$@\"" % sig.name[3:], "sh", program]
    process = subprocess.Popen(command + ["-j", "2", "ignored", "ignored out"], cwd=work, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, env=environment(True, {"SLOW_OPEN": "100"}))
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and len(children(process.pid)) < 2:
        time.sleep(0.005)
    workers = children(process.pid)
    process.send_signal(sig)
    for pid in workers:
        os.kill(pid, sig)
    _, stderr = process.communicate(timeout=60)
    check(process.returncode == 0 and len(workers) == 2 and len(pngs_in(out)) == 8 and
          lines(stderr) in ([], [b"nohup: ignoring input"]),
          "%s under %s: status %s, workers %r, %d PNGs, %r" % (sig.name, how, process.returncode, workers,
                                                            len(pngs_in(out)), stderr))

# A worker stopped (SIGSTOP) does not hold back a stop: the run ends
# within its second, its workers with it.
def slow_run():
    """A run of two workers in slow opens, started: it and its workers."""
    fresh("slow out")
    started = subprocess.Popen([program, "-j", "2", "slow", "slow out"], cwd=work, stderr=subprocess.DEVNULL,
                               env=environment(True, {"SLOW_OPEN": "400"}))
    until = time.monotonic() + 30
    while time.monotonic() < until and len(children(started.pid)) < 2:
        time.sleep(0.005)
    return started, children(started.pid)


for attempt in range(2):
    process, workers = slow_run()
    for pid in workers[:1 + attempt]:
        os.kill(pid, signal.SIGSTOP)
    time.sleep(0.05)
    process.send_signal(signal.SIGTERM)
    try:
        status = process.wait(timeout=2)
    except subprocess.TimeoutExpired:
        status = "still running after 2 s"
        for pid in workers:
            os.kill(pid, signal.SIGCONT)
        process.wait(timeout=60)
    time.sleep(0.1)
    check(status == -signal.SIGTERM and not any(alive(pid) for pid in workers) and leftovers(path("slow out")) == [],
          "TERM with %d workers stopped: status %s, alive %r, left %r" %
          (1 + attempt, status, [pid for pid in workers if alive(pid)], leftovers(path("slow out"))))

# A worker that cannot act on a stop at all, held by a debugger (in a
# ptrace stop, which SIGCONT does not end), is killed: the run still ends
# within its second.
libc = ctypes.CDLL(None, use_errno=True)
ptrace_seize, ptrace_interrupt, wait_all = 0x4206, 0x4207, 0x40000000
process, workers = slow_run()
held = workers[0]
seized = libc.ptrace(ptrace_seize, held, None, None) == 0 and libc.ptrace(ptrace_interrupt, held, None, None) == 0
check(seized, "a worker held by a debugger: ptrace: %s" % os.strerror(ctypes.get_errno()))
if seized:
    os.waitpid(held, wait_all)  # its ptrace stop
process.send_signal(signal.SIGTERM)
# As its tracer, this test is told of the held worker's end first, and
# must take it before the run can.
deadline = time.monotonic() + 2
while process.poll() is None and time.monotonic() < deadline:
    try:
        os.waitpid(held, wait_all | os.WNOHANG)
    except ChildProcessError:
        pass
    time.sleep(0.005)
status = process.poll()
if status is None:
    process.kill()
    os.kill(held, signal.SIGKILL)
    process.wait(timeout=60)
check(status == -signal.SIGTERM and not alive(held), "a worker held by a debugger: status %s" % status)

# Ctrl-C, an INT to the whole process group, ends the run by that signal
# and blames no thumbnail, however the workers' ends and the parent's
# signal fall.
tree("group", {b"g%03d" % i: random_thumbnail(60, 60, i) for i in range(400)})
for attempt in range(8):
    fresh("group out")
    process = subprocess.Popen([program, "-j", "4", "group", "group out"], cwd=work, stderr=subprocess.PIPE,
                               start_new_session=True, env=environment(True, {"SLOW_OPEN": "2"}))
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and len(children(process.pid)) < 4:
        time.sleep(0.002)
    time.sleep(0.02 * attempt)
    os.killpg(process.pid, signal.SIGINT)
    _, stderr = process.communicate(timeout=60)
    check(process.returncode == -signal.SIGINT and lines(stderr) == [] and leftovers(path("group out")) == [],
          "Ctrl-C (%d): status %s, %r, left %r" % (attempt, process.returncode, lines(stderr)[:3], leftovers(path("group out"))))

# A worker killed between its batches, waiting for its next (an OOM kill,
# an administrator's kill -9), charges no thumbnail: it had begun none,
# and its tasks go to the others.
tree("between", {b"t%03d" % i: thumbnail(4, 4, i) for i in range(200)})
for jobs in ("1", "3"):
    out = fresh("between out")
    killed_log = path("killed")
    result = run(["-j", jobs, "between", "between out"], preload=True,
                 env_extra={"KILL_ON_RECV": "2", "KILLED_LOG": killed_log})
    expect(result, 0, [], "killed between batches, -j %s" % jobs)
    kills = len(open(killed_log).readlines()) if os.path.exists(killed_log) else 0
    check(len(pngs_in(out)) == 200 and kills >= 2, "killed between batches, -j %s: %d PNGs, %d workers killed" %
          (jobs, len(pngs_in(out)), kills))
    if os.path.exists(killed_log):
        os.unlink(killed_log)
# Killed before its first, every worker: it cannot start, said once, and
# the run gives up with the reason, instead of looping for ever.
fresh("between out")
result = run(["-j", "2", "between", "between out"], preload=True, env_extra={"KILL_ON_RECV": "1"})
expect(result, 2, [b"xvpics-to-png: cannot start a worker, trying again: it was killed by signal 9",
                   b"xvpics-to-png: cannot start a worker: it was killed by signal 9"], "every worker killed before its first task")

# A stop while a page is written, on an output without unnamed files (NFS,
# vfat): the page's file in the making goes with the run, as a PNG's does.
def stop_once_its_file_stands(process, out, what, own=True, after=lambda: True):
    """TERM to process once its own file in the making (by its PID's name),
    or with own unset one of another process's, stands below out, after
    after() holds: the run ends by it, and leaves nothing, nor a process."""
    mine = b".tarvex-%d.tmp" % process.pid

    def making(f):
        return (f == mine if own else f.startswith(b".tarvex-") and f != mine) and after()
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and process.poll() is None and not any(making(f) for _, _, fs in os.walk(out) for f in fs):
        time.sleep(0.002)
    seen = [os.path.join(d, f) for d, _, files in os.walk(out) for f in files if making(f)]
    writers = children(process.pid)
    process.send_signal(signal.SIGTERM)
    status = process.wait(timeout=30)
    check(status == -signal.SIGTERM and len(seen) == 1 and leftovers(out) == [] and not any(alive(w) for w in writers),
          "%s: status %s, seen %r, left %r" % (what, status, seen, leftovers(out)))


tree("paged", {b"a/.xvpics/t%d" % i: thumbnail(3, 3, i) for i in range(2)})
out = fresh("paged out")
process = subprocess.Popen([program, "-r", "--index", "-j", "2", "paged", "paged out"], cwd=work, stderr=subprocess.DEVNULL,
                           env=environment(True, {"NO_TMPFILE": "1", "SLOW_PLACING": "600"}))
stop_once_its_file_stands(process, out, "TERM while a page is written")
# The same while a folder's page is written by a page writer: once both
# PNGs stand, the file in the making of another process is the page's.
out = fresh("paged out")
process = subprocess.Popen([program, "-r", "--index", "-j", "2", "paged", "paged out"], cwd=work, stderr=subprocess.DEVNULL,
                           env=environment(True, {"NO_TMPFILE": "1", "SLOW_PLACING": "600"}))
stop_once_its_file_stands(process, out, "TERM while a page writer writes a page", own=False,
                          after=lambda: len(pngs_in(os.path.join(out, b"a"))) == 2)

# A second run into an OUTPUT_DIR that a run is writing stops at once,
# with one line, before it makes or converts anything; the first goes on
# to its end.
tree("twice", {b"t%03d" % i: thumbnail(4, 4, i) for i in range(40)})
out = fresh("twice out")
first = subprocess.Popen([program, "-j", "2", "twice", "twice out"], cwd=work, stderr=subprocess.PIPE,
                         env=environment(True, {"SLOW_OPEN": "30"}))
deadline = time.monotonic() + 30
while time.monotonic() < deadline and len(children(first.pid)) < 2:
    time.sleep(0.005)
second = run(["twice", "twice out"])
_, first_reports = first.communicate(timeout=60)
expect(second, 2, [b"xvpics-to-png: 'twice out': another run of xvpics-to-png is writing it"], "a second run at once")
check(first.returncode == 0 and first_reports == b"" and len(pngs_in(out)) == 40,
      "a second run at once: the first: status %s, %r, %d PNGs" % (first.returncode, first_reports, len(pngs_in(out))))
result = run(["twice", "twice out"])
expect(result, 0, [], "a run after the first has ended")

# A folder of PNGs that cannot be had is said once, about that folder and
# the thumbnails' folder, and counted once; its other thumbnails are not
# attempted. A link in its place is named as the reason: never followed.
folders = {b"a/.xvpics/t%d" % i: thumbnail(3, 3, i) for i in range(3)}
folders[b"b/.xvpics/t0"] = thumbnail(2, 2, 9)
tree("fold", folders)
os.makedirs(path("elsewhere"), exist_ok=True)
for what, prepare, faults, report in (
        ("a file", lambda: write(path("fold out", "a"), b"a file"), None,
         b"xvpics-to-png: 'fold/a/.xvpics': cannot open 'fold out/a': Not a directory"),
        ("a link", lambda: os.symlink(b"../elsewhere", path("fold out", "a")), None,
         b"xvpics-to-png: 'fold/a/.xvpics': will not write through the symbolic link 'fold out/a'"),
        ("refused", lambda: None, {"FAIL_MKDIRAT": "a:13"},
         b"xvpics-to-png: 'fold/a/.xvpics': cannot make 'fold out/a': Permission denied")):
    fresh("fold out")
    os.mkdir(path("fold out"))
    prepare()
    result = run(["-r", "-j", "2", "fold", "fold out"], preload=faults is not None, env_extra=faults)
    expect(result, 1, [report, summary % (1, 1, 0) + b", 2 not attempted"], "output folder " + what)
    check(os.listdir(path("elsewhere")) == [] and pngs_in(work) == [], "output folder %s: PNGs written elsewhere" % what)
    check(pngs_in(path("fold out", "b")) == [b"t0.png"], "output folder %s: the other folder's PNG is missing" % what)

# An output that takes no more PNGs, a full disk or a read-only file
# system (a small tmpfs in a mount namespace of the run's own), is said
# once, about OUTPUT_DIR, and ends the run with status 1: what was placed
# is whole, nothing is left in the making, nothing more is handed out.
tree("full", {b"t%03d" % i: random_thumbnail(100, 100, i) for i in range(300)})
tree("full tree", {b"f%02d/.xvpics/t%02d" % (i % 30, i): random_thumbnail(10, 10, i) for i in range(90)})
os.makedirs(path("mounted"), exist_ok=True)
namespace = ["unshare", "-m"] if os.geteuid() == 0 else ["unshare", "-rm"]
# The program's status, and a copy of what it left, taken before the mount goes.
after = '; status=$?; cp -a mounted/out "$0"; exit $status'
for what, mount, args, reason in (
        ("a full disk", "mount -t tmpfs -o size=256k none mounted && mkdir mounted/out", ["full"], b"No space left on device"),
        ("a read-only output", "mount -t tmpfs none mounted && mkdir mounted/out && mount -o remount,ro mounted",
         ["-r", "full tree"], b"Read-only file system")):
    copy = fresh("full copy")
    result = finished(namespace + ["sh", "-c", mount + ' && "$@"' + after, copy, program, "-j", "4"] + args + ["mounted/out"],
                      cwd=work)
    reports = lines(result.stderr)
    check(result.returncode == 1 and reports[:1] == [b"xvpics-to-png: 'mounted/out': cannot take the PNGs: " + reason] and
          len(reports) == 2 and b" 1 failed, 0 skipped" in reports[1], "%s: status %s, %r" % (what, result.returncode, reports[:4]))
    made = [os.path.relpath(os.path.join(d, f), copy) for d, _, fs in os.walk(copy) for f in fs if f != catalogue]
    check(leftovers(copy) == [] and (made != []) == (args[0] == "full"), "%s: left %r" % (what, sorted(made)[:8]))
    check_whole(copy, made, what)
    converted = int(reports[-1].split(b" converted")[0].rsplit(b" ", 1)[-1]) if reports else -1
    check(converted == len(made), "%s: %d converted, %d PNGs" % (what, converted, len(made)))

# A read-only bind mount of an OUTPUT_DIR in which 2 of 40 thumbnails'
# PNGs are stale: every other is found up to date, one is the failure,
# the other not attempted, the counts add up and are the same every run
# (with --index too, whose pages cannot be written either).
ro_tree = tree("ro tree", {b"f%d/.xvpics/t%02d" % (i % 10, i): thumbnail(3, 3, i) for i in range(40)})
ro_out = fresh("ro tree out")
result = run(["-r", "ro tree", "ro tree out"])
check(result.returncode == 0 and sum(len(pngs_in(os.path.join(ro_out, b"f%d" % f))) for f in range(10)) == 40,
      "read-only bind mount: the first run: status %s, %r" % (result.returncode, result.stderr))
for i in (3, 17):
    write(os.path.join(ro_tree, b"f%d/.xvpics/t%02d" % (i % 10, i)), thumbnail(4, 4, 100 + i))
    os.utime(os.path.join(ro_tree, b"f%d/.xvpics/t%02d" % (i % 10, i)), (2000000000, 2000000000))
read_only = 'mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" && shift && exec "$@"'
for extra in ([], [], [], ["--index"], ["--delete"]):
    result = finished(namespace + ["sh", "-c", read_only, "sh", "ro tree out", program, "-j", "4", "-r"] + extra +
                      ["ro tree", "ro tree out"], cwd=work)
    reports = lines(result.stderr)
    check(result.returncode == 1 and reports[:1] == [b"xvpics-to-png: 'ro tree out': cannot take the PNGs: Read-only file system"]
          and reports[-1:] == [b"xvpics-to-png: 0 converted, 38 up to date, %d failed, 0 skipped, 1 not attempted%s" %
                               # with --index, its 11 pages fail too
                               (1 + 11 * (extra == ["--index"]), b", 0 deleted" if extra == ["--delete"] else b"")],
          "read-only bind mount %r: status %s, %r" % (extra, result.returncode, reports))

# Where a PNG's name is taken by a directory, the thumbnail says so.
tree("taken", {b"x": thumbnail(2, 2, 1)})
fresh("taken out")
os.makedirs(path("taken out", "x.png"))
result = run(["taken", "taken out"])
expect(result, 1, [b"xvpics-to-png: 'taken/x': cannot put the file in place: Is a directory", summary % (0, 1, 0)],
       "a directory in a PNG's place")
# Two thumbnails that want the same name, as a PNG and as a folder: one
# is converted, the other reported by its source, whichever comes first.
tree("clash", {b"a/.xvpics/foo": thumbnail(2, 2, 1), b"a/foo.png/.xvpics/bar": thumbnail(2, 2, 2)})
fresh("clash out")
result = run(["-r", "clash", "clash out"])
either = ([b"xvpics-to-png: 'clash/a/foo.png/.xvpics': cannot open 'clash out/a/foo.png': Not a directory"],
          [b"xvpics-to-png: 'clash/a/.xvpics/foo': cannot put the file in place: Is a directory"])
check(result.returncode == 1 and lines(result.stderr)[:-1] in either and lines(result.stderr)[-1:] == [summary % (1, 1, 0)],
      "clash: status %s, %r" % (result.returncode, result.stderr))

# What is not a regular file is never opened, whatever readdir says of its
# type: a device's driver could act on an open.
devices = tree("devices/.xvpics", {b"t": thumbnail(2, 2, 1)})
os.mkfifo(os.path.join(devices, b"fifo"))
listener = socket.socket(socket.AF_UNIX)
# Bound by a relative name: a socket's path may not be longer than 107
# bytes, and the build tree may lie deep.
here = os.getcwd()
os.chdir(devices)
try:
    listener.bind(b"socket")
finally:
    os.chdir(here)
others = 2
if os.geteuid() == 0:
    for name, major, minor in ((b"null", 1, 3), (b"ptmx", 5, 2), (b"zero", 1, 5)):
        os.mknod(os.path.join(devices, name), stat.S_IFCHR | 0o666, os.makedev(major, minor))
        others += 1
for faults in ({}, {"UNKNOWN_DTYPE": "1"}):
    log = path("opened")
    if os.path.exists(log):
        os.unlink(log)
    fresh("devices out")
    result = run(["devices/.xvpics", "devices out"], preload=True, env_extra=dict(faults, OPEN_LOG=log))
    with open(log, "rb") as f:
        opened = [n for n in f.read().split() if not n.endswith(b".png") and n != catalogue]  # a PNG is looked for
    expect(result, 0, [summary % (1, 0, others)], "devices%s" % (" of unknown type" if faults else ""))
    check(opened == [b"t"], "devices%s: opened %r" % (" of unknown type" if faults else "", opened))
# Swapped for a FIFO or a socket since the listing (the listing says a
# regular file): opened without waiting, and skipped, not failed.
swapped = tree("swapped/.xvpics", {b"t": thumbnail(2, 2, 1)})
os.mkfifo(os.path.join(swapped, b"fifo"))
os.chdir(swapped)
try:
    swapped_socket = socket.socket(socket.AF_UNIX)
    swapped_socket.bind(b"socket")
finally:
    os.chdir(here)
fresh("swapped out")
result = run(["swapped/.xvpics", "swapped out"], preload=True, env_extra={"REGULAR_DTYPE": "1"})
expect(result, 0, [summary % (1, 0, 2)], "a FIFO and a socket listed as regular files")
swapped_socket.close()
listener.close()

# A worker killed after its PNG was put in place, before it could tell,
# leaves a whole PNG with its thumbnail's time, and the thumbnail counts
# as converted. Every PNG carries its thumbnail's time, to the nanosecond.
dated = tree("dated", six)
for i, name in enumerate(sorted(six)):
    stamp = 1_000_000_000_123_456_789 + i * 1_000_000_007
    os.utime(os.path.join(dated, name), ns=(stamp, stamp))
for faults in ({}, {"NO_TMPFILE": "1"}):
    what = "killed after placing%s" % (" without unnamed files" if faults else "")
    fresh("dated out")
    result = run(["-j", "1", "dated", "dated out"], preload=True, env_extra=dict(faults, KILL_AFTER_PLACING="t1.png"))
    expect(result, 0, [], what)
    check(sorted(pngs_in(path("dated out"))) == sorted(n + b".png" for n in six) and leftovers(path("dated out")) == [],
          "%s: %r" % (what, sorted(os.listdir(path("dated out")))))
    for name in sorted(six):
        png = path("dated out", name.decode() + ".png")
        if os.path.exists(png):
            check_png(png, os.path.join(dated, name), what + ": " + name.decode(), against_pillow=False)
            check(os.stat(png).st_mtime_ns == os.stat(os.path.join(dated, name)).st_mtime_ns,
                  "%s: %r is not dated as its thumbnail" % (what, name))

# Stopped while a worker holds a named file in the making: the parent,
# which ends its workers, removes it.
tree("held", {b"t": thumbnail(3, 3, 1)})
out = fresh("held out")
process = subprocess.Popen([program, "-j", "1", "held", "held out"], cwd=work, stderr=subprocess.DEVNULL,
                           env=environment(True, {"NO_TMPFILE": "1", "SLOW_PLACING": "3000"}))
deadline = time.monotonic() + 30
while time.monotonic() < deadline and not leftovers(out):
    time.sleep(0.005)
held = leftovers(out)
process.send_signal(signal.SIGTERM)
status = process.wait(timeout=30)
check(status == -signal.SIGTERM and held and leftovers(out) == [] and pngs_in(out) == [],
      "TERM while a named file is in the making: status %s, held %r, left %r" % (status, held, os.listdir(out)))

# The parent waits for every worker it ended before it ends itself: none is
# left for another process to reap (here the test's own helper, a
# subreaper), though they are in slow opens when the stop comes.
reaper = r"""
import ctypes, os, signal, subprocess, sys, time
ctypes.CDLL(None).prctl(36, 1)  # PR_SET_CHILD_SUBREAPER
process = subprocess.Popen(sys.argv[1:], stderr=subprocess.DEVNULL)
deadline = time.monotonic() + 30
while time.monotonic() < deadline:
    with open("/proc/%d/task/%d/children" % (process.pid, process.pid)) as f:
        if len(f.read().split()) == 2:
            break
    time.sleep(0.005)
process.send_signal(signal.SIGTERM)
process.wait()
time.sleep(0.5)
orphans = 0
while True:
    try:
        pid, _ = os.waitpid(-1, os.WNOHANG)
    except ChildProcessError:
        break
    if pid == 0:
        time.sleep(0.05)
        continue
    orphans += 1
print(orphans)
"""
tree("reaped", {b"s%d" % i: thumbnail(4, 4, i) for i in range(8)})
fresh("reaped out")
result = finished([sys.executable, "-c", reaper, program, "-j", "2", "reaped", "reaped out"], cwd=work,
                  env=environment(True, {"SLOW_OPEN": "400"}))
check(result.stdout == b"0\n", "TERM to the parent: workers left to another to reap: %r %r" % (result.stdout, result.stderr[-300:]))

# A worker killed on a thumbnail names that thumbnail; killed while it
# puts a named file in place, it leaves nothing in the making.
tree("kill", {b"t%d" % i: thumbnail(3, 3, i) for i in range(5)})
fresh("kill out")
result = run(["-j", "1", "kill", "kill out"], preload=True, env_extra={"KILL_ON_OPEN": "t3"})
expect(result, 1, [b"xvpics-to-png: 'kill/t3': its conversion was killed by signal 9", summary % (4, 1, 0)],
       "killed on t3")
tree("kill tree", {b"a/.xvpics/t%d" % i: thumbnail(3, 3, i) for i in range(4)})
fresh("kill tree out")
result = run(["-r", "-j", "1", "kill tree", "kill tree out"], preload=True,
             env_extra={"NO_TMPFILE": "1", "KILL_BEFORE_PLACING": "t2.png"})
expect(result, 1, [b"xvpics-to-png: 'kill tree/a/.xvpics/t2': its conversion was killed by signal 9", summary % (3, 1, 0)],
       "killed before a named file is put in place")
check(leftovers(path("kill tree out")) == [], "killed before placing: left %r" % leftovers(path("kill tree out")))
# Tasks go to the workers in batches: a worker that ends on a thumbnail
# far into a large folder, in the middle of a batch, is charged with that
# thumbnail alone, and the batch's others, before and after it, are
# converted. The victim is the 300th entry of 400 as the folder lists them,
# by then in a batch of dozens.
batch = {b"b%03d" % i: thumbnail(3, 3, i) for i in range(400)}
listed = os.listdir(tree("batch", batch))
victim = listed[300]
broken = dict(batch)
broken[victim] = thumbnail(3, 3, 0)[:-2]
cases = [
    # name, the source, its faults, status, reports, converted, failed
    ("killed on open", batch, {"KILL_ON_OPEN": victim.decode()}, 1,
     [b"xvpics-to-png: 'batch/%s': its conversion was killed by signal 9" % victim], 399, 1),
    ("its own report", broken, {}, 1, [b"xvpics-to-png: 'batch/%s': unexpected EOF" % victim], 399, 1),
    ("killed after placing", batch, {"KILL_AFTER_PLACING": victim.decode() + ".png"}, 0, [], 400, 0),
]
for what, source, faults, status, reports, converted, failed in cases:
    tree("batch", source)
    check(os.listdir(path("batch")) == listed, "%s: the folder lists in another order" % what)
    fresh("batch out")
    result = run(["-j", "2", "batch", "batch out"], preload=True, env_extra=faults)
    expect(result, status, reports + [summary % (converted, failed, 0)] if failed else [], "a batch " + what)
    made = sorted(pngs_in(path("batch out")))
    wanted = sorted(n + b".png" for n in batch if failed == 0 or n != victim)
    check(made == wanted and leftovers(path("batch out")) == [],
          "a batch %s: %d PNGs, missing %r" % (what, len(made), sorted(set(wanted) - set(made))[:5]))
    check_whole(path("batch out"), made, "a batch " + what)
# The whole run killed, parent and all, just before a PNG is put in place:
# the unnamed file it was writing vanishes with it.
fresh("kill tree out")
process = subprocess.Popen([program, "-r", "-j", "1", "kill tree", "kill tree out"], cwd=work, start_new_session=True,
                           env=environment(True, {"KILL_BEFORE_PLACING": "t2.png", "KILL_GROUP": "1"}))
status = process.wait(timeout=60)
check(status == -signal.SIGKILL and leftovers(path("kill tree out")) == [] and
      not os.path.exists(path("kill tree out", "a", "t2.png")),
      "the run killed before placing: status %s, left %r" % (status, leftovers(path("kill tree out"))))

# The walk, in a tree of many levels: 63 levels below SOURCE_DIR are
# searched, a folder deeper is reported and counts as failed.
for levels, status in ((62, 0), (70, 1)):
    chain = b"/".join([b"d"] * levels)
    tree("levels", {chain + b"/.xvpics/t": thumbnail(2, 2, 1), b"d/.xvpics/t": thumbnail(2, 2, 2)})
    fresh("levels out")
    result = run(["-r", "levels", "levels out"])
    made = sorted(os.path.relpath(os.path.join(d, f), path("levels out"))
                  for d, _, fs in os.walk(path("levels out")) for f in fs if f != catalogue)
    if levels == 62:
        expect(result, 0, [], "%d levels" % levels)
        check(made == sorted([b"d/t.png", chain + b"/t.png"]), "%d levels: made %r" % (levels, made))
    else:
        expect(result, 1, [b"xvpics-to-png: 'levels/" + b"/".join([b"d"] * 64) + b"': too deep to search",
                           summary % (1, 1, 0)], "%d levels" % levels)
        check(made == [b"d/t.png"], "%d levels: made %r" % (levels, made))

# Folders of the walk that cannot be searched are reported and count as
# failed; one swapped for a link since it was listed is passed over.
tree("walk", {b"sub/.xvpics/t": thumbnail(2, 2, 1), b".xvpics/t": thumbnail(2, 2, 2)})
fresh("walk out")
result = run(["-r", "walk", "walk out"], preload=True, env_extra={"FAIL_OPENAT": "sub:13"})
expect(result, 1, [b"xvpics-to-png: 'walk/sub': cannot search: Permission denied", summary % (1, 1, 0)],
       "a folder that cannot be searched")
fresh("walk out")
result = run(["-r", "walk", "walk out"], preload=True, env_extra={"FAIL_OPENAT": "sub:40"})
expect(result, 0, [], "a folder swapped for a link")
# A thumbnail that cannot be opened says why.
fresh("walk out")
result = run(["walk/.xvpics", "walk out"], preload=True, env_extra={"FAIL_OPENAT": "t:13"})
expect(result, 1, [b"xvpics-to-png: cannot open 'walk/.xvpics/t': Permission denied", summary % (0, 1, 0)],
       "a thumbnail that cannot be opened")
# -r given a .xvpics itself converts it into OUTPUT_DIR.
fresh("walk out")
result = run(["-r", "walk/sub/.xvpics", "walk out"])
expect(result, 0, [], "-r on a .xvpics")
check(listing(path("walk out")) == [b"t.png"], "-r on a .xvpics: made %r" % listing(path("walk out")))
# A failing thumbnail of a folder below is named with every folder.
tree("d", {b"s/.xvpics/bad": thumbnail(4, 4, 1)[:-3]})
result = run(["-r", "d", "d out"])
expect(result, 1, [b"xvpics-to-png: 'd/s/.xvpics/bad': unexpected EOF", summary % (0, 1, 0)], "-r d with a cut thumbnail")

# System calls failed where they are made, by strace, on the one file or
# folder named: a folder that cannot be listed to its end is reported and
# counts as failed, the thumbnails listed before it are converted; a read
# error in the pixels is one, in the batch and in brevlin (where, as a
# pipe's end, it is the end of the picture: the header and every complete
# row stand).
def under_strace(inject, traced, command):
    """command with strace failing the call inject names on the path traced
    (LeakSanitizer, which cannot work under ptrace, is off)."""
    return finished(["strace", "-f", "-qq", "-o", "/dev/null", "-P", traced, "-e", "trace=" + inject.split(":")[0],
                     "-e", "inject=" + inject] + command, cwd=work, env=without_leak_check())


os.mkdir(path("listed"))
listed = big_source("listed/.xvpics", 3000, side=1)
fresh("listed out")
result = under_strace("getdents64:error=EIO:when=2", listed, [program, "listed/.xvpics", "listed out"])
made = len(pngs_in(path("listed out")))
expect(result, 1, [b"xvpics-to-png: 'listed/.xvpics': cannot list: Input/output error", summary % (made, 1, 0)],
       "a folder that cannot be listed to its end")
check(0 < made < 3000, "a folder that cannot be listed to its end: %d PNGs" % made)
fresh("std out")
result = run(["std", "std out"], preload=True, env_extra={"FAIL_OPENAT": ".:24"})
expect(result, 2, [b"xvpics-to-png: 'std': cannot list: Too many open files"], "SOURCE_DIR that cannot be opened for its listing")
check(not os.path.exists(path("std out")), "SOURCE_DIR that cannot be opened for its listing: OUTPUT_DIR was made")
# A kernel without openat2, or a filter that refuses it: folders are then
# opened a component at a time, with the same PNGs and the same reports,
# a link in the way of a PNG folder refused as before.
tree("older", {b"a/b/c/.xvpics/t%d" % i: thumbnail(3, 3, i) for i in range(3)} |
     {b"a/d/.xvpics/t%d" % i: thumbnail(4, 3, i) for i in range(3)} | {b"e/.xvpics/t0": thumbnail(2, 2, 0)})
outcomes = []
os.makedirs(path("older elsewhere"), exist_ok=True)
for inject in (None, "ENOSYS", "EPERM"):
    fresh("older out")
    os.makedirs(path("older out", "a"))
    os.symlink(path("older elsewhere"), path("older out", "a", "d"))
    command = [program, "-r", "-j", "2", "older", "older out"]
    if inject is not None:
        command = ["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=openat2",
                   "-e", "inject=openat2:error=" + inject] + command
    result = finished(command, cwd=work, env=without_leak_check())
    made = sorted(os.path.relpath(os.path.join(d, f), path("older out")) for d, _, files in os.walk(path("older out"))
                  for f in files if f != catalogue)
    outcomes.append((result.returncode, sorted(lines(result.stderr)), made))
check(outcomes[0][0] == 1 and len(outcomes[0][2]) == 4 and os.listdir(path("older elsewhere")) == [],
      "folders through openat2: %r" % (outcomes[0],))
check(outcomes[1] == outcomes[0] and outcomes[2] == outcomes[0],
      "folders without openat2: %r, %r against %r" % (outcomes[1], outcomes[2], outcomes[0]))
# The batch reads a thumbnail whole, in one read, where it is no larger
# than a picture may be and a header; a larger one as a stream (here one
# with bytes after its pixels, under a lower --max-pixels).
read_error = tree("read error", {b"pic": random_thumbnail(300, 300, 1), b"fine": thumbnail(3, 3, 1),
                                 b"long": random_thumbnail(300, 300, 2) + bytes(100000)})
for what, inject, name, args in (("read whole", "pread64:error=EIO:when=1", b"pic", []),
                                 ("read as a stream", "read:error=EIO:when=2", b"long", ["--max-pixels", "90000"])):
    fresh("read error out")
    result = under_strace(inject, os.path.join(read_error, name), [program] + args + ["read error", "read error out"])
    expect(result, 1, [b"xvpics-to-png: 'read error/%s': read error: Input/output error" % name, summary % (2, 1, 0)],
           "a read error, %s" % what)
    check(sorted(pngs_in(path("read error out"))) == sorted([b"fine.png", (b"long" if name == b"pic" else b"pic") + b".png"]),
          "a read error, %s: made %r" % (what, pngs_in(path("read error out"))))
result = under_strace("read:error=EIO:when=2", os.path.join(read_error, b"pic"), [brevlin, os.path.join(read_error, b"pic")])
header = b"P6\n300 300\n255\n"
rows_out = result.stdout[len(header):]
check(result.returncode == 1 and result.stderr == b"brevlin: '" + os.path.join(read_error, b"pic") + b"': unexpected EOF\n" and
      result.stdout.startswith(header) and 0 < len(rows_out) < 300 * 900 and len(rows_out) % 900 == 0 and
      brevlin_pixels(os.path.join(read_error, b"pic"))[2].startswith(rows_out),
      "brevlin, a read error in the pixels: status %s, %r, %d bytes" % (result.returncode, result.stderr, len(result.stdout)))

# The operands: a trailing slash is not shown, a file is no SOURCE_DIR,
# a name too long for the system is reported as such, and OUTPUT_DIR
# named from inside the source is refused however it is spelt.
tree("empty", {})
result = run(["empty/", "empty out"])
expect(result, 0, [b"xvpics-to-png: 'empty': holds no files"], "empty/")
write(path("a file"), b"")
result = run(["a file", "file out"])
expect(result, 2, [b"xvpics-to-png: cannot open 'a file': Not a directory"], "SOURCE_DIR a file")
check(not os.path.exists(path("file out")), "SOURCE_DIR a file: OUTPUT_DIR was made")
long_name = "/".join(["a"] * 2500)
result = run(["std", long_name])
expect(result, 2, [b"xvpics-to-png: cannot make '" + long_name.encode() + b"': File name too long"],
       "OUTPUT_DIR of 5000 bytes")
for spelling in ("newout", "newout/", "./newout", "."):
    result = run([".", spelling], cwd=path("std"))
    shown = spelling.rstrip("/") or "/"
    expect(result, 2, [b"xvpics-to-png: '" + shown.encode() + b"': is the source directory or inside it"],
           "from inside the source, '. %s'" % spelling)
    check(not os.path.exists(path("std", "newout")), "'. %s' made a folder in the source" % spelling)
# Without -r, a folder that holds no thumbnail is said so at once, with
# status 2, before anything is made: photos alone, or the top of an
# archive whose .xvpics folders lie deeper. One with a thumbnail among
# other files is converted, and so is one whose files cannot be read.
tree("photos only", {b"one.jpg": b"\xff\xd8 a JPEG", b"two.jpg": b"\xff\xd8 a JPEG", b"x": b"P7"})
tree("archive top", {b"notes.txt": b"text", b"a/b/.xvpics/t": thumbnail(2, 2, 1), b"c/photo.jpg": b"\xff\xd8"})
tree("archive empty top", {b"a/.xvpics/t": thumbnail(2, 2, 1)})
tree("one among photos", {b"one.jpg": b"\xff\xd8 a JPEG", b"t": thumbnail(2, 2, 1)})
below = b"holds no thumbnails, but .xvpics directories below it do: convert the whole tree with -r"
for name, status, reports in (
        ("photos only", 2, [b"xvpics-to-png: 'photos only': holds no XV thumbnails, and no .xvpics directory below it"]),
        ("archive top", 2, [b"xvpics-to-png: 'archive top': " + below]),
        ("archive empty top", 2, [b"xvpics-to-png: 'archive empty top': " + below]),
        ("one among photos", 1, [b"xvpics-to-png: 'one among photos/one.jpg': bad magic number - not a XV thumbnail picture",
                                 summary % (1, 1, 0)])):
    out = fresh(name + " out")
    result = run([name, name + " out"])
    expect(result, status, reports, "without -r, " + name)
    check(os.path.exists(out) == (status != 2), "without -r, %s: OUTPUT_DIR made: %s" % (name, os.path.exists(out)))
# -r in a .xvpics given as "." or through a link converts it into
# OUTPUT_DIR, as when it is named.
tree("named", {b"deep/.xvpics/t": thumbnail(2, 2, 1)})
os.symlink(b"named/deep/.xvpics", path("xvpics link"))
for source_name, cwd in ((".", path("named", "deep", ".xvpics")), ("..", path("named", "deep", ".xvpics", "..", ".xvpics")),
                         ("xvpics link", work)):
    out = fresh("named out")
    result = run(["-r", source_name, out], cwd=cwd)
    expect(result, 0, [], "-r %s in a .xvpics" % source_name)
    check(listing(out) == [b"t.png"] if os.path.isdir(out) else False,
          "-r %s in a .xvpics: made %r" % (source_name, listing(out) if os.path.isdir(out) else None))
# -j takes a leading zero.
fresh("std out")
result = run(["-j", "04", "std", "std out"])
expect(result, 0, [], "-j 04")

# Runs again into the same output with --force, both ways of writing:
# every PNG is replaced, with the modes a new file and folder get under the
# umask.
for faults in ({}, {"NO_TMPFILE": "1"}):
    what = "a second run%s" % (" without unnamed files" if faults else "")
    fresh("again out")
    for attempt in (1, 2):
        result = run(["-r", "--force", "fold", "again out"], preload=True, env_extra=faults,
                     preexec_fn=lambda: os.umask(0o022) and None)
        expect(result, 0, [], "%s, run %d" % (what, attempt))
    modes = {os.path.relpath(os.path.join(d, n), path("again out")): stat.S_IMODE(os.lstat(os.path.join(d, n)).st_mode)
             for d, ds, fs in os.walk(path("again out")) for n in ds + fs}
    modes[b"."] = stat.S_IMODE(os.stat(path("again out")).st_mode)
    expected = {b".": 0o755, b"a": 0o755, b"b": 0o755, b"b/t0.png": 0o644, catalogue: 0o644}
    expected.update({b"a/t%d.png" % i: 0o644 for i in range(3)})
    check(modes == expected, "%s: modes %r" % (what, {k: oct(v) for k, v in modes.items()}))

# A run of less than a second shows no progress, even on a terminal: only
# the summary that every run ends with there.
fresh("std out")
status, shown = on_terminal([program, "std", "std out"], cwd=work)
check(status == 0 and shown == summary % (6, 0, 0) + b"\r\n",
      "a short run on a terminal showed %r, not its summary alone" % shown)


# As an unprivileged user: permissions and modes that root never meets.
# Where the test runs as root, the user is one of its own, a uid no
# account has, so that no other process counts against its limits (the
# suites that CI runs side by side included).
user = 100000 + os.getpid() % 100000


def reachable_by_anyone(directory):
    """Whether every directory from the root down to directory may be
    searched by any user."""
    directory = os.path.abspath(directory)
    while True:
        if not os.stat(directory).st_mode & stat.S_IXOTH:
            return False
        if directory == os.path.dirname(directory):
            return True
        directory = os.path.dirname(directory)


def unprivileged():
    """A command prefix that runs as the user (nothing where the test is not
    root), and a scratch directory that user owns and may reach, with
    copies of the program and the faults library: below TMPDIR where any
    user may reach it, else below the first of the system's temporary
    directories that any user may (a private TMPDIR is 0700, as
    pam_tmpdir and systemd's private temporaries make it)."""
    prefix = ["setpriv", "--reuid=%d" % user, "--regid=%d" % user, "--clear-groups", "--"] if os.geteuid() == 0 else []
    bases = [tempfile.gettempdir(), "/tmp", "/var/tmp", "/dev/shm"]
    base = next((b for b in bases if os.path.isdir(b) and reachable_by_anyone(b)), None)
    if base is None:
        check(False, "no temporary directory that an unprivileged user may reach, of %r" % bases)
        finish("xvpics-to-png under faults")
    top = tempfile.mkdtemp(prefix="xvpics-to-png-user.", dir=base)
    os.chmod(top, 0o755)
    for binary in (program, faults_library):
        shutil.copy(binary, top)
    if os.geteuid() == 0:
        os.chown(top, user, user)
    return prefix, os.fsencode(top)


prefix, user_top = unprivileged()
user_program = os.path.join(user_top, os.fsencode(os.path.basename(program)))


def as_user(args, umask=0o022, env_extra=None, preload=False):
    env = environment(preload, env_extra)
    if preload:
        env["LD_PRELOAD"] = os.path.join(user_top, os.fsencode(os.path.basename(faults_library))).decode()
    return finished(prefix + ["sh", "-c", 'umask %03o && exec "$@"' % umask, "sh", user_program] + args, cwd=user_top,
                    env=env)


def user_tree(name, entries, modes=()):
    """As tree(), below the unprivileged scratch directory, owned by its
    user, with some modes set after."""
    top = os.path.join(user_top, name)
    for entry, contents in entries.items():
        full = os.path.join(top, entry)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        write(full, contents)
    os.makedirs(top, exist_ok=True)
    if os.geteuid() == 0:
        for d, ds, fs in os.walk(top):
            for n in [d] + [os.path.join(d, x) for x in ds + fs]:
                os.lchown(n, user, user)
    for entry, mode in modes:
        os.chmod(os.path.join(top, entry), mode)


try:
    # The inside check climbs through a folder that may be searched but
    # not listed.
    user_tree(b"ps", {b"a/b/t": thumbnail(2, 2, 1), b"t": thumbnail(2, 2, 2)}, [(b"a", 0o311)])
    for target in ("ps/a/b/out", "ps/out"):
        result = as_user(["-r", "ps", target])
        expect(result, 2, [b"xvpics-to-png: '" + target.encode() + b"': is the source directory or inside it"],
               "as a user, %s below a folder that cannot be listed" % target)
    # A file that may not be read, in a folder not named .xvpics, is taken
    # for a thumbnail: its worker says why it fails, and the run goes on.
    user_tree(b"unreadable", {b"t": thumbnail(2, 2, 1)}, [(b"t", 0o000)])
    result = as_user(["unreadable", "unreadable out"])
    expect(result, 1, [b"xvpics-to-png: cannot open 'unreadable/t': Permission denied", summary % (0, 1, 0)],
           "as a user, an unreadable file in a folder of thumbnails")
    # What may not be read or written is reported with the reason.
    user_tree(b"perm", {b".xvpics/t0": thumbnail(2, 2, 1), b".xvpics/no": thumbnail(2, 2, 2),
                        b"closed/.xvpics/t": thumbnail(2, 2, 3)}, [(b".xvpics/no", 0o000), (b"closed", 0o000)])
    result = as_user(["-r", "perm", "perm out"])
    reports = lines(result.stderr)
    check(result.returncode == 1 and sorted(reports[:-1]) == [
        b"xvpics-to-png: 'perm/closed': cannot search: Permission denied",
        b"xvpics-to-png: cannot open 'perm/.xvpics/no': Permission denied"] and reports[-1:] == [summary % (1, 2, 0)],
        "as a user, unreadable entries: status %s, %r" % (result.returncode, reports))
    user_tree(b"fold", folders)
    user_tree(b"ro out", {}, [(b"", 0o555)])
    # Room for one worker alone (a process limit of 2, as an ordinary user):
    # each failing thumbnail ends its worker, whose place the spare cannot
    # take, and a spare that cannot be forked holds back no worker's
    # replacement.
    user_tree(b"nproc", {**{b"bad %04d" % i: b"\xff\xd8 a JPEG" for i in range(1000)}, b"good": thumbnail(2, 2, 1)})
    started = time.monotonic()
    # (AddressSanitizer's leak check at a worker's end needs a thread, which
    # the limit does not leave room for.)
    result = finished(prefix + ["prlimit", "--nproc=2", "--", user_program, "-j", "1", "nproc", "nproc out"], cwd=user_top,
                      env=without_leak_check())
    took = time.monotonic() - started
    reports = lines(result.stderr)
    check(result.returncode == 1 and len(reports) == 1001 and reports[-1] == summary % (1, 1000, 0) and took < 6,
          "as a user, room for one worker: status %s, %d reports, %r, %.1f s" % (result.returncode, len(reports),
                                                                                [r for r in reports if b"bad magic" not in r], took))
    # An OUTPUT_DIR that this user may not write is one problem, the whole
    # output's, as a read-only file system is: one line, one failure, and
    # the rest not attempted; the dry run says and counts the same.
    refused = b"xvpics-to-png: '%s': cannot take the PNGs: Permission denied"
    for args in (["-r", "fold", "ro out"], ["-n", "-r", "fold", "ro out"]):
        result = as_user(args)
        expect(result, 1, [refused % b"ro out"] + ([] if "-n" in args else [summary % (0, 1, 0) + b", 3 not attempted"]),
               "as a user, a read-only OUTPUT_DIR (%s)" % " ".join(args))
        made = os.listdir(os.path.join(user_top, b"ro out"))
        check(made == [], "as a user, a read-only OUTPUT_DIR (%s): it holds %r" % (" ".join(args), made))
    # An OUTPUT_DIR to be made where this user may not make it: the dry run
    # fails as the run does, status 2 and the same line.
    for dry in ([], ["-n"]):
        result = as_user(dry + ["-r", "fold", "ro out/new"])
        expect(result, 2, [b"xvpics-to-png: cannot make 'ro out/new': Permission denied"],
               "as a user, %s an OUTPUT_DIR that cannot be made" % " ".join(dry))
    # Many folders into it, with many workers: still one line, whatever
    # tasks are in flight when the first fails, and the counts add up.
    many_folders = {b"f%02d/.xvpics/t%d" % (f, t): thumbnail(2, 2, t) for f in range(40) for t in range(4)}
    user_tree(b"many", many_folders)
    # One of root's (mode 755) is the same.
    outputs = [b"ro out"] * 3
    if os.geteuid() == 0:
        os.mkdir(os.path.join(user_top, b"root out"), 0o755)
        outputs.append(b"root out")
    for attempt, output in enumerate(outputs):
        result = as_user(["-r", "-j", "8", "many", output])
        expect(result, 1, [refused % output, summary % (0, 1, 0) + b", 159 not attempted"],
               "as a user, 40 folders into %r (%d)" % (output, attempt))
    # A folder of it that stands but may not be written is that folder's
    # problem, not the output's: each PNG that goes into it says so, and a
    # folder to be made in it is said once, as a folder's failure.
    user_tree(b"nest", {b"a/.xvpics/t%d" % i: thumbnail(2, 2, i) for i in range(3)})
    user_tree(b"nest deep", {b"a/b/.xvpics/t0": thumbnail(2, 2, 1), b"a/b/.xvpics/t1": thumbnail(2, 2, 2)})
    user_tree(b"nest out", {b"a/kept": b""}, [(b"a", 0o555), (b"", 0o555)])
    result = as_user(["-r", "nest", "nest out"])
    reports = lines(result.stderr)
    check(result.returncode == 1 and sorted(reports[:-1]) == [
        b"xvpics-to-png: 'nest/a/.xvpics/t%d': cannot create the output file: Permission denied" % i for i in range(3)]
        and reports[-1:] == [summary % (0, 3, 0)], "as a user, a folder of OUTPUT_DIR not writable: status %s, %r" %
          (result.returncode, reports))
    result = as_user(["-r", "nest deep", "nest out"])
    expect(result, 1, [b"xvpics-to-png: 'nest deep/a/b/.xvpics': cannot make 'nest out/a/b': Permission denied",
                       summary % (0, 1, 0) + b", 1 not attempted"], "as a user, a folder to be made in one not writable")
    # A stop while a page replaces an older one, where this user may not
    # link an unnamed file by its descriptor (through /proc instead, then
    # under a name of its own for the replacing): that name goes too.
    user_tree(b"repaged", {b"a/.xvpics/t0": thumbnail(3, 3, 1)})
    result = as_user(["-r", "--index", "repaged", "repaged out"])
    check(result.returncode == 0, "as a user, repaged: the first run: %r" % result.stderr)
    user_tree(b"repaged", {b"a/.xvpics/t1": thumbnail(3, 3, 2)})
    env = environment(True, {"SLOW_PLACING": "500"})
    env["LD_PRELOAD"] = os.path.join(user_top, os.fsencode(os.path.basename(faults_library))).decode()
    process = subprocess.Popen(prefix + [user_program, "-r", "--index", "repaged", "repaged out"], cwd=user_top, env=env,
                               stderr=subprocess.DEVNULL)
    stop_once_its_file_stands(process, os.path.join(user_top, b"repaged out"), "as a user, TERM while a page replaces another")
    # The same where the PNGs go into it directly, with either way of
    # writing.
    user_tree(b"ro flat out", {}, [(b"", 0o555)])
    for faults in ({}, {"NO_TMPFILE": "1"}):
        result = as_user(["fold/a/.xvpics", "ro flat out"], env_extra=faults, preload=True)
        reports = lines(result.stderr)
        check(result.returncode == 1 and reports == [refused % b"ro flat out", summary % (0, 1, 0) + b", 2 not attempted"],
              "as a user, a read-only OUTPUT_DIR%s: status %s, %r" % (" without unnamed files" if faults else "",
                                                                     result.returncode, reports))
    # Modes as the umask gives them, none wider.
    for umask, folder_mode, file_mode in ((0o000, 0o777, 0o666), (0o027, 0o750, 0o640)):
        for faults in ({}, {"NO_TMPFILE": "1"}):
            out = b"modes %03o%s" % (umask, b" named" if faults else b"")
            result = as_user(["-r", "fold", out.decode()], umask=umask, env_extra=faults, preload=True)
            expect(result, 0, [], "as a user, umask %03o%s" % (umask, " without unnamed files" if faults else ""))
            top = os.path.join(user_top, out)
            modes = {os.path.relpath(os.path.join(d, n), top): stat.S_IMODE(os.lstat(os.path.join(d, n)).st_mode)
                     for d, ds, fs in os.walk(top) for n in ds + fs}
            modes[b"."] = stat.S_IMODE(os.stat(top).st_mode)
            expected = {b".": folder_mode, b"a": folder_mode, b"b": folder_mode, b"b/t0.png": file_mode, catalogue: file_mode}
            expected.update({b"a/t%d.png" % i: file_mode for i in range(3)})
            check(modes == expected, "as a user, umask %03o: modes %r" % (umask, {k: oct(v) for k, v in modes.items()}))
    # At a process limit with many jobs, the workers that could start do
    # the work, and the others are tried again after a pause that grows,
    # not in a busy loop; it is said once.
    clones = os.path.join(user_top, b"clones")
    result = finished(["strace", "-f", "-qq", "-o", clones, "-e", "trace=clone,clone3,fork,vfork"] + prefix +
                      [user_program, "-j", "256", "-r", "many", "nproc out"], cwd=user_top, env=without_leak_check(),
                      preexec_fn=limit(resource.RLIMIT_NPROC, 4))
    with open(clones, "rb") as f:
        calls = [line for line in f if b"clone" in line or b"fork" in line]
    made = sum(len(pngs_in(os.path.join(user_top, b"nproc out", b"f%02d" % f))) for f in range(40))
    expect(result, 0, [again + b"Resource temporarily unavailable"], "as a user, -j 256 at a process limit of 4")
    check(made == 160 and len(calls) < 200, "as a user, -j 256 at a process limit of 4: %d PNGs, %d forks tried" %
          (made, len(calls)))
    # At the user's process limit no worker can start: it gives up.
    # (AddressSanitizer's leak check at the end needs a thread of its own.)
    result = finished(prefix + [user_program, "fold/a/.xvpics", "nproc out"], cwd=user_top, env=without_leak_check(),
                      preexec_fn=limit(resource.RLIMIT_NPROC, 1))
    reason = b"Resource temporarily unavailable"
    expect(result, 2, [again + reason, given_up + reason], "as a user at a process limit of 1")
finally:
    for d, ds, _ in os.walk(user_top):
        for n in ds:
            os.chmod(os.path.join(d, n), 0o755)
    shutil.rmtree(user_top)

finish("xvpics-to-png under faults")
