"""What the tests of xvpics-to-png share: the programs under test, a
scratch directory, thumbnails made from the format, runs and checks.

    setup([PROGRAM, BREVLIN, FAULTS_LIBRARY, PNGCHECK, WORK_DIR])

FAULTS_LIBRARY is preloaded (environment(preload=True)) to make the system
fail as it does on some machines; its settings are listed atop
tests/syscall_faults.cpp.
"""
import fcntl
import hashlib
import os
import pty
import random
import select
import shutil
import struct
import subprocess
import sys
import termios

from PIL import Image

program = brevlin = faults_library = pngcheck = work = None
failures = []


def setup(arguments):
    global program, brevlin, faults_library, pngcheck, work
    program, brevlin, faults_library, pngcheck, work = arguments
    program, faults_library = os.path.abspath(program), os.path.abspath(faults_library)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    work = os.fsencode(os.path.abspath(work))


def finish(name):
    """Removes the scratch directory and ends with the checks' verdict."""
    shutil.rmtree(work)
    if failures:
        print("%d checks failed" % len(failures))
        sys.exit(1)
    print("%s: every check passed" % name)


def check(holds, what):
    if not holds:
        failures.append(what)
        print("FAIL:", what)
    return holds


def path(*parts):
    return os.path.join(work, *[os.fsencode(p) for p in parts])


