"""xvpics-to-png run as a user runs it.

    xvpics_to_png.py PROGRAM BREVLIN FAULTS_LIBRARY PNGCHECK WORK_DIR

Every PNG it makes must pass pngcheck, decode (with Pillow) to brevlin's
own pixels and be no larger than Pillow's PNG of the same thumbnail; each
failure must be one line that names its input; nothing may be written
outside the output directory, and nothing half-made may stay in it, after
an interrupt, a killed worker, a full disk or a failing fork. FAULTS_LIBRARY
is preloaded to make fork fail (FAILING_FORK) or unnamed files unavailable
(NO_TMPFILE), so that both ways of writing a file are tested.
"""
import os
import random
import resource
import shutil
import signal
import subprocess
import sys
import time
import zlib

from PIL import Image

import batch_harness

batch_harness.setup(sys.argv[1:6])
from batch_harness import *  # noqa: E402,F401,F403  the runs, the checks and the scratch directory


# Thumbnails for the re-runs below, made first.
os.makedirs(path("again", ".xvpics"))
for i in range(4):
    write(path("again", ".xvpics", "t%d" % i), thumbnail(3, 3, i))
os.mkfifo(path("again", ".xvpics", "fifo"))
again_made = time.time()

# The hostile-name table: one run over a directory of every row. Name,
# contents, and the report expected (None: a PNG is expected).
picture = thumbnail(80, 60, 1)
builtin = b"P7 332\n#BUILTIN:xv icon\n#END_OF_COMMENTS\n1 1 255\n\x03"
cut = thumbnail(8, 8, 2)[:-5]
rows = [
    (b"x:photo.jpg", picture, None),
    (b"Shot 10:20:30.png", thumbnail(12, 9, 3), None),
    (b"ppm:x", thumbnail(3, 2, 4), None),
    (b":x", thumbnail(1, 1, 5), None),
    (b"n" * 251, thumbnail(4, 4, 6), None),
    (b"n" * 252, picture, b"'src/" + b"n" * 252 + b"': its PNG name would be longer than 255 bytes"),
    (b"m" * 255, picture, b"'src/" + b"m" * 255 + b"': its PNG name would be longer than 255 bytes"),
    (b"width zero", thumbnail(0, 3, 7), b"'src/width zero': a picture of no pixels cannot be a PNG"),
    (b"height zero", thumbnail(5, 0, 8), b"'src/height zero': a picture of no pixels cannot be a PNG"),
    (b"negative", b"P7 332\n#END_OF_COMMENTS\n-3 2 255\n", b"'src/negative': negative image width"),
    (b"huge", b"P7 332\n#END_OF_COMMENTS\n4000 4000 255\nabc", b"'src/huge': unexpected EOF"),
    (b"vast", b"P7 332\n#END_OF_COMMENTS\n2000000000 2000000000 255\nabc",
     b"'src/vast': a picture of 2000000000 x 2000000000 is more than the 16777216 pixels allowed (--max-pixels)"),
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
    (b".hidden", thumbnail(3, 3, 24), None),
    (b"..x", thumbnail(2, 3, 27), None),
    (b".a", thumbnail(3, 2, 28), None),
    (b"...", thumbnail(1, 2, 29), None),
    (b"wide", random_thumbnail(300, 2, 25), None),
    (b"icon", builtin, b"'src/icon': a built-in icon: no picture"),
    (b"photo", b"\xff\xd8\xff\xe0 a JPEG", b"'src/photo': bad magic number - not a XV thumbnail picture"),
    (b"cut\nshort", cut, b"'src/cut\\nshort': unexpected EOF"),
    (b"cut \xff\x1b'", cut, b"'src/cut \\377\\033\\'': unexpected EOF"),
    (b"icon \xe2\x82\xac \xc2\x9b", builtin, b"'src/icon \xe2\x82\xac \\302\\233': a built-in icon: no picture"),
    (b"empty \xc0\xaf\\", thumbnail(0, 0, 26), b"'src/empty \\300\\257\\\\': a picture of no pixels cannot be a PNG"),
]
# Entries that are not regular files are skipped, never followed or waited on;
# built-in icons, which hold no picture, are named and skipped.
not_files = 4
icons = sum(1 for _, _, report in rows if report is not None and report.endswith(b": a built-in icon: no picture"))


def table(faults, label):
    """The table, with the faults library's settings faults (None: none)."""
    shutil.rmtree(path("src"), ignore_errors=True)
    shutil.rmtree(path("out"), ignore_errors=True)
    src, out = path("src"), path("out")
    os.mkdir(src)
    os.mkdir(out)
    for name, contents, _ in rows:
        write(os.path.join(src, name), contents)
    os.symlink(b"/etc/passwd", os.path.join(src, b"link out"))
    os.symlink(b"a", os.path.join(src, b"link in"))
    os.mkfifo(os.path.join(src, b"fifo"))
    os.mkdir(os.path.join(src, b"subdir"))
    # A PNG already there is replaced whole; files where a colon in a name
    # would have sent the output, and beside the output directory, stay.
    write(os.path.join(out, b"a.png"), b"an older a.png")
    for sentinel in (b"photo.jpg.png", b"x.png", b"30.png.png", b"out.png", b"sentinel"):
        write(path(sentinel), b"sentinel " + sentinel)
    before = snapshot(work, out)

    result = run(["src", "out"], preload=faults is not None, env_extra=faults)
    what = "table%s: " % label
    check(result.returncode == 1, what + "status %d, not 1, with failures among the files" % result.returncode)
    check(result.stdout == b"", what + "output on standard output: %r" % result.stdout)
    expected = [b"xvpics-to-png: " + report for _, _, report in rows if report is not None]
    failed = len(expected) - icons
    # Links are named, once each, and skipped.
    expected = sorted(expected + [b"xvpics-to-png: 'src/link out': is a symbolic link: not followed",
                                  b"xvpics-to-png: 'src/link in': is a symbolic link: not followed"])
    converted = len(rows) - failed - icons
    summary = b"xvpics-to-png: %d converted, 0 up to date, %d failed, %d skipped" % (converted, failed, not_files + icons)
    reported = lines(result.stderr)
    check(reported[-1:] == [summary], what + "the last line is %r, not %r" % (reported[-1:], summary))
    check(sorted(reported[:-1]) == expected,
          what + "reports differ:\n  got      %r\n  expected %r" % (sorted(reported[:-1]), expected))
    made = sorted(listing(out))
    expected_made = sorted(name + b".png" for name, _, report in rows if report is None)
    check(made == expected_made, what + "output directory holds %r, not %r" % (made, expected_made))
    for name, _, report in rows:
        if report is None and os.path.exists(os.path.join(out, name + b".png")):
            check_png(os.path.join(out, name + b".png"), os.path.join(src, name), what + repr(name))
    check(before == snapshot(work, out), what + "files outside the output directory changed")


