"""xvpics-to-png run again over the same folders: a PNG is up to date when
it is whole and its record (the thumbnail's size, time and checksum, and
the run's options) matches the thumbnail as it is; the dry run decides as
the real run does.

    xvpics_to_png_reruns.py PROGRAM BREVLIN FAULTS_LIBRARY PNGCHECK WORK_DIR

The cases of a file system of whole-second times run on an ext2 image of
128-byte inodes mounted on a loop device, where the test may mount one.
"""
import os
import shutil
import subprocess
import sys
import time
import zlib

from PIL import Image

import batch_harness

batch_harness.setup(sys.argv[1:6])
from batch_harness import *  # noqa: E402,F401,F403  the runs, the checks and the scratch directory

summary = b"xvpics-to-png: %d converted, %d up to date, %d failed, %d skipped"


def inodes(folder):
    """Each PNG of folder by its inode: a PNG written again has a new one."""
    return {n: os.stat(os.path.join(folder, n)).st_ino for n in pngs_in(folder)}


def record_of(png):
    """The record chunk's data of a PNG, or None."""
    return next((data for kind, data in chunks(png) if kind == b"xvSr"), None)


def same_pixels(png, xv, what):
    check_png(png, xv, what, against_pillow=False)


# Thumbnails made well before their first conversion, so that the
# thumbnails' own status-change times raise no doubt; the cases below use
# copies of them, made as each case needs.
old = tree("old", {b"t%d" % i: thumbnail(6, 5, i) for i in range(4)})
old_made = time.time()

# Case by case: what is done to a converted folder, and what the next run
# must do. Each starts from a fresh conversion of the same thumbnails.
other = thumbnail(6, 5, 99)  # the same size as every thumbnail of old


def replaced_same_time(src, out):
    """Another thumbnail of the same size put in t1's place with t1's time,
    as touch -r a b; mv b a, cp -p, tar x and rsync -t do."""
    stamp = os.stat(os.path.join(src, b"t1")).st_mtime_ns
    write(os.path.join(src, b"new"), other)
    os.utime(os.path.join(src, b"new"), ns=(stamp, stamp))
    os.rename(os.path.join(src, b"new"), os.path.join(src, b"t1"))


def rewritten_same_time(src, out):
    """t1 rewritten in place with other pixels, its time the same, as in the
    same tick of the clock."""
    stamp = os.stat(os.path.join(src, b"t1")).st_mtime_ns
    with open(os.path.join(src, b"t1"), "r+b") as f:
        f.write(other)
    os.utime(os.path.join(src, b"t1"), ns=(stamp, stamp))


def emptied_png(src, out):
    """t1's PNG empty, with its thumbnail's time, as a power loss leaves it."""
    write(os.path.join(out, b"t1.png"), b"")
    stamp = os.stat(os.path.join(src, b"t1")).st_mtime_ns
    os.utime(os.path.join(out, b"t1.png"), ns=(stamp, stamp))


def cut_png(src, out):
    """t1's PNG cut short of its end."""
    with open(os.path.join(out, b"t1.png"), "r+b") as f:
        f.truncate(os.path.getsize(os.path.join(out, b"t1.png")) - 5)


def png_of_older_build(src, out):
    """t1's PNG as an older build made it: no record, the thumbnail's time."""
    png = os.path.join(out, b"t1.png")
    with open(png, "rb") as f:
        data = f.read()
    at = 8 + 25
    assert data[at + 4:at + 8] == b"xvSr"
    write(png, data[:at] + data[at + 44:])
    stamp = os.stat(os.path.join(src, b"t1")).st_mtime_ns
    os.utime(png, ns=(stamp, stamp))


def nothing(src, out):
    pass


def stale_then(what_moves):
    """t1 replaced by another of its size and time, and later (past the
    clock's tick) what_moves done to the output, which moves every PNG's
    status-change time on: the stale PNG must not pass for current."""
    def change(src, out):
        replaced_same_time(src, out)
        moved = time.time()
        while time.time() - moved < 2.1:
            time.sleep(0.05)
        what_moves(out)
    return change


def group_writable(out):
    for n in pngs_in(out):
        os.chmod(os.path.join(out, n), 0o664)


