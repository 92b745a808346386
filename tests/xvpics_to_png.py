"""xvpics-to-png run as a user runs it, over a directory of hostile names.

    xvpics_to_png.py PROGRAM BREVLIN WORK_DIR

Each PNG must decode (with Pillow) to brevlin's own pixels and be no larger
than Pillow's PNG of the same thumbnail; each failure must be one line that
names its input. Nothing may be written outside the output directory, and
no scratch file may stay, also after an interrupt. Exits 77 (skipped) where
optipng or Pillow is missing.
"""
import hashlib
import os
import shutil
import signal
import stat
import subprocess
import sys
import time

try:
    from PIL import Image
except ImportError:
    print("skipped: Pillow is missing (Debian: python3-pil)")
    sys.exit(77)
if shutil.which("optipng") is None:
    print("skipped: optipng is missing (Debian: optipng)")
    sys.exit(77)

program, brevlin, work = sys.argv[1:4]
shutil.rmtree(work, ignore_errors=True)
os.makedirs(work)
failures = []


def check(holds, what):
    if not holds:
        failures.append(what)
        print("FAIL:", what)


def thumbnail(width, height, seed, comments=b"#IMGINFO:made by the tests\n"):
    pixels = bytes((seed * 131 + i * 37 + (i // 7) * 11) & 0xFF for i in range(width * height))
    return b"P7 332\n" + comments + b"#END_OF_COMMENTS\n" + b"%d %d 255\n" % (width, height) + pixels


picture = thumbnail(80, 60, 1)
builtin = b"P7 332\n#BUILTIN:xv icon\n#END_OF_COMMENTS\n1 1 255\n\x03"
cut = thumbnail(8, 8, 2)[:-5]

# name, contents, and the report expected (None: a PNG is expected). In a
# report, SRC stands for the source directory as given.
rows = [
    (b"x:photo.jpg", picture, None),
    (b"Shot 10:20:30.png", thumbnail(12, 9, 3), None),
    (b"ppm:x", thumbnail(3, 2, 4), None),
    (b":x", thumbnail(1, 1, 5), None),
    (b"n" * 251, thumbnail(4, 4, 6), None),
    (b"n" * 252, picture, b"xvpics-to-png: 'SRC/" + b"n" * 252 + b"': its PNG name would be longer than 255 bytes"),
    (b"m" * 255, picture, b"xvpics-to-png: 'SRC/" + b"m" * 255 + b"': its PNG name would be longer than 255 bytes"),
    (b"width zero", thumbnail(0, 3, 7), b"xvpics-to-png: 'SRC/width zero': a picture of no pixels cannot be a PNG"),
    (b"height zero", thumbnail(5, 0, 8), b"xvpics-to-png: 'SRC/height zero': a picture of no pixels cannot be a PNG"),
    (b"-x", thumbnail(2, 2, 9), None),
    (b"--help", thumbnail(2, 3, 10), None),
    (b"new\nline", thumbnail(3, 3, 11), None),
    (b"it's \"quoted\"", thumbnail(4, 1, 12), None),
    (b"*", thumbnail(1, 4, 13), None),
    (b"?", thumbnail(6, 2, 14), None),
    (b"[ab]", thumbnail(2, 6, 15), None),
    (b"{a,b}", thumbnail(7, 7, 16), None),
    (b"frame[0]", thumbnail(9, 2, 17), None),
    (b"@list", thumbnail(3, 5, 18), None),
    (b"%d", thumbnail(5, 5, 19), None),
    (b"latin1 caf\xe9", thumbnail(2, 2, 20), None),
    (b"escape \x1b[31m", thumbnail(2, 2, 21), None),
    (b"a", thumbnail(4, 3, 22), None),
    (b"a.png", thumbnail(3, 4, 23), None),
    (b"icon", builtin, b"brevlin: 'SRC/icon': cannot convert builtin XV thumbnail pictures"),
    (b"cut\nshort", cut, b"brevlin: 'SRC/cut\\nshort': unexpected EOF"),
    (b"cut \xff\x1b'", cut, b"brevlin: 'SRC/cut \\377\\033\\'': unexpected EOF"),
    (b"icon \xe2\x82\xac \xc2\x9b", builtin,
     b"brevlin: 'SRC/icon \xe2\x82\xac \\302\\233': cannot convert builtin XV thumbnail pictures"),
]
# A report of xvpics-to-png's own names the input as brevlin does.
rows.append((b"empty \xc0\xaf\\", thumbnail(0, 0, 24),
             b"xvpics-to-png: 'SRC/empty \\300\\257\\\\': a picture of no pixels cannot be a PNG"))


def path(*parts):
    return os.path.join(os.fsencode(work), *parts)


def brevlin_pixels(xv_path):
    """(width, height, RGB bytes) of brevlin's PPM of a thumbnail."""
    ppm = subprocess.run([brevlin, xv_path], stdout=subprocess.PIPE, check=True).stdout
    fields = ppm.split(b"\n", 3)
    width, height = map(int, fields[1].split())
    return width, height, fields[3]


def snapshot(top, skip):
    """Every file under top but skip, with a hash of its bytes."""
    seen = {}
    for dirpath, dirnames, filenames in os.walk(top):
        dirnames[:] = [d for d in dirnames if os.path.join(dirpath, d) != skip]
        for f in filenames:
            full = os.path.join(dirpath, f)
            with open(full, "rb") as fh:
                seen[full] = hashlib.sha256(fh.read()).hexdigest()
    return seen


def run(args, cwd, env=None):
    return subprocess.run([program] + args, cwd=cwd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)


# The table: one run over a directory of every row.
src = path(b"src")
out = path(b"out")
os.mkdir(src)
os.mkdir(out)
for name, contents, _ in rows:
    with open(os.path.join(src, name), "wb") as f:
        f.write(contents)
os.symlink(b"/etc/passwd", os.path.join(src, b"link out"))
os.symlink(b"a", os.path.join(src, b"link in"))
os.mkdir(os.path.join(src, b"subdir"))
# A PNG already there is replaced whole; files where a colon in a name would
# have sent the output, and beside the output directory, stay as they are.
with open(os.path.join(out, b"a.png"), "wb") as f:
    f.write(b"an older a.png")
for sentinel in (b"photo.jpg.png", b"x.png", b"30.png.png", b"out.png", b"sentinel"):
    with open(path(sentinel), "wb") as f:
        f.write(b"sentinel " + sentinel)
before = snapshot(os.fsencode(work), out)

result = run(["src", "out"], cwd=work)
check(result.returncode == 1, "status %d, not 1, with failures among the files" % result.returncode)
check(result.stdout == b"", "output on standard output: %r" % result.stdout)
reported = result.stderr.split(b"\n")[:-1] if result.stderr.endswith(b"\n") else result.stderr.split(b"\n")
expected_reports = [report.replace(b"SRC", b"src") for _, _, report in rows if report is not None]
check(sorted(reported) == sorted(expected_reports),
      "reports differ:\n  got      %r\n  expected %r" % (sorted(reported), sorted(expected_reports)))

made = sorted(os.listdir(out))
expected_made = sorted(name + b".png" for name, _, report in rows if report is None)
check(made == expected_made, "output directory holds %r, not %r" % (made, expected_made))
for name, contents, report in rows:
    if report is not None:
        continue
    png = os.path.join(out, name + b".png")
    if not os.path.exists(png):
        continue
    width, height, rgb = brevlin_pixels(os.path.join(src, name))
    try:
        with Image.open(png) as image:
            check(image.format == "PNG" and image.size == (width, height), "%r: not a PNG of %dx%d" % (name, width, height))
            check(image.convert("RGB").tobytes() == rgb, "%r: the PNG's pixels are not brevlin's" % name)
    except OSError as error:
        check(False, "%r: the PNG cannot be read: %s" % (name, error))
        continue
    pillow_png = path(b"pillow.png")
    with Image.open(os.path.join(src, name)) as image:
        image.save(pillow_png, "PNG")
    check(os.path.getsize(png) <= os.path.getsize(pillow_png),
          "%r: the PNG has %d bytes, Pillow's %d" % (name, os.path.getsize(png), os.path.getsize(pillow_png)))
    os.unlink(pillow_png)
check(before == snapshot(os.fsencode(work), out), "files outside the output directory changed")

# SOURCE_DIR a symbolic link to a directory is followed.
os.symlink(b"src", path(b"link"))
result = run(["link", "linked out"], cwd=work)
check(os.path.exists(path(b"linked out", b"x:photo.jpg.png")), "a symbolic link as SOURCE_DIR is not followed")
shutil.rmtree(path(b"linked out"))

# An output directory that is the source directory, or inside it, is
# refused before anything is written.
for target in ("src", "src/thumbs", "link/thumbs", "src/../src"):
    listing = sorted(os.listdir(src))
    result = run(["src", target], cwd=work)
    check(result.returncode == 1 and result.stderr == b"xvpics-to-png: '" + target.encode() +
          b"': is the source directory or inside it\n", "output %s: %r, status %d" % (target, result.stderr, result.returncode))
    check(sorted(os.listdir(src)) == listing, "output %s: the source directory changed" % target)

# The command line.
for args, status, err_start in (([], 1, b"usage: xvpics-to-png [-j JOBS] SOURCE_DIR OUTPUT_DIR\n"),
                                (["src"], 1, b"usage: "), (["-j", "0", "src", "o"], 1, b"usage: "),
                                (["-j"], 1, b"usage: "), (["-k", "src", "o"], 1, b"usage: "),
                                (["missing", "o"], 1, b"xvpics-to-png: cannot open 'missing': No such file or directory\n")):
    result = run(args, cwd=work)
    check(result.returncode == status and result.stderr.startswith(err_start) and result.stderr.count(b"\n") == 1,
          "%r: status %d, %r" % (args, result.returncode, result.stderr))
result = run(["--help"], cwd=work)
check(result.returncode == 0 and result.stdout.startswith(b"usage: xvpics-to-png [-j JOBS] SOURCE_DIR OUTPUT_DIR\n"),
      "--help: status %d, %r" % (result.returncode, result.stdout))

# Parallel by the processors the process may use, whatever OMP_NUM_THREADS
# says, and -j overrides: a copy of the program beside a brevlin that notes
# how many of its kind run at once.
fake = path(b"fake")
os.mkdir(fake)
shutil.copy(program, os.path.join(fake, b"xvpics-to-png"))
with open(os.path.join(fake, b"brevlin"), "w") as f:
    f.write('#!/bin/sh\nd=%s\n: > "$d/running/$$"; sleep 0.3; ls "$d/running" | wc -l >> "$d/counts"\n'
            'rm "$d/running/$$"\nexec %s "$@"\n' % (os.fsdecode(fake), brevlin))
os.chmod(os.path.join(fake, b"brevlin"), 0o755)
four = path(b"four")
os.mkdir(four)
for i in range(4):
    with open(os.path.join(four, b"%d" % i), "wb") as f:
        f.write(thumbnail(2, 2, i))


def most_at_once(args, env):
    shutil.rmtree(os.path.join(fake, b"running"), ignore_errors=True)
    os.mkdir(os.path.join(fake, b"running"))
    if os.path.exists(os.path.join(fake, b"counts")):
        os.unlink(os.path.join(fake, b"counts"))
    result = subprocess.run([os.path.join(fake, b"xvpics-to-png")] + args + ["four", "four out"], cwd=work, env=env)
    shutil.rmtree(path(b"four out"), ignore_errors=True)
    if not os.path.exists(os.path.join(fake, b"counts")):
        return result.returncode, 0
    with open(os.path.join(fake, b"counts")) as f:
        return result.returncode, max(int(line) for line in f)


if len(os.sched_getaffinity(0)) >= 2:
    env = dict(os.environ, OMP_NUM_THREADS="1")
    status, most = most_at_once([], env)
    check(status == 0 and most >= 2, "with OMP_NUM_THREADS=1: status %d, at most %d at once" % (status, most))
    status, most = most_at_once(["-j", "1"], env)
    check(status == 0 and most == 1, "with -j 1: status %d, %d at once" % (status, most))
else:
    print("one processor: the parallel checks are skipped")

# An interrupt leaves no scratch file, and no PNG but whole ones.
many = path(b"many")
os.mkdir(many)
for i in range(300):
    with open(os.path.join(many, b"%03d" % i), "wb") as f:
        f.write(thumbnail(16, 16, i))
with open(os.path.join(fake, b"brevlin"), "w") as f:
    f.write("#!/bin/sh\nsleep 0.02\nexec %s \"$@\"\n" % brevlin)
for sig in (signal.SIGINT, signal.SIGTERM):
    target = path(b"many out")
    process = subprocess.Popen([os.path.join(fake, b"xvpics-to-png"), "-j", "2", "many", "many out"], cwd=work)
    deadline = time.time() + 10
    while time.time() < deadline and not any(n.startswith(b".") for n in (os.listdir(target) if os.path.isdir(target) else [])):
        time.sleep(0.01)
    time.sleep(0.3)
    process.send_signal(sig)
    status = process.wait(timeout=30)
    left = os.listdir(target)
    check(status == -sig, "after %s: status %d" % (sig.name, status))
    check(all(n.endswith(b".png") and not n.startswith(b".") for n in left),
          "after %s: scratch files left: %r" % (sig.name, [n for n in left if not n.endswith(b".png")]))
    for n in left:
        try:
            with Image.open(os.path.join(target, n)) as image:
                image.load()
        except OSError as error:
            check(False, "after %s: %r is not a whole PNG: %s" % (sig.name, n, error))
    shutil.rmtree(target)

shutil.rmtree(work)
if failures:
    print("%d checks failed" % len(failures))
    sys.exit(1)
print("xvpics-to-png: every check passed")