def thumbnail(width, height, seed, comments=b"#IMGINFO:made by the tests\n"):
    pixels = bytes((seed * 131 + i * 37 + (i // 7) * 11) & 0xFF for i in range(width * height))
    return b"P7 332\n" + comments + b"#END_OF_COMMENTS\n" + b"%d %d 255\n" % (width, height) + pixels


def random_thumbnail(width, height, seed):
    return b"P7 332\n#END_OF_COMMENTS\n%d %d 255\n" % (width, height) + random.Random(seed).randbytes(width * height)


def write(file, contents):
    with open(file, "wb") as f:
        f.write(contents)


def tree(name, entries):
    """A directory below the scratch one, of files name -> contents, names
    with slashes making folders; anything made before is removed."""
    top = path(name)
    shutil.rmtree(top, ignore_errors=True)
    os.makedirs(top)
    for entry, contents in entries.items():
        full = os.path.join(top, entry)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        write(full, contents)
    return top


def environment(preload, extra=None):
    """The run's environment: with the faults library preloaded, if asked."""
    env = dict(os.environ)
    if preload:
        env["LD_PRELOAD"] = faults_library
        # Under AddressSanitizer the preloaded library comes before its runtime.
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"
    env.update(extra or {})
    return env


def finished(command, timeout=120, **kwargs):
    """A command run to its end, its output caught; one that hangs is a
    failed check, and killed."""
    try:
        return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout, **kwargs)
    except subprocess.TimeoutExpired as hung:
        check(False, "%r still ran after %d s" % (command, timeout))
        return subprocess.CompletedProcess(command, None, hung.stdout or b"", hung.stderr or b"")


def run(args, cwd=None, env_extra=None, preload=False, **kwargs):
    return finished([program] + args, cwd=cwd or work, env=environment(preload, env_extra), **kwargs)


def lines(stderr):
    """The lines of a stream; none for an empty one."""
    return stderr.split(b"\n")[:-1] if stderr.endswith(b"\n") or stderr == b"" else stderr.split(b"\n")


def brevlin_pixels(xv_path):
    """(width, height, RGB bytes) of brevlin's PPM of a thumbnail."""
    ppm = subprocess.run([brevlin, xv_path], stdout=subprocess.PIPE, check=True).stdout
    fields = ppm.split(b"\n", 3)
    width, height = map(int, fields[1].split())
    return width, height, fields[3]


def pillow_png_size(xv_path):
    pillow_png = path("pillow.png")
    with Image.open(xv_path) as image:
        image.save(pillow_png, "PNG")
    size = os.path.getsize(pillow_png)
    os.unlink(pillow_png)
    return size


def check_png(png, xv_path, what, against_pillow=True):
    """The PNG passes pngcheck, holds brevlin's pixels, is no larger than Pillow's."""
    checked = subprocess.run([pngcheck, "-q", png], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if not check(checked.returncode == 0, "%r: pngcheck: %r" % (what, checked.stdout)):
        return
    width, height, rgb = brevlin_pixels(xv_path)
    with Image.open(png) as image:
        check(image.format == "PNG" and image.mode in ("P", "1", "L", "RGB") and image.size == (width, height),
              "%r: not a PNG of %dx%d: %s %s %r" % (what, width, height, image.format, image.mode, image.size))
        check(image.convert("RGB").tobytes() == rgb, "%r: the PNG's pixels are not brevlin's" % what)
    if against_pillow:
        ours, theirs = picture_bytes(png), pillow_png_size(xv_path)
        check(ours <= theirs, "%r: the PNG has %d bytes without its text and record, Pillow's %d" % (what, ours, theirs))


def chunks(png):
    """The chunks of a PNG: (type, data), in order."""
    with open(png, "rb") as f:
        data = f.read()
    at, found = 8, []
    while at + 8 <= len(data):
        length = int.from_bytes(data[at:at + 4], "big")
        found.append((data[at + 4:at + 8], data[at + 8:at + 8 + length]))
        at += 12 + length
    return found


def picture_bytes(png):
    """A PNG's bytes but its tEXt chunks and its record (xvSr), which
    Pillow's PNG of a thumbnail lacks: the sizes compare the pictures alone."""
    return os.path.getsize(png) - sum(12 + len(data) for kind, data in chunks(png) if kind in (b"tEXt", b"xvSr"))


def snapshot(top, skip):
    """Every file under top but skip, with a hash of its bytes."""
    seen = {}
    for dirpath, dirnames, filenames in os.walk(top):
        dirnames[:] = [d for d in dirnames if os.path.join(dirpath, d) != skip]
        for f in filenames:
            full = os.path.join(dirpath, f)
            if os.path.islink(full) or not os.path.isfile(full):
                seen[full] = "not a file"
                continue
            with open(full, "rb") as fh:
                seen[full] = hashlib.sha256(fh.read()).hexdigest()
    return seen


# The file of its own that the program keeps in OUTPUT_DIR.
catalogue = b".xvpics-to-png-catalogue"


def listing(directory):
    """The entries of directory, but the catalogue."""
    return [n for n in os.listdir(directory) if n != catalogue]


def leftovers(top):
    """Files in the making (hidden names, but the catalogue) anywhere below top."""
    found = []
    for dirpath, _, filenames in os.walk(top):
        found += [os.path.join(dirpath, f) for f in filenames if f.startswith(b".") and f != catalogue]
    return found


def children(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


def alive(pid):
    """Running, not a zombie waiting for its parent."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def process_group(pid):
    with open("/proc/%d/stat" % pid) as f:
        return int(f.read().rsplit(")", 1)[1].split()[2])


def big_source(name, count, side=600):
    source = path(name)
    os.mkdir(source)
    for i in range(count):
        write(os.path.join(source, b"%03d" % i), random_thumbnail(side, side, i))
    return source


def check_whole(directory, names, what):
    """Every PNG named is whole: Pillow decodes all of it."""
    for n in names:
        try:
            with Image.open(os.path.join(directory, n)) as image:
                image.load()
        except OSError as error:
            check(False, "%s: %r is not a whole PNG: %s" % (what, n, error))


def pngs_in(directory):
    return [n for n in os.listdir(directory) if n.endswith(b".png")] if os.path.isdir(directory) else []


def on_terminal(command, columns=None, resized=None, **kwargs):
    """Runs command with its standard error on a terminal of its own, of
    columns columns (if given), made resized columns wide once the first
    progress line shows (if given): (its status, all that it showed there)."""
    controller, terminal = pty.openpty()
    if columns is not None:
        fcntl.ioctl(terminal, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
    process = subprocess.Popen(command, stderr=terminal, **kwargs)
    os.close(terminal)
    shown = b""
    while True:
        ready, _, _ = select.select([controller], [], [], 60)
        try:
            chunk = os.read(controller, 4096) if ready else b""
        except OSError:  # EIO once the terminal's last writer has gone
            chunk = b""
        if not chunk:
            break
        shown += chunk
        if resized is not None and b"\x1b[K" in shown:
            fcntl.ioctl(controller, termios.TIOCSWINSZ, struct.pack("HHHH", 24, resized, 0, 0))
            resized = None
    os.close(controller)
    return process.wait(timeout=60), shown