def hard_link_backup(out):
    """cp -al, as rsnapshot and rsync --link-dest keep a backup."""
    backup = out + b" backup"
    shutil.rmtree(backup, ignore_errors=True)
    subprocess.run(["cp", "-al", out, backup], check=True)


def restored(out):
    """cp -a of the output elsewhere and back, as a restore."""
    copy = out + b" copy"
    subprocess.run(["cp", "-a", out, copy], check=True)
    shutil.rmtree(out)
    os.rename(copy, out)


def thumbnail_mode_changed(src, out):
    """Only t1's metadata changed: read again, found the same, not converted."""
    os.chmod(os.path.join(src, b"t1"), 0o600)


def byte_damaged(at):
    """A change to t1's PNG: its byte at at (in the signature, in IHDR)
    flipped, so that its head is not whole."""
    def change(src, out):
        png = os.path.join(out, b"t1.png")
        with open(png, "rb") as f:
            data = bytearray(f.read())
        data[at] ^= 0x20
        write(png, bytes(data))
    return change


def record_field_changed(at, length):
    """A change to t1's PNG: the record's field of length bytes at at (the
    encoder's version 0, the size 4, the seconds 12, the nanoseconds 20,
    the name's CRC-32 28) one more, the chunk's CRC made right: each is
    compared."""
    def change(src, out):
        png = os.path.join(out, b"t1.png")
        with open(png, "rb") as f:
            data = bytearray(f.read())
        start = 8 + 25 + 8
        assert data[start - 4:start] == b"xvSr"
        field = int.from_bytes(data[start + at:start + at + length], "big") + 1
        data[start + at:start + at + length] = (field % (1 << (8 * length))).to_bytes(length, "big")
        data[start + 32:start + 36] = zlib.crc32(data[start - 4:start + 32]).to_bytes(4, "big")
        write(png, bytes(data))
    return change


while time.time() - old_made < 2.1:
    time.sleep(0.05)