table(None, "")
table({"NO_TMPFILE": "1"}, " without unnamed files")
# Where the file system leaves the type of each entry unknown, it is looked
# up: no entry is passed over, none that is not a regular file is opened.
table({"UNKNOWN_DTYPE": "1"}, " with entries of unknown type")

# The bit depth is the least that holds the colours a picture uses, and the
# palette holds those colours alone (in pictures too large to be tried as
# truecolour).
depths = path("depths")
os.mkdir(depths)
for colours, depth in ((1, 1), (2, 1), (3, 2), (4, 2), (5, 4), (16, 4), (17, 8), (256, 8)):
    used = [(i * 97 + 13) & 0xFF for i in range(colours)]
    pixels = bytes(used[i % colours] for i in range(33 * 40))
    write(os.path.join(depths, b"%d" % colours), b"P7 332\n#END_OF_COMMENTS\n33 40 255\n" + pixels)
result = run(["depths", "depths out"])
check(result.returncode == 0 and result.stderr == b"", "depths: status %d, %r" % (result.returncode, result.stderr))
for colours, depth in ((1, 1), (2, 1), (3, 2), (4, 2), (5, 4), (16, 4), (17, 8), (256, 8)):
    png = path("depths out", "%d.png" % colours)
    if not check(os.path.exists(png), "depths: no PNG of %d colours" % colours):
        continue
    check_png(png, os.path.join(depths, b"%d" % colours), "%d colours" % colours)
    with open(png, "rb") as f:
        head = f.read(8 + 25 + 8)
    check(head[24] == depth and head[25] == 3, "%d colours: bit depth %d, colour type %d" % (colours, head[24], head[25]))
    palette = [data for kind, data in chunks(png) if kind == b"PLTE"]
    check(len(palette) == 1 and len(palette[0]) == 3 * colours, "%d colours: palettes %r" % (colours, palette))