for what, change, first_args, args, expected in (
        ("nothing changed", nothing, [], [], (0, 4)),
        ("a thumbnail replaced by another of its size and time", replaced_same_time, [], [], (1, 3)),
        ("a thumbnail rewritten with its time kept", rewritten_same_time, [], [], (1, 3)),
        ("a thumbnail replaced, then its PNGs made group-writable", stale_then(group_writable), [], [], (1, 3)),
        ("a thumbnail replaced, then a hard-link backup of OUTPUT_DIR", stale_then(hard_link_backup), [], [], (1, 3)),
        ("a thumbnail replaced, then OUTPUT_DIR restored by cp -a", stale_then(restored), [], [], (1, 3)),
        ("a thumbnail's mode changed", thumbnail_mode_changed, [], [], (0, 4)),
        ("an empty PNG with its thumbnail's time", emptied_png, [], [], (1, 3)),
        ("a PNG cut short", cut_png, [], [], (1, 3)),
        ("a PNG of an older build", png_of_older_build, [], [], (1, 3)),
        ("a PNG of a damaged signature", byte_damaged(1), [], [], (1, 3)),
        ("a PNG of a damaged IHDR", byte_damaged(8 + 8 + 3), [], [], (1, 3)),
        ("a record of another encoder version", record_field_changed(0, 1), [], [], (1, 3)),
        ("a record of another size", record_field_changed(4, 8), [], [], (1, 3)),
        ("a record of another second", record_field_changed(12, 8), [], [], (1, 3)),
        ("a record of another nanosecond", record_field_changed(20, 4), [], [], (1, 3)),
        ("a record of another thumbnail's name", record_field_changed(28, 4), [], [], (1, 3)),
        ("a plain run after --strip", nothing, ["--strip"], [], (4, 0)),
        ("--strip after a plain run", nothing, [], ["--strip"], (4, 0)),
        ("--strip after --strip", nothing, ["--strip"], ["--strip"], (0, 4)),
        ("a plain run after --best", nothing, ["--best"], [], (0, 4)),
        ("--best after a plain run", nothing, [], ["--best"], (4, 0)),
        ("--best after --best", nothing, ["--best"], ["--best"], (0, 4)),
        ("--strip after --best", nothing, ["--best"], ["--strip"], (4, 0)),
        ("--force", nothing, [], ["--force"], (4, 0))):
    shutil.rmtree(path("case"), ignore_errors=True)
    shutil.rmtree(path("case out backup"), ignore_errors=True)
    src = path("case", ".xvpics")
    shutil.copytree(old, src, copy_function=shutil.copy2)
    out = path("case out")
    shutil.rmtree(out, ignore_errors=True)
    result = run(first_args + ["case/.xvpics", "case out"])
    check(result.returncode == 0 and result.stderr == b"", "%s: the first run: %r" % (what, result.stderr))
    change(src, out)
    dry = run(["-n"] + args + ["case/.xvpics", "case out"])
    before = inodes(out)
    result = run(args + ["case/.xvpics", "case out"])
    after = inodes(out)
    converted, up_to_date = expected
    written = sum(1 for n in after if after[n] != before.get(n))
    check(result.returncode == 0 and result.stderr == b"" and written == converted and len(after) == 4,
          "%s: status %s, %r, %d written, not %d" % (what, result.returncode, result.stderr, written, converted))
    check(dry.returncode == 0 and len(lines(dry.stdout)) == converted,
          "%s: the dry run listed %r, the run converted %d" % (what, lines(dry.stdout), converted))
    # The options of the run that wrote the PNGs.
    writer = args if converted else first_args
    options = (1 if "--strip" in writer else 0) | (2 if "--best" in writer else 0)
    for name in sorted(os.listdir(src)):
        png = os.path.join(out, name + b".png")
        same_pixels(png, os.path.join(src, name), "%s: %r" % (what, name))
        with open(os.path.join(src, name), "rb") as f:
            data = f.read()
        record = record_of(png)
        check(record is not None and len(record) == 32 and record[2:4] == b"\0\0" and record[4:12] == len(data).to_bytes(8, "big") and
              record[24:28] == zlib.crc32(data).to_bytes(4, "big") and record[1] == options and
              record[28:32] == zlib.crc32(name).to_bytes(4, "big") and record[0] == 2,
              "%s: %r records %r" % (what, name, record))
        with Image.open(png) as image:
            check(("Comment" in image.text) == ("--strip" not in writer), "%s: %r has text %r" % (what, name, image.text))

# A run found the PNG current by the thumbnail's bytes (a copy has other
# inodes and status-change times): it takes the catalogue's entry again,
# so that the next run need not read the thumbnail; no PNG is written.
shutil.rmtree(path("copied"), ignore_errors=True)
src = path("copied", ".xvpics")
out = path("copied out")
shutil.rmtree(out, ignore_errors=True)
shutil.copytree(old, src, copy_function=shutil.copy2)
result = run(["copied/.xvpics", "copied out"])
src_again = path("copied again")
shutil.rmtree(src_again, ignore_errors=True)
os.rename(src, src_again)
shutil.copytree(src_again, src, copy_function=shutil.copy2)  # cp -a: every status-change time new, the times kept
shutil.rmtree(src_again)
log = path("opened")
# As a run that comes some time after the copy: the first reads every
# thumbnail once, the second none.
while time.time() - os.stat(os.path.join(src, b"t0")).st_ctime < 2.1:
    time.sleep(0.05)
for attempt, reads in ((1, [b"t0", b"t1", b"t2", b"t3"]), (2, [])):
    if os.path.exists(log):
        os.unlink(log)
    result = run(["copied/.xvpics", "copied out"], preload=True, env_extra={"OPEN_LOG": log})
    with open(log, "rb") as f:
        opened = sorted(n for n in f.read().split() if not n.endswith(b".png") and n != catalogue)
    check(result.returncode == 0 and result.stderr == b"" and opened == reads and
          sorted(pngs_in(out)) == [b"t%d.png" % i for i in range(4)],
          "a copied source, run %d: %r, read %r, not %r" % (attempt, result.stderr, opened, reads))