# Black and white alone, 3-3-2's only greys, are a greyscale PNG of one
# bit, with no palette.
grey = path("grey")
os.mkdir(grey)
for name, levels in ((b"black", b"\x00"), (b"white", b"\xff"), (b"both", b"\x00\xff")):
    write(os.path.join(grey, name), b"P7 332\n#END_OF_COMMENTS\n40 30 255\n" + bytes(levels[(i // 7) % len(levels)] for i in range(1200)))
result = run(["grey", "grey out"])
check(result.returncode == 0 and result.stderr == b"", "grey: status %d, %r" % (result.returncode, result.stderr))
for name in (b"black", b"white", b"both"):
    png = os.path.join(path("grey out"), name + b".png")
    if check(os.path.exists(png), "grey: no PNG of %r" % name):
        check_png(png, os.path.join(grey, name), name)
        with open(png, "rb") as f:
            head = f.read(8 + 25 + 8)
        check(head[24:26] == b"\x01\x00" and b"PLTE" not in [kind for kind, _ in chunks(png)],
              "%r: bit depth %d, colour type %d, chunks %r" % (name, head[24], head[25], [k for k, _ in chunks(png)]))

# Small pictures, where a palette costs more than it saves, are truecolour
# where that is smaller: with --strip, none is larger than Pillow's
# truecolour PNG of brevlin's pixels.
small = path("small")
os.mkdir(small)
small_rows = []
for width, height in ((1, 1), (2, 2), (5, 3), (8, 8), (16, 12), (20, 15), (32, 32)):
    for colours in (1, 3, 12, 40, 256):
        rng = random.Random(width * 1000 + colours)
        palette = [rng.getrandbits(8) for _ in range(colours)]
        name = b"%dx%d of %d" % (width, height, colours)
        write(os.path.join(small, name), b"P7 332\n#END_OF_COMMENTS\n%d %d 255\n" % (width, height) +
              bytes(rng.choice(palette) for _ in range(width * height)))
        small_rows.append(name)
result = run(["--strip", "small", "small out"])
check(result.returncode == 0 and result.stderr == b"", "small: status %d, %r" % (result.returncode, result.stderr))
truecolour = 0
for name in small_rows:
    png = os.path.join(path("small out"), name + b".png")
    if not check(os.path.exists(png), "small: no PNG of %r" % name):
        continue
    check_png(png, os.path.join(small, name), name)
    width, height, rgb = brevlin_pixels(os.path.join(small, name))
    theirs = path("pillow truecolour.png")
    Image.frombytes("RGB", (width, height), rgb).save(theirs, "PNG")
    check(picture_bytes(png) <= os.path.getsize(theirs),
          "%r: %d bytes without the record, Pillow's truecolour PNG %d" % (name, picture_bytes(png), os.path.getsize(theirs)))
    os.unlink(theirs)
    with open(png, "rb") as f:
        truecolour += f.read(26)[25] == 2
check(truecolour > 0, "small: no picture came out truecolour")

# The IMGINFO line, all that may be left of the original, goes into a tEXt
# chunk as XV wrote it, every byte beyond printable ASCII escaped; an
# empty or missing one gives none, and so does --strip.
texts = path("texts")
os.mkdir(texts)
text_rows = [
    (b"plain", b"#IMGINFO:800x256 RGB (501 bytes)\n", "800x256 RGB (501 bytes)"),
    (b"empty", b"#IMGINFO:\n", None),
    (b"none", b"#a comment\n", None),
    (b"hostile", b"#IMGINFO:caf\xc3\xa9 \x1b[31m \xff\ttab back\\ quote' \x7f\r\n",
     "caf\\303\\251 \\033[31m \\377\\ttab back\\\\ quote\\' \\177"),
    (b"crlf", b"#IMGINFO:80x60 JPEG\r\n", "80x60 JPEG"),
    (b"inner cr", b"#IMGINFO:a\rb\r\n", "a\\rb"),
    (b"first", b"#IMGINFO:first\n#IMGINFO:second\n", "first"),
    (b"long", b"#IMGINFO:" + b"x" * 300 + b"\n", "x" * 246),
]
for name, comments, _ in text_rows:
    write(os.path.join(texts, name), thumbnail(5, 3, 7, comments=comments))
for args in ([], ["--strip"]):
    out = path("texts out")
    shutil.rmtree(out, ignore_errors=True)
    result = run(args + ["texts", "texts out"])
    check(result.returncode == 0 and result.stderr == b"", "texts %r: status %d, %r" % (args, result.returncode, result.stderr))
    for name, _, text in text_rows:
        png = os.path.join(out, name + b".png")
        if not check(os.path.exists(png), "texts %r: no PNG of %r" % (args, name)):
            continue
        check_png(png, os.path.join(texts, name), "texts %r %r" % (args, name), against_pillow=False)
        with Image.open(png) as image:
            expected = {"Comment": text} if text is not None and not args else {}
            check(image.text == expected, "texts %r %r: %r, not %r" % (args, name, image.text, expected))

# A picture larger than the limit is refused before any storage is sought
# for it: a sparse file that declares 20000 x 20000 costs nothing to make.
# --max-pixels moves the limit, both ways.
large = path("large")
os.mkdir(large)
with open(os.path.join(large, b"sparse"), "wb") as f:
    header = b"P7 332\n#END_OF_COMMENTS\n20000 20000 255\n"
    f.write(header)
    f.truncate(len(header) + 20000 * 20000)
write(os.path.join(large, b"just over"), b"P7 332\n#END_OF_COMMENTS\n4097 4096 255\n" + bytes(4097 * 4096))
write(os.path.join(large, b"10x10"), thumbnail(10, 10, 1))
write(os.path.join(large, b"11x10"), thumbnail(11, 10, 2))
# Longer than the limit allows a whole file to be read at once, with bytes
# after its pixels: read as a stream under a limit of 100.
write(os.path.join(large, b"10x10 long"), thumbnail(10, 10, 3) + bytes(range(256)) * 280)
refused = b"xvpics-to-png: 'large/%s': a picture of %s is more than the %d pixels allowed (--max-pixels)"
for args, made, reports in (
        ([], [b"10x10", b"10x10 long", b"11x10"], [refused % (b"just over", b"4097 x 4096", 4096 * 4096),
                                    refused % (b"sparse", b"20000 x 20000", 4096 * 4096)]),
        (["--max-pixels", "100"], [b"10x10", b"10x10 long"], [refused % (b"11x10", b"11 x 10", 100), refused % (b"just over", b"4097 x 4096", 100),
                                               refused % (b"sparse", b"20000 x 20000", 100)]),
        (["--max-pixels=16781312"], [b"10x10", b"10x10 long", b"11x10", b"just over"], [refused % (b"sparse", b"20000 x 20000", 16781312)])):
    out = path("large out")
    shutil.rmtree(out, ignore_errors=True)
    result = run(args + ["-j", "2", "large", "large out"])
    got = lines(result.stderr)
    summary = b"xvpics-to-png: %d converted, 0 up to date, %d failed, 0 skipped" % (len(made), 5 - len(made))
    check(result.returncode == 1 and sorted(got[:-1]) == reports and got[-1:] == [summary] and
          sorted(pngs_in(out)) == sorted(m + b".png" for m in made), "limit %r: status %s, %r, made %r" % (args, result.returncode, got, pngs_in(out)))
    long_png = os.path.join(out, b"10x10 long.png")
    if os.path.exists(long_png):
        check_png(long_png, os.path.join(large, b"10x10 long"), "a long file, limit %r" % args, against_pillow=False)
        with open(os.path.join(large, b"10x10 long"), "rb") as f:
            record = [data for kind, data in chunks(long_png) if kind == b"xvSr"]
            check(record and record[0][24:28] == zlib.crc32(f.read()).to_bytes(4, "big"),
                  "a long file, limit %r: its record %r" % (args, record))
check_png(path("large out", "just over.png"), os.path.join(large, b"just over"), "just over the limit", against_pillow=False)

# Real thumbnails use few colours: flat drawings and screenshots as GIMP
# and KDE leave them, and dithered photographs. Every PNG well below
# Pillow's, none larger.
real = path("real")
os.mkdir(real)
rng = random.Random(7)
for i in range(12):
    width, height = (80, 60) if i % 3 else (128, 96)
    palette = [rng.getrandbits(8) for _ in range(2 + i % 7)]
    pixels = bytearray()
    for y in range(height):
        for x in range(width):
            if i % 2:  # flat areas with edges
                pixels.append(palette[((x // (5 + i)) + (y // 7)) % len(palette)])
            else:  # a dithered gradient
                level = (x * 7 // width + (1 if (x + y) % 2 and x % 11 == 0 else 0)) & 7
                pixels.append(level << 5 | ((y * 7 // height) << 2) | (i & 3))
    write(os.path.join(real, b"real %d.jpg" % i), b"P7 332\n#END_OF_COMMENTS\n%d %d 255\n" % (width, height) + bytes(pixels))
result = run(["real", "real out"])
check(result.returncode == 0, "real: status %d, %r" % (result.returncode, result.stderr))
ours = theirs = 0
for name in sorted(os.listdir(real)):
    png = os.path.join(path("real out"), name + b".png")
    if check(os.path.exists(png), "real: no PNG of %r" % name):
        check_png(png, os.path.join(real, name), name)
        ours += os.path.getsize(png)
        theirs += pillow_png_size(os.path.join(real, name))
check(ours <= 0.5 * theirs, "real thumbnails: %d bytes of PNG, Pillow's %d" % (ours, theirs))

# --best: the same pixels, in PNGs none larger than the plain run's, the
# real-like and the small ones above smaller all told; the black-and-white
# and the many-coloured ones too.
for source, args, smaller in (("real", [], True), ("small", ["--strip"], True), ("grey", [], False),
                              ("depths", [], False)):
    result = run(args + ["--best", source, source + " best"])
    check(result.returncode == 0 and result.stderr == b"", "--best %s: status %d, %r" % (source, result.returncode, result.stderr))
    plain = best = 0
    for name in sorted(os.listdir(path(source))):
        png = path(source + " best", name.decode() + ".png")
        if not check(os.path.exists(png), "--best %s: no PNG of %r" % (source, name)):
            continue
        check_png(png, path(source, name.decode()), "--best " + name.decode(), against_pillow=False)
        size, plain_size = os.path.getsize(png), os.path.getsize(path(source + " out", name.decode() + ".png"))
        check(size <= plain_size, "--best %r: %d bytes, %d without" % (name, size, plain_size))
        plain, best = plain + plain_size, best + size
    check(best < plain or (best == plain and not smaller), "--best %s: %d bytes, %d without" % (source, best, plain))

# SOURCE_DIR a symbolic link to a directory is followed.
os.symlink(b"src", path("link"))
result = run(["link", "linked out"])
check(os.path.exists(path("linked out", "x:photo.jpg.png")), "a symbolic link as SOURCE_DIR is not followed")

# An output directory that is the source directory or inside it, by any
# path, is refused before anything is written, with status 2.
for target in ("src", "src/thumbs", "link/thumbs", "src/../src", "src/subdir"):
    before = sorted(os.listdir(path("src")))
    result = run(["src", target])
    check(result.returncode == 2 and result.stderr == b"xvpics-to-png: '" + target.encode() +
          b"': is the source directory or inside it\n", "output %s: %r, status %d" % (target, result.stderr, result.returncode))
    check(sorted(os.listdir(path("src"))) == before, "output %s: the source directory changed" % target)
# A bind mount of the source directory is the same directory.
os.mkdir(path("bound"))
mount = ["unshare", "-m"] if os.geteuid() == 0 else ["unshare", "-rm"]
script = 'mount --bind "$1" "$2" && exec "$3" "$1" "$2"'
result = subprocess.run(mount + ["sh", "-c", script, "sh", "src", "bound", program], cwd=work,
                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
check(result.returncode == 2 and result.stderr == b"xvpics-to-png: 'bound': is the source directory or inside it\n",
      "output bind-mounted onto the source: status %d, %r" % (result.returncode, result.stderr))
check(os.listdir(path("bound")) == [], "output bind-mounted onto the source: written into")
# A bind mount of a folder below the source, with a space in its name (the
# mount table escapes it), is inside too: as OUTPUT_DIR, or as the folder
# that OUTPUT_DIR is to be made in. From the mount's root, ".." leads out
# of the source, so no climb sees it.
os.makedirs(path("src", "sub dir"))
for target in ("bound", "bound/thumbs"):
    script = 'mount --bind "$1" "$2" && exec "$3" "$4" "$5"'
    result = subprocess.run(mount + ["sh", "-c", script, "sh", "src/sub dir", "bound", program, "src", target], cwd=work,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    check(result.returncode == 2 and result.stderr == b"xvpics-to-png: '" + target.encode() +
          b"': is the source directory or inside it\n",
          "output %s on a bind mount of a folder of the source: status %d, %r" % (target, result.returncode, result.stderr))
    check(os.listdir(path("src", "sub dir")) == [], "output %s on a bind mount of a folder of the source: written into" % target)
shutil.rmtree(path("src", "sub dir"))
# Under -r, OUTPUT_DIR met in the walk (bound below the source, where no
# check of OUTPUT_DIR's own path can see it) is passed over, and said once.
os.makedirs(path("walked", "a", ".xvpics"))
write(path("walked", "a", ".xvpics", "t"), thumbnail(2, 2, 1))
for twice in ("b", "c"):
    os.makedirs(path("walked", twice))
os.makedirs(path("walked out"))
script = 'mount --bind "walked out" walked/b && mount --bind "walked out" walked/c && exec "$0" -r walked "walked out"'
result = subprocess.run(mount + ["sh", "-c", script, program], cwd=work, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                        timeout=60)
passed = [line for line in lines(result.stderr) if line.endswith(b": is OUTPUT_DIR: passed over")]
check(result.returncode == 0 and len(passed) == 1 and len(lines(result.stderr)) == 1 and
      listing(path("walked out")) == [b"a"] and os.listdir(path("walked out", "a")) == [b"t.png"],
      "OUTPUT_DIR bound inside the source under -r: status %d, %r, made %r" %
      (result.returncode, result.stderr, listing(path("walked out"))))

# The command line: usage errors name what is wrong and exit 2.
usage_rows = [
    ([], b"xvpics-to-png: needs SOURCE_DIR and OUTPUT_DIR\n"),
    (["src"], b"xvpics-to-png: needs OUTPUT_DIR after 'src'\n"),
    (["a", "b", "c"], b"xvpics-to-png: takes one SOURCE_DIR and one OUTPUT_DIR, and then 'c'\n"),
    (["-j", "0", "src", "o"], b"xvpics-to-png: -j needs a whole number from 1 to 256, not '0'\n"),
    (["-j", "257", "src", "o"], b"xvpics-to-png: -j needs a whole number from 1 to 256, not '257'\n"),
    (["-j4x", "src", "o"], b"xvpics-to-png: -j needs a whole number from 1 to 256, not '4x'\n"),
    (["src", "o", "-j"], b"xvpics-to-png: -j needs a whole number from 1 to 256\n"),
    (["-k", "src", "o"], b"xvpics-to-png: unknown option '-k'\n"),
    (["-rk", "src", "o"], b"xvpics-to-png: unknown option '-k'\n"),
    (["--jobs", "0", "src", "o"], b"xvpics-to-png: --jobs needs a whole number from 1 to 256, not '0'\n"),
    (["--jobs=x", "src", "o"], b"xvpics-to-png: --jobs needs a whole number from 1 to 256, not 'x'\n"),
    (["src", "o", "--jobs"], b"xvpics-to-png: --jobs needs a whole number from 1 to 256\n"),
    (["--job", "4", "src", "o"], b"xvpics-to-png: unknown option '--job'\n"),
    (["--x\x1b", "src", "o"], b"xvpics-to-png: unknown option '--x\\033'\n"),
    (["--max-pixels", "0", "src", "o"], b"xvpics-to-png: --max-pixels needs a whole number from 1 to 2^40, not '0'\n"),
    (["--max-pixels=1e6", "src", "o"], b"xvpics-to-png: --max-pixels needs a whole number from 1 to 2^40, not '1e6'\n"),
    (["--max-pixels=1099511627777", "src", "o"],
     b"xvpics-to-png: --max-pixels needs a whole number from 1 to 2^40, not '1099511627777'\n"),
    (["src", "o", "--max-pixels"], b"xvpics-to-png: --max-pixels needs a whole number from 1 to 2^40\n"),
]
for args, message in usage_rows:
    result = run(args)
    check(result.returncode == 2 and result.stderr == message + b"Try 'xvpics-to-png --help'\n" and result.stdout == b"",
          "%r: status %d, %r" % (args, result.returncode, result.stderr))
for args in (["missing", "o"], ["src", "missing/o"]):
    result = run(args)
    name = [a for a in args if "missing" in a][0].encode()
    verb = b"open" if args[0] == "missing" else b"make"
    check(result.returncode == 2 and result.stderr == b"xvpics-to-png: cannot " + verb + b" '" + name + b"': No such file or directory\n",
          "%r: status %d, %r" % (args, result.returncode, result.stderr))
for args in (["--help"], ["-h"], ["src", "-h", "o"]):
    result = run(args)
    check(result.returncode == 0 and result.stdout.startswith(
        b"usage: xvpics-to-png [-r] [-n] [-j JOBS] [--force] [--strip] [--best] [--fsync] [--delete] [--index] [--max-pixels N] [--] SOURCE_DIR OUTPUT_DIR\n")
          and b"-r, --recursive" in result.stdout and result.stderr == b"", "%r: status %d, %r" % (args, result.returncode, result.stdout))
result = run(["--version"])
check(result.returncode == 0 and result.stdout.startswith(b"xvpics-to-png ") and result.stderr == b"",
      "--version: status %d, %r" % (result.returncode, result.stdout))
for jobs in (["--jobs", "2"], ["--jobs=2"]):
    shutil.rmtree(path("jobs out"), ignore_errors=True)
    result = run(jobs + ["depths", "jobs out"])
    check(result.returncode == 0 and result.stderr == b"" and len(pngs_in(path("jobs out"))) == 8,
          "%r: status %d, %r" % (jobs, result.returncode, result.stderr))
# After "--" everything is a directory, even "-j".
os.mkdir(path("-j"))
write(path("-j", "t"), thumbnail(2, 2, 1))
result = run(["--", "-j", "-r"])
check(result.returncode == 0 and os.path.exists(path("-r", "t.png")), "-- -j -r: status %d, %r" % (result.returncode, result.stderr))

# Empty folders, and folders of links only, say so.
os.mkdir(path("empty"))
os.makedirs(path("empty xvpics", "a", ".xvpics"))
os.mkdir(path("links"))
os.symlink(b"../src/a", path("links", "a"))
os.symlink(b"../src/x:photo.jpg", path("links", "b"))
for args, report in ((["empty", "empty out"], b"xvpics-to-png: 'empty': holds no files\n"),
                     (["-r", "empty xvpics", "empty out"], b"xvpics-to-png: 'empty xvpics': holds no files in its .xvpics directories\n"),
                     (["links/", "links out"], b"xvpics-to-png: 'links/a': is a symbolic link: not followed\n"
                      b"xvpics-to-png: 'links/b': is a symbolic link: not followed\n"
                      b"xvpics-to-png: 0 converted, 0 up to date, 0 failed, 2 skipped\n")):
    result = run(args)
    got, wanted = lines(result.stderr), lines(report)  # the names in any order, then the summary
    check(result.returncode == 0 and sorted(got[:-1]) == sorted(wanted[:-1]) and got[-1:] == wanted[-1:],
          "%r: status %d, %r" % (args, result.returncode, result.stderr))
# Pointed at the folder of photos, not at its .xvpics: a hint names it.
photos = path("photos")
os.makedirs(os.path.join(photos, b".xvpics"))
for name in (b"one.jpg", b"two.jpg"):
    write(os.path.join(photos, name), b"\xff\xd8\xff\xe0 a JPEG")
    write(os.path.join(photos, b".xvpics", name), thumbnail(4, 3, 1))
result = run(["photos", "photos out"])
check(result.returncode == 2 and lines(result.stderr) == [
    b"xvpics-to-png: 'photos/.xvpics': holds this folder's thumbnails: convert it, or the whole tree with -r"],
    "photos folder: status %d, %r" % (result.returncode, result.stderr))
check(not os.path.exists(path("photos out")), "photos folder: OUTPUT_DIR was made")
# What is peeked at to tell a folder of thumbnails: a PAM file ("P7" with
# no "332") is no thumbnail, and a file or a link named .xvpics is no
# folder of thumbnails; a file that cannot be read is taken for one, and
# its worker says why.
no_xvpics = b"xvpics-to-png: '%s': holds no XV thumbnails, and no .xvpics directory below it"
for name, entries, status, report in (
        ("pam", {b"a.pam": b"P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nENDHDR\n\0"}, 2, no_xvpics % b"pam"),
        ("file named xvpics", {b".xvpics": b"P6\n1 1\n255\n\0\0\0", b"a.jpg": b"\xff\xd8\xff\xe0 a JPEG"}, 2,
         no_xvpics % b"file named xvpics")):
    tree(name, entries)
    result = run([name, name + " out"])
    check(result.returncode == status and lines(result.stderr) == [report] and not os.path.exists(path(name + " out")),
          "%s: status %d, %r" % (name, result.returncode, result.stderr))
tree("link named xvpics", {b"photos/.xvpics/a.jpg": thumbnail(2, 2, 1), b"b.jpg": b"\xff\xd8\xff\xe0 a JPEG"})
os.symlink(b"photos/.xvpics", path("link named xvpics", ".xvpics"))
result = run(["link named xvpics", "link named xvpics out"])
check(result.returncode == 2 and lines(result.stderr) == [
    b"xvpics-to-png: 'link named xvpics': holds no thumbnails, but .xvpics directories below it do: convert the whole tree with -r"],
      "a link named .xvpics: status %d, %r" % (result.returncode, result.stderr))

# -r over a folder with no .xvpics below it, a wrong path in a cron job, is
# the same mistake: status 2, and nothing made, in the dry run too.
os.makedirs(path("photos only", "holiday"))
write(path("photos only", "holiday", "one.jpg"), b"\xff\xd8\xff\xe0 a JPEG")
for source in ("empty", "photos only"):
    for dry in ([], ["-n"]):
        result = run(dry + ["-r", source, "no xvpics out"])
        check(result.returncode == 2 and lines(result.stderr) == [b"xvpics-to-png: '%s': holds no .xvpics directory" % source.encode()]
              and result.stdout == b"" and not os.path.exists(path("no xvpics out")),
              "-r %s %s: status %d, %r" % (" ".join(dry), source, result.returncode, result.stderr))

# -r: every .xvpics below SOURCE_DIR into the same folder below OUTPUT_DIR,
# folder names as hostile as file names, links never followed.
tree = path("tree")
folders = [b"", b"a", b"a/b", b"new\nline/\x1b[31m", b"latin1 caf\xe9", b"-r", b"deep/" * 20]
for folder in folders:
    os.makedirs(os.path.join(tree, folder, b".xvpics"))
    write(os.path.join(tree, folder, b".xvpics", b"photo.jpg"), thumbnail(5, 4, len(folder)))
os.makedirs(os.path.join(tree, b"no thumbnails here"))
os.symlink(b"..", os.path.join(tree, b"a", b"loop"))
os.symlink(b"../src", os.path.join(tree, b"link out"))
os.makedirs(path("elsewhere", ".xvpics"))
write(path("elsewhere", ".xvpics", "photo.jpg"), thumbnail(2, 2, 1))
os.symlink(os.path.join(work, b"elsewhere", b".xvpics"), os.path.join(tree, b"no thumbnails here", b".xvpics"))
before = snapshot(work, path("tree out"))
result = run(["-r", "tree", "tree out"])
# The links to folders, a .xvpics among them, are named and skipped.
passed_by = [b"xvpics-to-png: 'tree/%s': is a symbolic link: not followed" % link
             for link in (b"a/loop", b"link out", b"no thumbnails here/.xvpics")]
check(result.returncode == 0 and sorted(lines(result.stderr)[:-1]) == sorted(passed_by) and
      lines(result.stderr)[-1:] == [b"xvpics-to-png: %d converted, 0 up to date, 0 failed, 3 skipped" % len(folders)],
      "-r: status %d, %r" % (result.returncode, result.stderr))
made = sorted(os.path.relpath(os.path.join(d, f), path("tree out")) for d, _, fs in os.walk(path("tree out")) for f in fs
              if f != catalogue)
expected_made = sorted(os.path.normpath(os.path.join(f, b"photo.jpg.png")) for f in folders)
check(made == expected_made, "-r: made %r, not %r" % (made, expected_made))
for folder in folders:
    png = os.path.normpath(os.path.join(path("tree out"), folder, b"photo.jpg.png"))
    if os.path.exists(png):
        check_png(png, os.path.join(tree, folder, b".xvpics", b"photo.jpg"), b"-r " + folder)
check(not os.path.exists(path("tree out", "no thumbnails here")), "-r: a folder made where there are no thumbnails")
check(before == snapshot(work, path("tree out")), "-r: files outside the output directory changed")
# A thumbnail that fails in a hostile folder is named with the folder.
write(os.path.join(tree, b"new\nline/\x1b[31m/.xvpics/cut"), cut)
result = run(["-r", "tree/", "tree out"])
check(result.returncode == 1 and sorted(lines(result.stderr)[:-1]) == sorted(passed_by + [
    b"xvpics-to-png: 'tree/new\\nline/\\033[31m/.xvpics/cut': unexpected EOF"]) and lines(result.stderr)[-1:] == [
    b"xvpics-to-png: 0 converted, %d up to date, 1 failed, 3 skipped" % len(folders)],
    "-r with a failure: status %d, %r" % (result.returncode, result.stderr))

# A re-run touches only what changed: a PNG that is a regular file with
# its thumbnail's time is up to date, and its thumbnail is not even
# opened; a thumbnail with another time is converted again; --force
# converts them all. Up-to-date thumbnails are counted in the summary.
# (A .xvpics: a folder of another name has its first file read, to tell a
# folder of pictures from one of thumbnails.)
# Made at the start: a thumbnail changed less than two seconds before its
# PNG was made is read again, to be sure of it.
again = path("again", ".xvpics")
while time.time() - again_made < 2.1:
    time.sleep(0.1)


def pngs_by_inode():
    return {n: os.lstat(path("again out", n.decode())).st_ino for n in pngs_in(path("again out"))}


result = run(["again/.xvpics", "again out"])
first = pngs_by_inode()
log = path("opened")
for args, touched, reported in (([], [], (0, 4)), ([], [b"t2"], (1, 3)), (["--force"], [], (4, 0))):
    for name in touched:
        os.utime(os.path.join(again, name), ns=(1_500_000_000_000_000_001, 1_500_000_000_000_000_001))
    before = pngs_by_inode()
    if os.path.exists(log):
        os.unlink(log)
    result = run(args + ["again/.xvpics", "again out"], preload=True, env_extra={"OPEN_LOG": log})
    after = pngs_by_inode()
    opened = []  # no log: nothing opened
    if os.path.exists(log):
        with open(log, "rb") as f:
            opened = sorted(n for n in f.read().split() if not n.endswith(b".png") and n != catalogue)  # the PNGs' heads are read
    expected_opened = sorted(n[:-4] for n in before) if args else sorted(touched)
    what = "a re-run%s%s" % (" " + " ".join(args) if args else "", " after touching %r" % touched if touched else "")
    check(result.returncode == 0 and lines(result.stderr) == [
        b"xvpics-to-png: %d converted, %d up to date, 0 failed, 1 skipped" % reported],
        "%s: status %d, %r" % (what, result.returncode, result.stderr))
    check(opened == expected_opened, "%s: opened %r, not %r" % (what, opened, expected_opened))
    rewritten = sorted(n for n in after if after[n] != before.get(n))
    expected_rewritten = sorted(before) if args else [n + b".png" for n in touched]
    check(sorted(after) == sorted(first) and rewritten == expected_rewritten,
          "%s: rewrote %r, not %r" % (what, rewritten, expected_rewritten))
    for name in after:
        check(os.stat(path("again out", name.decode())).st_mtime_ns == os.stat(os.path.join(again, name[:-4])).st_mtime_ns,
              "%s: %r is not dated as its thumbnail" % (what, name))

# A dry run lists, one a line and escaped as reports are, the PNG each
# thumbnail not up to date would become, and reads no thumbnail (but the
# PNGs' heads), writes and makes nothing.
os.utime(os.path.join(again, b"t1"), ns=(1_600_000_000_000_000_000, 1_600_000_000_000_000_000))
if os.path.exists(log):
    os.unlink(log)
before = snapshot(work, None)
for args in (["-n"], ["--dry-run"]):
    result = run(args + ["again/.xvpics", "again out"], preload=True, env_extra={"OPEN_LOG": log})
    check(result.returncode == 0 and result.stdout == b"again out/t1.png\n" and result.stderr == b"",
          "%r: status %d, %r, %r" % (args, result.returncode, result.stdout, result.stderr))
result = run(["-rn", "tree", "dry out"])
listed = sorted(lines(result.stdout))
expected_listed = sorted(b"dry out/" + os.path.normpath(os.path.join(f, name)).replace(b"\n", b"\\n")
                         .replace(b"\x1b", b"\\033").replace(b"\xe9", b"\\351")
                         for f, name in [(f, b"photo.jpg.png") for f in folders] + [(b"new\nline/\x1b[31m", b"cut.png")])
check(result.returncode == 0 and listed == expected_listed and sorted(lines(result.stderr)) == sorted(passed_by),
      "-rn into a new folder: status %d, %r, %r" % (result.returncode, listed, result.stderr))
opened = []
if os.path.exists(log):
    with open(log, "rb") as f:
        opened = [n for n in f.read().split() if not n.endswith(b".png") and n != catalogue]
# t2 was converted at once after it was changed: its checksum is compared,
# once a dry run.
after = {k: v for k, v in snapshot(work, None).items() if k != log}
check(before == after and not os.path.exists(path("dry out")) and opened == [b"t2", b"t2"],
      "a dry run wrote, made or opened something: opened %r, changed %r" % (opened, sorted(set(before) ^ set(after))[:5]))

# As many workers at a time as the processors it may use, or -j; all of
# them in the caller's process group, so that job control reaches them.
busy = big_source("busy", 16)


def most_at_once(args, cpus=None, source="busy"):
    process = subprocess.Popen([program] + args + [source, "busy out"], cwd=work,
                               preexec_fn=(lambda: os.sched_setaffinity(0, cpus)) if cpus else None)
    most, groups = 0, set()
    while process.poll() is None:
        workers = children(process.pid)
        most = max(most, len(workers))
        for pid in workers:
            try:
                groups.add(process_group(pid))
            except OSError:
                pass
        time.sleep(0.002)
    shutil.rmtree(path("busy out"), ignore_errors=True)
    return process.returncode, most, groups, os.getpgid(0)


status, most, groups, group = most_at_once(["-j", "3"])
check(status == 0 and most == 3, "-j 3: status %d, %d workers at once" % (status, most))
check(groups == {group}, "workers in process groups %r, not the caller's %d" % (groups, group))
status, most, _, _ = most_at_once(["-j", "1"])
check(status == 0 and most == 1, "-j 1: status %d, %d workers at once" % (status, most))
# As many thumbnails as workers: each worker gets one.
big_source("three", 3, side=1000)
status, most, _, _ = most_at_once(["-j", "3"], source="three")
check(status == 0 and most == 3, "-j 3 on 3 thumbnails: status %d, %d workers at once" % (status, most))
cpus = sorted(os.sched_getaffinity(0))[:2]
if check(len(cpus) == 2, "the parallel check needs two processors, this process may use %d" % len(cpus)):
    status, most, _, _ = most_at_once([], set(cpus))
    check(status == 0 and most == 2, "on 2 processors: status %d, %d workers at once" % (status, most))


def run_and_interrupt(args, at, what, preload=False, new_group=False):
    """Starts it, waits until at(process) holds, then calls what(process)."""
    env = environment(preload, {"NO_TMPFILE": "1"} if preload else None)
    process = subprocess.Popen([program] + args, cwd=work, env=env, stderr=subprocess.PIPE, start_new_session=new_group,
                               preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_CORE, (0, 0)))
    deadline = time.time() + 30
    while time.time() < deadline and process.poll() is None and not at(process):
        time.sleep(0.002)
    seen = children(process.pid)
    what(process, seen)
    stderr = process.stderr.read()
    status = process.wait(timeout=60)
    return status, stderr, seen


# Interrupts: INT and TERM to the whole process group, as a terminal sends
# them, HUP and QUIT to the parent alone. Every worker ends with it, no file
# in the making stays, and every PNG there is whole.
many_count = 200
many = big_source("many", many_count, side=300)
target = path("many out")
for sig, to_group in ((signal.SIGINT, True), (signal.SIGTERM, True), (signal.SIGHUP, False), (signal.SIGQUIT, False)):
    for preload in (False, True):
        what = "%s to the %s%s" % (sig.name, "group" if to_group else "parent", " without unnamed files" if preload else "")
        shutil.rmtree(target, ignore_errors=True)

        def send(process, seen):
            if to_group:
                os.killpg(process.pid, sig)
            else:
                process.send_signal(sig)

        status, _, seen = run_and_interrupt(["-j", "2", "many", "many out"], lambda p: len(pngs_in(target)) >= 5, send,
                                            preload=preload, new_group=to_group)
        check(status == -sig, "after %s: status %d" % (what, status))
        # The parent waited for its workers before it ended.
        check(seen and not any(alive(pid) for pid in seen), "after %s: workers still run" % what)
        made = sorted(os.listdir(target))
        time.sleep(0.1)
        check(sorted(os.listdir(target)) == made, "after %s: PNGs are still being made" % what)
        check(leftovers(target) == [], "after %s: files in the making left: %r" % (what, leftovers(target)))
        # What it found out so far is kept.
        check(catalogue in made, "after %s: no catalogue kept" % what)
        check_whole(target, [m for m in made if m != catalogue], "after " + what)

# A killed worker loses only its own thumbnail, which is named, and leaves
# nothing of it; or, killed after its PNG was in place, before it could
# tell, it leaves that PNG whole, which counts as converted. The rest are
# converted.
for preload in (False, True):
    what = "killed workers%s" % (" without unnamed files" if preload else "")
    shutil.rmtree(target, ignore_errors=True)
    killed = set()

    def kill_workers(process, seen):
        for pid in seen:
            os.kill(pid, signal.SIGKILL)
            killed.add(pid)

    status, stderr, _ = run_and_interrupt(["-j", "2", "many", "many out"], lambda p: len(pngs_in(target)) >= 5,
                                          kill_workers, preload=preload)
    reports = lines(stderr)
    lost = [r for r in reports if r.endswith(b": its conversion was killed by signal 9")]
    check(status == (1 if lost else 0) and len(killed) == 2 and len(lost) <= 2,
          "%s: status %d, %d killed, %r" % (what, status, len(killed), reports))
    summary = b"xvpics-to-png: %d converted, 0 up to date, %d failed, 0 skipped" % (many_count - len(lost), len(lost))
    check(reports[-1:] == ([summary] if lost else []), "%s: %r" % (what, reports))
    made = pngs_in(target)
    lost_names = sorted(r.split(b"'")[1].split(b"/")[-1] + b".png" for r in lost)
    check(sorted(set(os.listdir(path("many"))) - {m[:-4] for m in made}) == [n[:-4] for n in lost_names] and
          leftovers(target) == [], "%s: %d PNGs, lost %r, left %r" % (what, len(made), lost_names, leftovers(target)))
    check_whole(target, made, what)

# A full disk (here a file-size limit): every PNG that cannot be written is
# reported by its thumbnail, none is left half-made, and the reports carry
# no raw control byte from OUTPUT_DIR's name.
sizes = path("sizes")
os.mkdir(sizes)
for i in range(20):
    write(os.path.join(sizes, b"small %d" % i), thumbnail(4, 4, i))
    write(os.path.join(sizes, b"large %d" % i), random_thumbnail(100, 100, i))
hostile_out = b"out \x1b]0;title\x07\n"
for preload in (False, True):
    what = "file-size limit%s" % (" without unnamed files" if preload else "")
    shutil.rmtree(path(hostile_out), ignore_errors=True)
    result = run(["sizes", hostile_out], preload=preload, env_extra={"NO_TMPFILE": "1"} if preload else None,
                 preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096)))
    reports = lines(result.stderr)
    expected = sorted(b"xvpics-to-png: 'sizes/large %d': write error: File too large" % i for i in range(20))
    check(result.returncode == 1 and sorted(reports[:-1]) == expected and
          reports[-1] == b"xvpics-to-png: 20 converted, 0 up to date, 20 failed, 0 skipped",
          "%s: status %d, %r" % (what, result.returncode, reports))
    check(not any(b < 0x20 and b != 0x0A or b == 0x7F for b in result.stderr), "%s: raw control bytes reported" % what)
    made = sorted(listing(path(hostile_out)))
    check(made == sorted(b"small %d.png" % i for i in range(20)), "%s: the output holds %r" % (what, made))
# A report about OUTPUT_DIR itself is escaped too.
write(path("plain file"), b"")
result = run(["sizes", b"plain file/" + hostile_out])
check(result.returncode == 2 and result.stderr == b"xvpics-to-png: cannot make 'plain file/out \\033]0;title\\007\\n': Not a directory\n",
      "OUTPUT_DIR below a file: status %d, %r" % (result.returncode, result.stderr))

# A fork that fails is waited out and tried again: no file is dropped,
# whether some workers run meanwhile or none does.
for setting in ("1,6", "0,6"):
    shutil.rmtree(path("sizes out"), ignore_errors=True)
    result = run(["-j", "3", "sizes", "sizes out"], preload=True, env_extra={"FAILING_FORK": setting})
    check(result.returncode == 0 and len(pngs_in(path("sizes out"))) == 40 and
          result.stderr == b"xvpics-to-png: cannot start a worker, trying again: Resource temporarily unavailable\n",
          "fork failing (%s): status %d, %d PNGs, %r" % (setting, result.returncode, len(pngs_in(path("sizes out"))), result.stderr))

# A closed report stream ends no conversion; the status still tells.
shutil.rmtree(path("src out"), ignore_errors=True)
read_end, write_end = os.pipe()
os.close(read_end)
status = subprocess.run([program, "src", "src out"], cwd=work, stderr=write_end, timeout=60).returncode
os.close(write_end)
converted = sum(1 for _, _, report in rows if report is None)
check(status == 1 and len(pngs_in(path("src out"))) == converted,
      "reports into a closed pipe: status %d, %d of %d PNGs" % (status, len(pngs_in(path("src out"))), converted))

# On a terminal a run of more than a second shows its progress on one line,
# cleared at the end; into a pipe, never.
slow = big_source("slow", 8, side=20)
slow_env = environment(True, {"SLOW_OPEN": "200"})
status, shown = on_terminal([program, "-j", "1", "slow", "slow out"], cwd=work, env=slow_env)
# The line counts what is done of all there is, and the run ends with its
# summary, the terminal's "\r\n" for the newline.
def summary_of(converted):
    return b"xvpics-to-png: %d converted, 0 up to date, 0 failed, 0 skipped\r\n" % converted


done_summary = summary_of(8)
check(status == 0 and shown.startswith(b"\rxvpics-to-png: ") and b" of 8: " in shown and
      b" converted, 0 up to date, 0 failed\x1b[K" in shown and shown.endswith(b"\r\x1b[K" + done_summary),
      "progress on a terminal: status %d, %r" % (status, shown[-300:]))
# With --index, the pages too: what is written of all there are.
batch_harness.tree("slow pages", {b"f%02d/.xvpics/t" % i: thumbnail(3, 3, i) for i in range(24)})
status, shown = on_terminal([program, "-r", "-j", "2", "--index", "slow pages", "slow pages out"], cwd=work,
                            env=environment(True, {"SLOW_PLACING": "100"}))
check(status == 0 and b" of 24 pages\x1b[K" in shown and shown.endswith(b"\r\x1b[K" + summary_of(24)),
      "pages' progress on a terminal: status %d, %r" % (status, shown[-300:]))
# On a narrow terminal, and one made narrower while it runs, every
# progress line fits short of the last column (where it would wrap and
# leave a trail): the program's name goes first, then the longer words,
# never a count.
for columns, resized, first, later in ((50, None, b" of 8: ", b" of 8: "), (120, 36, b"xvpics-to-png: ", b" conv, "),
                                      (30, None, b" conv, ", b" conv, ")):
    shutil.rmtree(path("slow out"))
    status, shown = on_terminal([program, "-j", "1", "slow", "slow out"], columns=columns, resized=resized, cwd=work,
                                env=slow_env)
    progress = [line[:-3] for line in shown.split(b"\r") if line.endswith(b"\x1b[K") and line != b"\x1b[K"]
    width = resized or columns
    check(status == 0 and len(progress) >= 2 and first in progress[0] and all(later in line for line in progress[1:]) and
          all(len(line) < width for line in progress[1:]) and len(progress[0]) < columns and
          (b"xvpics-to-png: " in progress[0]) == (columns == 120) and shown.endswith(b"\r\x1b[K" + done_summary),
          "progress on %d columns%s: status %d, %r" % (columns, " then %d" % resized if resized else "", status, progress[:3]))
shutil.rmtree(path("slow out"))
result = run(["-j", "1", "slow", "slow out"], preload=True, env_extra={"SLOW_OPEN": "200"})
check(result.returncode == 0 and result.stderr == b"", "progress into a pipe: %r" % result.stderr[:200])

finish("xvpics-to-png")