# The catalogue is a cache. Deleted, damaged or of another version, it
# costs one read of each thumbnail (said once where it is not deleted), no
# conversion and no failure; the run keeps a whole one again, and the next
# reads nothing.
def flipped(at):
    def spoil(file):
        with open(file, "r+b") as f:
            f.seek(at, os.SEEK_END if at < 0 else os.SEEK_SET)
            byte = f.read(1)
            f.seek(-1, os.SEEK_CUR)
            f.write(bytes([byte[0] ^ 1]))
    return spoil


def cut_catalogue(file):
    os.truncate(file, os.path.getsize(file) // 2)


said = b"xvpics-to-png: 'kept out/.xvpics-to-png-catalogue': "
shutil.rmtree(path("kept"), ignore_errors=True)
shutil.copytree(old, path("kept", ".xvpics"), copy_function=shutil.copy2)
copied = time.time()
while time.time() - copied < 2.1:
    time.sleep(0.05)
for what, spoil, message in (
        ("deleted", os.unlink, None),
        ("cut short", cut_catalogue, b"is damaged: each thumbnail is read again"),
        ("a byte of an entry flipped", flipped(40), b"is damaged: each thumbnail is read again"),
        ("its checksum flipped", flipped(-1), b"is damaged: each thumbnail is read again"),
        ("of another version", flipped(24), b"is of another version of xvpics-to-png: each thumbnail is read again"),
        ("another file", lambda file: write(file, b"notes\n"),
         b"is not a catalogue of xvpics-to-png's: each thumbnail is read again")):
    out = path("kept out")
    shutil.rmtree(out, ignore_errors=True)
    run(["kept/.xvpics", "kept out"])
    spoil(os.path.join(out, catalogue))
    for attempt, reads, reports in ((1, [b"t0", b"t1", b"t2", b"t3"], [said + message] if message else []), (2, [], [])):
        if os.path.exists(log):
            os.unlink(log)
        before = inodes(out)
        result = run(["kept/.xvpics", "kept out"], preload=True, env_extra={"OPEN_LOG": log})
        with open(log, "rb") as f:
            opened = sorted(n for n in f.read().split() if not n.endswith(b".png") and n != catalogue)
        check(result.returncode == 0 and lines(result.stderr) == reports and opened == reads and inodes(out) == before,
              "a catalogue %s, run %d: status %s, %r, read %r" % (what, attempt, result.returncode, result.stderr, opened))

# Into an OUTPUT_DIR that the run makes, no PNG can be up to date: none is
# looked for. Into one that stands, each is (opened or looked up).
for made, what in ((True, "a new OUTPUT_DIR"), (False, "an empty OUTPUT_DIR that stands")):
    out = path("looked out")
    shutil.rmtree(out, ignore_errors=True)
    if not made:
        os.mkdir(out)
    if os.path.exists(log):
        os.unlink(log)
    result = run(["old", "looked out"], preload=True, env_extra={"OPEN_LOG": log, "LOOKUP_LOG": log})
    with open(log, "rb") as f:
        looked = sorted(set(n for n in f.read().split() if n.endswith(b".png")))
    check(result.returncode == 0 and len(pngs_in(out)) == 4 and looked == ([] if made else [b"t%d.png" % i for i in range(4)]),
          "%s: status %s, PNGs looked for %r" % (what, result.returncode, looked))

# -n and the real run agree: what the dry run lists is what the run makes,
# what it fails the run fails with the same report and status.
long_name = b"n" * 252
for what, entries, prepare, args in (
        ("a new output", {b"a": thumbnail(2, 2, 1), b"b": thumbnail(3, 2, 2)}, None, []),
        ("--force over current PNGs", {b"a": thumbnail(2, 2, 1)}, "convert", ["--force"]),
        ("a PNG name too long", {long_name: thumbnail(2, 2, 1), b"a": thumbnail(2, 2, 2)}, None, []),
        ("OUTPUT_DIR a file", {b"a": thumbnail(2, 2, 1)}, "file", []),
        ("OUTPUT_DIR's parent missing", {b"a": thumbnail(2, 2, 1)}, "no parent", []),
        ("-r, an output folder a file", {b"x/.xvpics/a": thumbnail(2, 2, 1), b"y/.xvpics/b": thumbnail(2, 2, 2)},
         "folder file", ["-r"])):
    src = tree("agree", entries)
    out = path("agree out")
    shutil.rmtree(out, ignore_errors=True)
    if os.path.isfile(out):
        os.unlink(out)
    target = "agree out"
    if prepare == "convert":
        run(["agree", target])
    elif prepare == "file":
        write(out, b"a file")
    elif prepare == "no parent":
        target = "agree out/missing/out"
    elif prepare == "folder file":
        os.mkdir(out)
        write(os.path.join(out, b"x"), b"a file")
    dry = run(["-n"] + args + ["agree", target])
    listed = sorted(lines(dry.stdout))
    before = {n: os.stat(os.path.join(d, n)).st_ino for d, _, fs in os.walk(out) for n in fs} if os.path.isdir(out) else {}
    real = run(args + ["agree", target])
    made = sorted(os.path.join(os.fsencode(target), os.path.relpath(os.path.join(d, n), os.path.join(work, os.fsencode(target))))
                  for d, _, fs in os.walk(os.path.join(work, os.fsencode(target))) for n in fs
                  if n.endswith(b".png") and os.stat(os.path.join(d, n)).st_ino != before.get(n))
    real_reports = [r for r in lines(real.stderr) if b" converted, " not in r]
    check(dry.returncode == real.returncode and lines(dry.stderr) == real_reports and listed == sorted(made),
          "%s: -n status %s, %r, listed %r; the run status %s, %r, made %r" %
          (what, dry.returncode, dry.stderr, listed, real.returncode, real.stderr, made))
    if os.path.isfile(out):
        os.unlink(out)

# With --force, a worker killed before it put its PNG in place leaves the
# older PNG, which has the same record: it counts as failed, not as
# converted.
src = tree("forced", {b"t%d" % i: thumbnail(3, 3, i) for i in range(3)})
out = path("forced out")
shutil.rmtree(out, ignore_errors=True)
run(["forced", "forced out"])
for faults in ({}, {"NO_TMPFILE": "1"}):
    result = run(["--force", "-j", "1", "forced", "forced out"], preload=True,
                 env_extra=dict(faults, KILL_BEFORE_PLACING="t1.png"))
    check(result.returncode == 1 and lines(result.stderr) == [
        b"xvpics-to-png: 'forced/t1': its conversion was killed by signal 9", summary % (2, 0, 1, 0)],
        "--force, killed before placing%s: status %s, %r" % (" (named files)" if faults else "", result.returncode, result.stderr))

# --fsync syncs each PNG's data before it is put in place: one fsync a PNG.
src = tree("synced", {b"t%d" % i: thumbnail(3, 3, i) for i in range(5)})
out = path("synced out")
shutil.rmtree(out, ignore_errors=True)
traced = path("fsyncs")
result = finished(["strace", "-f", "-qq", "-o", traced, "-e", "trace=fsync,fdatasync", program, "--fsync", "synced", "synced out"],
                  cwd=work, env=environment(False, {"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0"}))
with open(traced, "rb") as f:
    syncs = [line for line in f if b"fsync(" in line]
check(result.returncode == 0 and len(syncs) == 5 and len(pngs_in(out)) == 5,
      "--fsync: status %s, %d fsyncs, %d PNGs" % (result.returncode, len(syncs), len(pngs_in(out))))
shutil.rmtree(out)
result = finished(["strace", "-f", "-qq", "-o", traced, "-e", "trace=fsync,fdatasync", program, "synced", "synced out"],
                  cwd=work, env=environment(False, {"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0"}))
with open(traced, "rb") as f:
    syncs = [line for line in f if b"fsync(" in line]
check(result.returncode == 0 and syncs == [], "without --fsync: %d fsyncs" % len(syncs))


# --delete removes the PNGs, made by this program, of thumbnails that are
# gone from the folders of the run (a folder emptied of them too), never a
# file beside them that it did not make, never outside OUTPUT_DIR; -n
# --delete lists them and removes nothing.
src = tree("pruned", {b"a/.xvpics/t%d" % i: thumbnail(2, 2, i) for i in range(3)})
os.makedirs(os.path.join(src, b"gone", b".xvpics"))
write(os.path.join(src, b"gone", b".xvpics", b"u"), thumbnail(2, 2, 7))
os.makedirs(os.path.join(src, b"linked", b".xvpics"))
write(os.path.join(src, b"linked", b".xvpics", b"v"), thumbnail(2, 2, 8))
out = path("pruned out")
shutil.rmtree(out, ignore_errors=True)
run(["-r", "pruned", "pruned out"])
# Elsewhere, a PNG of this program's of a thumbnail that is gone, reached
# through a link that stands where an output folder would be.
elsewhere = path("pruned elsewhere")
shutil.rmtree(elsewhere, ignore_errors=True)
os.rename(os.path.join(out, b"linked"), elsewhere)
os.symlink(elsewhere, os.path.join(out, b"linked"))
os.unlink(os.path.join(src, b"linked", b".xvpics", b"v"))
os.unlink(os.path.join(src, b"a", b".xvpics", b"t1"))
os.unlink(os.path.join(src, b"gone", b".xvpics", b"u"))
Image.new("RGB", (2, 2)).save(os.path.join(out, b"a", b"t9.png"), "PNG")  # a user's PNG of no thumbnail
write(os.path.join(out, b"a", b"notes.png"), b"not even a PNG")
write(os.path.join(out, b"a", b"t8.png"), bytes(200))  # nor this, of no thumbnail either, as long as a PNG's head
# Copies the user keeps under other names, of a thumbnail that stands and
# of one that is gone: their records name their thumbnails, which are not
# "favourite" or "t1 copy".
shutil.copy(os.path.join(out, b"a", b"t0.png"), os.path.join(out, b"a", b"favourite.png"))
shutil.copy(os.path.join(out, b"a", b"t1.png"), os.path.join(out, b"a", b"t1 copy.png"))
# A PNG of version 1, whose record holds no name, of a thumbnail that is
# gone: paired by its file name, as that version paired it.
with open(os.path.join(out, b"a", b"t2.png"), "rb") as f:
    data = f.read()
record = data[8 + 25 + 8:8 + 25 + 8 + 28]
old_chunk = (28).to_bytes(4, "big") + b"xvSr" + record + zlib.crc32(b"xvSr" + record).to_bytes(4, "big")
write(os.path.join(out, b"a", b"old.png"), data[:8 + 25] + old_chunk + data[8 + 25 + 44:])
dry = run(["-rn", "--delete", "pruned", "pruned out"])
check(dry.returncode == 0 and sorted(lines(dry.stdout)) == [b"deleting pruned out/a/old.png", b"deleting pruned out/a/t1.png",
                                                           b"deleting pruned out/gone/u.png"] and
      os.path.exists(os.path.join(out, b"a", b"t1.png")),
      "-n --delete: status %s, %r, %r" % (dry.returncode, dry.stdout, dry.stderr))
result = run(["-r", "--delete", "pruned", "pruned out"])
left = sorted(os.path.relpath(os.path.join(d, n), out) for d, _, fs in os.walk(out) for n in fs if n != catalogue)
check(result.returncode == 0 and lines(result.stderr) == [summary % (0, 2, 0, 0) + b", 3 deleted"] and
      left == [b"a/favourite.png", b"a/notes.png", b"a/t0.png", b"a/t1 copy.png", b"a/t2.png", b"a/t8.png", b"a/t9.png"] and
      os.listdir(elsewhere) == [b"v.png"],
      "--delete: status %s, %r, left %r, elsewhere %r" % (result.returncode, result.stderr, left, os.listdir(elsewhere)))

# --delete and whole folders. A source folder removed altogether takes its
# PNGs, its page and its PNG folder with it (but a user's file, which keeps
# the folder); a folder another SOURCE_DIR converted into the same
# OUTPUT_DIR is not this run's to prune.
def relative_files(top):
    return sorted(os.path.relpath(os.path.join(d, n), top) for d, _, fs in os.walk(top) for n in fs if n != catalogue)


for keep in (False, True):
    what = "a whole folder gone%s" % (", a file of the user's beside its PNGs" if keep else "")
    shutil.rmtree(path("whole"), ignore_errors=True)
    shutil.rmtree(path("whole other"), ignore_errors=True)
    tree("whole", {b"a/.xvpics/t0": thumbnail(3, 3, 1), b"b/c/.xvpics/t0": thumbnail(3, 3, 2),
                   b"b/c/.xvpics/t1": thumbnail(3, 3, 3)})
    tree("whole other", {b"x/.xvpics/t0": thumbnail(3, 3, 4)})
    out = path("whole out")
    shutil.rmtree(out, ignore_errors=True)
    first = [run(["-r", "--index", top, "whole out"]) for top in ("whole", "whole other")]
    if keep:
        write(os.path.join(out, b"b/c/notes.txt"), b"mine\n")
    shutil.rmtree(path("whole", "b"))
    dry = run(["-rn", "--delete", "whole", "whole out"])
    result = run(["-r", "--delete", "whole", "whole out"])
    # The page on the way to b/c goes with it, where it leaves b empty.
    expected = sorted([b"a/index.html", b"a/t0.png", b"index.html", b"x/index.html", b"x/t0.png"] +
                      ([b"b/c/notes.txt", b"b/index.html"] if keep else []))
    check(all(r.returncode == 0 for r in first) and result.returncode == 0 and
          lines(result.stderr) == [summary % (0, 1, 0, 0) + b", 2 deleted"] and relative_files(out) == expected and
          os.path.isdir(os.path.join(out, b"b/c")) == keep,
          "%s: status %s, %r, left %r" % (what, result.returncode, result.stderr, relative_files(out)))
    check(dry.returncode == 0 and sorted(lines(dry.stdout)) == sorted([b"deleting whole out/b/c/" + n
                                                                       for n in (b"index.html", b"t0.png", b"t1.png")] +
                                                                      ([] if keep else [b"deleting whole out/b/index.html"])),
          "%s: -n listed %r, %r" % (what, dry.stdout, dry.stderr))

# A .xvpics of a file system of its own (a USB disk, a share): unmounted,
# it lists empty, and mounted empty it lists empty too; gone with the disk
# it was on, it is missing. --delete deletes nothing for it then, says so
# once, and a later run deletes nothing either. Each case runs in a mount
# namespace of its own (as an ordinary user, in a user namespace too).
namespace = ["unshare", "-m"] if os.geteuid() == 0 else ["unshare", "-rm"]
cases = (
    ("unmounted", "mount -t tmpfs none src/a/.xvpics", "umount src/a/.xvpics",
     b"xvpics-to-png: 'src/a/.xvpics': lists nothing, and is not on the file system its thumbnails were on: "
     b"nothing deleted for it"),
    ("an empty file system mounted on it", "", "mount -t tmpfs none src/a/.xvpics",
     b"xvpics-to-png: 'src/a/.xvpics': is an empty mount point: nothing deleted for it"),
    ("gone with its disk", "mkdir -p src/usb && mount -t tmpfs none src/usb && mkdir -p src/usb/a/.xvpics",
     "umount src/usb", b"xvpics-to-png: 'src/usb/a/.xvpics': is gone, and so is the file system it was on: nothing deleted for it"))
for what, mount, unmount, said in cases:
    top = path("mounts")
    shutil.rmtree(top, ignore_errors=True)
    tree("mounts", {b"src/b/.xvpics/t0": thumbnail(3, 3, 1), b"t0": thumbnail(3, 3, 2), b"t1": thumbnail(3, 3, 3)})
    folder = "src/usb/a/.xvpics" if "usb" in mount else "src/a/.xvpics"
    script = ("set -e; mkdir -p src/a/.xvpics; %s; cp t0 t1 %s; \"$0\" -r src out; %s; set +e\n"
              "for run in 1 2; do \"$0\" -rn --delete src out >dry$run 2>dry$run.err; echo $? >>status;"
              " \"$0\" -r --delete src out 2>real$run.err; echo $? >>status; done"
              % (mount or "true", folder, unmount))
    result = finished(namespace + ["sh", "-c", script, program], cwd=top)

    def said_in(name):
        with open(os.path.join(top, name.encode()), "rb") as f:
            return f.read()
    png_folder = b"usb/a" if "usb" in mount else b"a"
    check(result.returncode == 0 and said_in("status") == b"0\n0\n0\n0\n" and
          all(lines(said_in(n)) == [said] for n in ("dry1.err", "real1.err", "dry2.err", "real2.err")) and
          said_in("dry1") == b"" and sorted(os.listdir(os.path.join(top, b"out", png_folder))) == [b"t0.png", b"t1.png"],
          "a .xvpics of its own file system, %s: %r, %r, said %r" %
          (what, result.returncode, result.stderr, [said_in(n) for n in ("real1.err", "real2.err")] if result.returncode == 0 else None))
shutil.rmtree(path("mounts"), ignore_errors=True)

# A file system of whole-second times (ext2 of 128-byte inodes) on a loop
# device: as the source, a thumbnail rewritten within the second of its
# conversion keeps its time, and is converted again all the same; as the
# output, the PNGs' times come back cut to the second, and a re-run still
# converts nothing.
def mounted_ext2():
    """The mount point of a fresh ext2 image of whole-second times, or None
    (said on a line) where this machine or user cannot mount one."""
    image, mount_point = path("ext2.img"), path("ext2")
    os.makedirs(mount_point, exist_ok=True)
    with open(image, "wb") as f:
        f.truncate(16 << 20)
    made = finished(["mkfs.ext2", "-q", "-F", "-I", "128", image])
    if not check(made.returncode == 0, "mkfs.ext2: %r" % made.stderr):
        return None
    mounted = finished(["mount", "-o", "loop", image, mount_point])
    if mounted.returncode != 0:
        print("SKIP: the whole-second cases: cannot mount a loop device here: %s" % mounted.stderr.decode(errors="replace").strip())
        return None
    return mount_point


coarse = mounted_ext2() if os.geteuid() == 0 else None
if coarse is None and os.geteuid() != 0:
    print("SKIP: the whole-second cases: mounting a loop device needs root")
if coarse is not None:
    try:
        # The source of whole seconds.
        src = os.path.join(coarse, b"src", b".xvpics")
        os.makedirs(src)
        out = path("coarse out")
        for attempt in range(5):
            shutil.rmtree(out, ignore_errors=True)
            write(os.path.join(src, b"t"), thumbnail(6, 5, 1))
            stamp = os.stat(os.path.join(src, b"t")).st_mtime_ns
            run([src, out])
            with open(os.path.join(src, b"t"), "r+b") as f:
                f.write(other)
            if os.stat(os.path.join(src, b"t")).st_mtime_ns == stamp:
                break
        check(stamp % 1_000_000_000 == 0 and os.stat(os.path.join(src, b"t")).st_mtime_ns == stamp,
              "ext2: times not of whole seconds, or the second never held: %d" % stamp)
        dry = run(["-n", src, out])
        before = inodes(out)
        result = run([src, out])
        check(result.returncode == 0 and result.stderr == b"" and inodes(out) != before and
              dry.stdout == os.path.join(os.fsencode(out), b"t.png") + b"\n",
              "ext2 source, rewritten in the second of its conversion: status %s, %r, listed %r" %
              (result.returncode, result.stderr, dry.stdout))
        same_pixels(os.path.join(out, b"t.png"), os.path.join(src, b"t"), "ext2 source, rewritten")
        # The output of whole seconds.
        out = os.path.join(coarse, b"out")
        run(["old", out])
        check(all(os.stat(os.path.join(out, n)).st_mtime_ns % 1_000_000_000 == 0 for n in pngs_in(out)),
              "ext2 output: times not of whole seconds")
        for attempt in (1, 2):
            before = inodes(out)
            dry = run(["-n", "old", out])
            result = run(["old", out])
            check(result.returncode == 0 and result.stderr == b"" and dry.stdout == b"" and inodes(out) == before and
                  len(before) == 4, "ext2 output, run %d again: %r, listed %r, rewrote %r" %
                  (attempt, result.stderr, dry.stdout, sorted(n for n in before if inodes(out).get(n) != before[n])))
    finally:
        unmounted = finished(["umount", coarse])
        check(unmounted.returncode == 0, "umount: %r" % unmounted.stderr)

finish("xvpics-to-png run again")
