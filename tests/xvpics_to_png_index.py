"""xvpics-to-png --index: its contact sheets opened in a real browser,
headless Chromium driven by Selenium.

    xvpics_to_png_index.py PROGRAM BREVLIN FAULTS_LIBRARY PNGCHECK WORK_DIR

Every page is reached from OUTPUT_DIR's by its links; on each, every
image decodes at its PNG's size, every caption shows its name (as
reports show it) and its IMGINFO text exactly, no script element and no
on* attribute stands, and every link opens a file that is there. The
same checks are shown to fail on a page broken on purpose.
"""
import html.parser
import os
import random
import re
import resource
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.parse
import zlib

from PIL import Image
from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By

import batch_harness

batch_harness.setup(sys.argv[1:6])
from batch_harness import *  # noqa: E402,F401,F403  the runs, the checks and the scratch directory

# Names as data: each must show as text, run nothing and break no link.
hostile = [b"<img src=x onerror=alert(1)>", b'"><script>alert(2)', b"a&b", b"%41", b"#x", b"?q", b"new\nline",
           b"-leading", b"caf\xc3\xa9", b"bad \xff byte", b"it's", b'q"uote', b"rtl\xe2\x80\xaegpj.exe"]
entries = {}
for i, name in enumerate(hostile):
    entries[b"pics/.xvpics/" + name] = thumbnail(8 + i, 6, i, comments=b"#IMGINFO:%dx%d JPEG <b>&amp;\n" % (800 + i, 600))
    if i % 2 == 0:
        entries[b"pics/" + name] = b"the original"
entries[b"pics/.xvpics/broken"] = b"\xff\xd8 not a thumbnail"
entries[b"pics/deeper/.xvpics/big"] = random_thumbnail(80, 60, 3)
entries[b"pics/deeper/big"] = b"the original"
entries[b".xvpics/top"] = thumbnail(30, 20, 9)
# Names in their natural order: in a folder, and folders on the top page.
for n in (1, 10, 2, 19):
    entries[b"order/.xvpics/let_%d" % n] = thumbnail(3, 3, n)
for n in (10, 2):
    entries[b"disc %d/.xvpics/t" % n] = thumbnail(3, 3, n)
# Originals older and newer than their thumbnails (their times set below).
entries[b"newer/.xvpics/kept"] = thumbnail(3, 3, 1)
entries[b"newer/kept"] = b"the original"
entries[b"newer/.xvpics/changed"] = thumbnail(3, 3, 2)
entries[b"newer/changed"] = b"the original, edited since"
entries[b"newer/.xvpics/same"] = thumbnail(3, 3, 3)
entries[b"newer/same"] = b"the original, of the same time"
# A folder whose every thumbnail fails has its page, of its failures.
for n in (10, 2):
    entries[b"allbad/.xvpics/x%d" % n] = b"not a thumbnail"
# Entries skipped, each with why: XV's built-in icon, a link, a FIFO.
entries[b"skips/.xvpics/t1"] = thumbnail(3, 3, 1)
entries[b"skips/.xvpics/icon 10"] = b"P7 332\n#BUILTIN:xv icon\n#END_OF_COMMENTS\n1 1 255\n\x03"
# A folder deeper than a report's escaper takes at once (over 1,023 bytes),
# its names not all ASCII.
deep = b"/".join([b"\xc3\xa9" * 100] * 6)
entries[b"pics/" + deep + b"/.xvpics/deep"] = thumbnail(4, 4, 5)
src = tree("src", entries)
os.symlink(b"t1", os.path.join(src, b"skips/.xvpics/link 2"))
os.mkfifo(os.path.join(src, b"skips/.xvpics/fifo"))
# The originals made before their thumbnails, as XV makes them.
now = time.time()
for name in entries:
    if b".xvpics" not in name:
        os.utime(os.path.join(src, name), (now - 1000, now - 1000))
for name, when in ((b"newer/.xvpics/kept", now - 200), (b"newer/kept", now - 300), (b"newer/.xvpics/changed", now - 200),
                   (b"newer/changed", now - 100), (b"newer/.xvpics/same", now - 200), (b"newer/same", now - 200)):
    os.utime(os.path.join(src, name), (when, when))
out = path("out")
result = run(["-r", "--index", "src", "out"])
check(result.returncode == 1 and b"'src/pics/.xvpics/broken': bad magic number" in result.stderr,
      "the run: status %s, %r" % (result.returncode, result.stderr))
pages = sorted(os.path.join(d, f) for d, _, fs in os.walk(out) for f in fs if f == b"index.html")
check(pages == sorted([os.path.join(out, b"index.html"), os.path.join(out, b"pics", b"deeper", b"index.html"),
                       os.path.join(out, b"pics", b"index.html"), os.path.join(out, b"pics", deep, b"index.html")] +
                      [os.path.join(out, folder, b"index.html") for folder in (b"order", b"disc 2", b"disc 10", b"newer", b"allbad", b"skips")] +
                      [os.path.join(out, b"pics", b"/".join(deep.split(b"/")[:n]), b"index.html") for n in range(1, 6)]),
      "pages written: %r" % [p[:80] for p in pages])


def shown(name):
    """A name as a page shows it, as the user knows it: only what cannot be
    shown escaped, controls as C escapes or in octal, and in octal the
    bidirectional controls and bytes that are not UTF-8."""
    named = {"\n": "\\n", "\r": "\\r", "\t": "\\t"}
    text = ""
    for ch in name.decode("utf-8", "surrogateescape"):
        code = ord(ch)
        if ch in named:
            text += named[ch]
        elif 0xDC80 <= code <= 0xDCFF:
            text += "\\%03o" % (code - 0xDC00)
        elif code < 0x20 or code == 0x7F or 0x80 <= code <= 0x9F or 0x202A <= code <= 0x202E or 0x2066 <= code <= 0x2069:
            text += "".join("\\%03o" % b for b in ch.encode())
        else:
            text += ch
    return text


def browser():
    options = webdriver.ChromeOptions()
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--user-data-dir=" + profile):
        options.add_argument(flag)
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium will not start as root without it
    options.binary_location = shutil.which("chromium")
    return webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=options)


class TagBalance(html.parser.HTMLParser):
    """The elements a page opens and does not close, or closes unopened."""
    void = {"meta", "img", "br", "link", "input", "hr"}

    def __init__(self):
        super().__init__()
        self.open, self.wrong = [], []

    def handle_starttag(self, tag, attrs):
        if tag not in self.void:
            self.open.append(tag)

    def handle_endtag(self, tag):
        if self.open and self.open[-1] == tag:
            self.open.pop()
        else:
            self.wrong.append("</%s> where %r is open" % (tag, self.open[-1:]))


def unbalanced(markup):
    parser = TagBalance()
    parser.feed(markup)
    parser.close()
    return parser.wrong + ["<%s> never closed" % tag for tag in parser.open]


def problems_of(driver, page, expected):
    """What is wrong with the page: images, captions, scripts, links.
    expected: the PNG names the page must show, to (width, height, IMGINFO)."""
    found = []
    with open(page, "rb") as f:
        found += unbalanced(f.read().decode("utf-8", "replace"))
    driver.get("file://" + urllib.parse.quote(os.fsdecode(page)))
    scripts = driver.execute_script("return document.querySelectorAll('script').length")
    handlers = driver.execute_script(
        "return [...document.querySelectorAll('*')].filter(e => [...e.attributes].some(a => a.name.startsWith('on'))).length")
    if scripts or handlers:
        found.append("%d scripts, %d elements with on* attributes" % (scripts, handlers))
    items = driver.find_elements(By.CSS_SELECTOR, "ul.sheet li")
    for item in items:
        image = item.find_element(By.TAG_NAME, "img")
        src = image.get_attribute("src")
        file_name = urllib.parse.unquote_to_bytes(urllib.parse.urlparse(src).path).rsplit(b"/", 1)[-1]
        width, height = driver.execute_script("return [arguments[0].naturalWidth, arguments[0].naturalHeight]", image)
        if file_name not in expected:
            found.append("an image of %r, not one of the page's" % file_name)
            continue
        want_width, want_height, want_info = expected[file_name]
        if (width, height) != (want_width, want_height):
            found.append("%r decodes at %dx%d, not %dx%d" % (file_name, width, height, want_width, want_height))
        name = item.find_element(By.CLASS_NAME, "name").get_attribute("textContent")
        info = item.find_element(By.CLASS_NAME, "info").get_attribute("textContent")
        if name != shown(file_name[:-4]) or info != want_info:
            found.append("%r is captioned %r, %r, not %r, %r" % (file_name, name, info, shown(file_name[:-4]), want_info))
    if len(items) != len(expected):
        found.append("%d images, not %d" % (len(items), len(expected)))
    links = []
    for link in driver.find_elements(By.TAG_NAME, "a"):
        href = urllib.parse.urlparse(link.get_attribute("href"))
        target = urllib.parse.unquote_to_bytes(href.path)
        if href.scheme != "file" or href.query or href.fragment or not os.path.exists(target):
            found.append("a link to %r leads nowhere" % link.get_attribute("href"))
        links.append(target)
    return found, links


def expected_of(folder):
    """The PNGs of an output folder: name -> (width, height, IMGINFO text)."""
    expected = {}
    for name in pngs_in(folder):
        with Image.open(os.path.join(folder, name)) as image:
            expected[name] = (image.width, image.height, image.text.get("Comment", ""))
    return expected


profile = tempfile.mkdtemp(prefix="xvpics-index-chromium.", dir=os.fsdecode(work))
driver = browser()
try:
    # Every page from OUTPUT_DIR's, by its links.
    reached, queue = set(), [os.path.join(out, b"index.html")]
    while queue:
        page = queue.pop()
        if page in reached:
            continue
        reached.add(page)
        found, links = problems_of(driver, page, expected_of(os.path.dirname(page)))
        check(found == [], "%r: %r" % (page, found))
        queue += [link for link in links if link.endswith(b"/index.html")]
    check(sorted(reached) == pages, "reached %r of %r" % (sorted(reached), pages))
    # The page of the folder with the hostile names says which originals
    # are gone and which thumbnail has no PNG.
    driver.get("file://" + urllib.parse.quote(os.fsdecode(os.path.join(out, b"pics", b"index.html"))))
    gone = len(driver.find_elements(By.CLASS_NAME, "gone"))
    failed = [e.get_attribute("textContent") for e in driver.find_elements(By.CSS_SELECTOR, "ul.failed li")]
    check(gone == len(hostile) // 2 and failed == ["broken: bad magic number - not a XV thumbnail picture"],
          "pics: %d originals gone, failed %r" % (gone, failed))
    # Its summary counts them, and it leads down to the folder below it.
    summary_line = driver.find_element(By.CSS_SELECTOR, "p.summary").text
    subs = [urllib.parse.unquote_to_bytes(urllib.parse.urlparse(a.get_attribute("href")).path)
            for a in driver.find_elements(By.CSS_SELECTOR, "nav ul.below a")]
    check(summary_line.endswith(", %d of them with the original gone, 1 failed." % gone) and
          os.path.join(out, b"pics", b"deeper", b"index.html") in subs,
          "pics: summary %r, leads down to %r" % (summary_line, subs))
    # OUTPUT_DIR's table has the same counts.
    driver.get("file://" + urllib.parse.quote(os.fsdecode(os.path.join(out, b"index.html"))))
    row = [td.text for td in driver.find_element(By.XPATH, "//table//a[text()='pics']/../..").find_elements(By.TAG_NAME, "td")]
    check(row[1:5] == [str(len(hostile) + 1), str(len(hostile)), str(gone), "1"], "the top page's row of pics: %r" % row)
    # Each row shows the folder's first pictures, which decode and lead to
    # its page; the totals are the rows' sums.
    rows = driver.find_elements(By.CSS_SELECTOR, "table tr")[1:-1]
    sums = [0, 0, 0, 0]
    strip_problems = []
    for tr in rows:
        cells = tr.find_elements(By.TAG_NAME, "td")
        sums = [a + int(c.text) for a, c in zip(sums, cells[1:5])]
        page_link = tr.find_element(By.TAG_NAME, "a").get_attribute("href")
        strip = tr.find_elements(By.CSS_SELECTOR, "td.strip a")
        for a in strip:
            width = driver.execute_script("return arguments[0].naturalWidth", a.find_element(By.TAG_NAME, "img"))
            if a.get_attribute("href") != page_link or width == 0:
                strip_problems.append((page_link, a.get_attribute("href"), width))
        if len(strip) != min(4, int(cells[2].text)):
            strip_problems.append((page_link, len(strip)))
    totals = [int(td.text) for td in driver.find_elements(By.CSS_SELECTOR, "table tr.totals td")[:4]]
    check(strip_problems == [] and totals == sums, "the top page: strips %r, totals %r of %r" % (strip_problems[:3], totals, sums))
    order_strip = [urllib.parse.unquote(urllib.parse.urlparse(img.get_attribute("src")).path).rsplit("/", 1)[-1]
                   for img in driver.find_elements(By.XPATH, "//table//a[text()='order']/../..//td[@class='strip']//img")]
    check(order_strip == ["let_1.png", "let_2.png", "let_10.png", "let_19.png"], "order's strip: %r" % order_strip)
    # A folder's page names its way from the top, each level above it a
    # link to its page, its own name plain; a folder on the way to one
    # below it has a page too, so the way up never skips a level.
    driver.get("file://" + urllib.parse.quote(os.fsdecode(os.path.join(out, b"pics", b"deeper", b"index.html"))))
    steps = [(li.text, [urllib.parse.unquote_to_bytes(urllib.parse.urlparse(a.get_attribute("href")).path)
                        for a in li.find_elements(By.TAG_NAME, "a")])
             for li in driver.find_elements(By.CSS_SELECTOR, "nav ol.path li")]
    check(steps == [("out", [os.path.join(out, b"index.html")]), ("pics", [os.path.join(out, b"pics", b"index.html")]),
                    ("deeper", [])], "pics/deeper's way up: %r" % steps)
    first = os.path.join(out, b"pics", deep.split(b"/")[0], b"index.html")
    driver.get("file://" + urllib.parse.quote(os.fsdecode(first)))
    down = [urllib.parse.unquote_to_bytes(urllib.parse.urlparse(a.get_attribute("href")).path)
            for a in driver.find_elements(By.CSS_SELECTOR, "nav ul.below a")]
    check(down == [os.path.join(out, b"pics", b"/".join(deep.split(b"/")[:2]), b"index.html")],
          "a folder on the way down leads to %r" % down)
    # A link to an original where OUTPUT_DIR's name begins with
    # SOURCE_DIR's ("sheet" and "sheet out"): up to their common folder.
    tree("sheet", {b".xvpics/t": thumbnail(3, 3, 1), b"t": b"the original of t"})
    run(["-r", "--index", "sheet", "sheet out"])
    driver.get("file://" + urllib.parse.quote(os.fsdecode(path("sheet out", "index.html"))))
    href = driver.find_element(By.CSS_SELECTOR, "ul.sheet li a").get_attribute("href")
    check(urllib.parse.unquote_to_bytes(urllib.parse.urlparse(href).path) == os.path.realpath(path("sheet", "t")),
          "sheet out: t leads to %r" % href)
    # Names as the user knows them, the right-to-left override escaped.
    driver.get("file://" + urllib.parse.quote(os.fsdecode(os.path.join(out, b"pics", b"index.html"))))
    names = [e.get_attribute("textContent") for e in driver.find_elements(By.CSS_SELECTOR, "ul.sheet .name")]
    check("it's" in names and 'q"uote' in names and "rtl\\342\\200\\256gpj.exe" in names and
          not any("\u202e" in n for n in names), "pics: names shown %r" % names)
    # Natural order in a folder, and of the folders on the top page.
    driver.get("file://" + urllib.parse.quote(os.fsdecode(os.path.join(out, b"order", b"index.html"))))
    names = [e.get_attribute("textContent") for e in driver.find_elements(By.CSS_SELECTOR, "ul.sheet .name")]
    check(names == ["let_1", "let_2", "let_10", "let_19"], "order: names in the order %r" % names)
    driver.get("file://" + urllib.parse.quote(os.fsdecode(os.path.join(out, b"index.html"))))
    folders = [a.text for a in driver.find_elements(By.CSS_SELECTOR, "table tr > td:first-child > a")]
    check(folders.index("disc 2") < folders.index("disc 10") and folders == sorted(folders, key=lambda f: (
        [int(t) if t.isdigit() else t for t in re.split(r"(\d+)", f)])), "the top page's folders in the order %r" % folders)
    below = [a.text for a in driver.find_elements(By.CSS_SELECTOR, "nav ul.below a")]
    check(below[:3] == ["allbad", "disc 2", "disc 10"] and "pics" in below, "the top page leads down to %r" % below)
    # The note of an original newer than its thumbnail, under that one alone,
    # and counted; one thumbnail is "1 thumbnail".
    driver.get("file://" + urllib.parse.quote(os.fsdecode(os.path.join(out, b"newer", b"index.html"))))
    noted = [e.find_element(By.XPATH, "..").find_element(By.CLASS_NAME, "name").text
             for e in driver.find_elements(By.CLASS_NAME, "newer")]
    summary_line = driver.find_element(By.CSS_SELECTOR, "p.summary").text
    check(noted == ["changed"] and all(e.text == "The original is newer than its thumbnail"
                                       for e in driver.find_elements(By.CLASS_NAME, "newer")) and
          "1 with an original newer than its thumbnail" in summary_line, "newer: noted %r, %r" % (noted, summary_line))
    driver.get("file://" + urllib.parse.quote(os.fsdecode(os.path.join(out, b"disc 2", b"index.html"))))
    summary_line = driver.find_element(By.CSS_SELECTOR, "p.summary").text
    check(summary_line.startswith("1 thumbnail,") and not driver.find_elements(By.CLASS_NAME, "newer"),
          "disc 2: %r" % summary_line)
    # A folder whose every thumbnail failed: its page lists them, in order.
    driver.get("file://" + urllib.parse.quote(os.fsdecode(os.path.join(out, b"allbad", b"index.html"))))
    failed = [e.find_element(By.CLASS_NAME, "name").text for e in driver.find_elements(By.CSS_SELECTOR, "ul.failed li")]
    summary_line = driver.find_element(By.CSS_SELECTOR, "p.summary").text
    check(failed == ["x2", "x10"] and summary_line.startswith("0 thumbnails,") and summary_line.endswith(" 2 failed."),
          "allbad: failed %r, %r" % (failed, summary_line))
    # Two trees converted into one OUTPUT_DIR: its page lists the folders
    # of both, from the catalogue, and each link opens its folder's page.
    tree("first tree", {b"a/.xvpics/t0": thumbnail(3, 3, 1), b"a/.xvpics/t1": thumbnail(3, 3, 2),
                        b"a/.xvpics/broken": b"not a thumbnail"})
    tree("second tree", {b"b/.xvpics/t0": thumbnail(3, 3, 3)})
    both = path("both out")
    runs = [run(["-r", "--index", top, "both out"]) for top in ("first tree", "second tree")]
    driver.get("file://" + urllib.parse.quote(os.fsdecode(os.path.join(both, b"index.html"))))
    # The first tree's folder keeps the counts its page last had (its
    # failure of the first run among them).
    rows = {urllib.parse.unquote_to_bytes(urllib.parse.urlparse(a.get_attribute("href")).path):
            [td.text for td in a.find_element(By.XPATH, "../..").find_elements(By.TAG_NAME, "td")[1:5]]
            for a in driver.find_elements(By.CSS_SELECTOR, "table tr > td:first-child > a")}
    check([r.returncode for r in runs] == [1, 0] and
          rows == {os.path.join(both, b"a", b"index.html"): ["3", "2", "2", "1"],
                   os.path.join(both, b"b", b"index.html"): ["1", "1", "1", "0"]},
          "two trees into one OUTPUT_DIR: its page lists %r" % rows)
    for link in rows:
        driver.get("file://" + urllib.parse.quote(os.fsdecode(link)))
        check(len(driver.find_elements(By.CSS_SELECTOR, "ul.sheet img")) == int(rows[link][1]),
              "two trees into one OUTPUT_DIR: %r shows %d pictures" % (link, len(driver.find_elements(By.CSS_SELECTOR, "ul.sheet img"))))
    # Skipped entries are listed, in order, each with why.
    driver.get("file://" + urllib.parse.quote(os.fsdecode(os.path.join(out, b"skips", b"index.html"))))
    skipped = [e.text for e in driver.find_elements(By.CSS_SELECTOR, "ul.skipped li")]
    summary_line = driver.find_element(By.CSS_SELECTOR, "p.summary").text
    check(skipped == ["fifo: not a regular file", "icon 10: a built-in icon", "link 2: a symbolic link"] and
          summary_line.endswith(", 0 failed, 3 skipped."), "skips: %r, %r" % (skipped, summary_line))
    # Each picture leads to its original where it stands, else to its PNG.
    driver.get("file://" + urllib.parse.quote(os.fsdecode(os.path.join(out, b"pics", b"index.html"))))
    targets = {}
    for item in driver.find_elements(By.CSS_SELECTOR, "ul.sheet li"):
        href = item.find_element(By.TAG_NAME, "a").get_attribute("href")
        name = urllib.parse.unquote_to_bytes(urllib.parse.urlparse(item.find_element(By.TAG_NAME, "img").get_attribute("src")).path)
        targets[os.path.basename(name)[:-4]] = urllib.parse.unquote_to_bytes(urllib.parse.urlparse(href).path)
    wanted = {name: os.path.realpath(os.path.join(src, b"pics", name)) if i % 2 == 0 else os.path.join(out, b"pics", name + b".png")
              for i, name in enumerate(hostile)}
    check(targets == wanted, "pics: pictures lead to %r" % sorted(set(targets.items()) ^ set(wanted.items()))[:4])
    # One opens the original itself.
    driver.get("file://" + urllib.parse.quote(os.fsdecode(targets[b"a&b"])))
    check("the original" in driver.page_source, "the original of a&b opens as %r" % driver.page_source[:200])
    # The checks fail where they should: a page with one image broken and
    # one name injected as markup.
    broken_page = os.path.join(out, b"pics", b"broken.html")
    with open(os.path.join(out, b"pics", b"index.html"), "rb") as f:
        html = f.read()
    html = html.replace(b'src="a%26b.png"', b'src="missing.png"', 1)
    html = html.replace(b"&lt;img src=x onerror=alert(1)&gt;", b"<img src=x onerror=alert(1)>", 1)
    write(broken_page, html)
    found, _ = problems_of(driver, broken_page, expected_of(os.path.join(out, b"pics")))
    check(any("on* attributes" in p for p in found) and any("a&b" in p or "missing" in p or "decodes" in p for p in found),
          "a page broken on purpose passes: %r" % found)
    os.unlink(broken_page)
finally:
    driver.quit()
    shutil.rmtree(profile, ignore_errors=True)

# -n --index lists the pages a run would write, beside the PNGs.
dry = run(["-rn", "--index", "src", "fresh out"])
listed = sorted(line for line in lines(dry.stdout) if line.endswith(b"index.html"))
check(listed == sorted([b"fresh out/index.html", b"fresh out/pics/deeper/index.html", b"fresh out/pics/index.html",
                        b"fresh out/pics/" + deep + b"/index.html"] +
                       [b"fresh out/" + folder + b"/index.html" for folder in (b"order", b"disc 2", b"disc 10", b"newer", b"allbad", b"skips")] +
                       [b"fresh out/pics/" + b"/".join(deep.split(b"/")[:n]) + b"/index.html" for n in range(1, 6)]) and
      not os.path.exists(path("fresh out")), "-n --index: listed %r" % listed)

# A re-run that converts nothing writes no page again.
before = {p: os.stat(p).st_ino for p in pages}
result = run(["-r", "--index", "src", "out"])
check({p: os.stat(p).st_ino for p in pages} == before, "a re-run wrote the pages again")

# -n --index lists exactly the pages the run then writes: none where
# nothing changed, and where a PNG is made or deleted, its folder's and
# OUTPUT_DIR's.
def page_stamps(top):
    return {os.path.join(d, f): (os.stat(os.path.join(d, f)).st_ino, os.stat(os.path.join(d, f)).st_mtime_ns)
            for d, _, fs in os.walk(top) for f in fs if f == b"index.html"}


tree("decided", {b"a/.xvpics/t0": thumbnail(3, 3, 1), b"a/.xvpics/t1": thumbnail(3, 3, 2),
                 b"b/.xvpics/t0": thumbnail(3, 3, 3)} | {b"f%d/.xvpics/t0" % i: thumbnail(3, 3, i) for i in range(6)})
run(["-r", "--index", "decided", "decided out"])
for what, change, args, expected in (
        ("nothing changed", lambda: None, [], []),
        ("a thumbnail added", lambda: write(path("decided", "a", ".xvpics", "t2"), thumbnail(4, 3, 4)), [],
         [b"decided out/a/index.html", b"decided out/index.html"]),
        ("a thumbnail gone, with --delete", lambda: os.unlink(path("decided", "b", ".xvpics", "t0")), ["--delete"],
         [b"decided out/b/index.html", b"decided out/index.html"]),
        ("a thumbnail added in each of six folders",
         lambda: [write(path("decided", "f%d" % i, ".xvpics", "t1"), thumbnail(4, 3, i)) for i in range(6)], [],
         sorted([b"decided out/f%d/index.html" % i for i in range(6)] + [b"decided out/index.html"]))):
    change()
    dry = run(["-rn", "--index"] + args + ["decided", "decided out"])
    before = page_stamps(path("decided out"))
    result = run(["-r", "--index"] + args + ["decided", "decided out"])
    after = page_stamps(path("decided out"))
    written = sorted(os.path.relpath(p, work) for p in after if after[p] != before.get(p))
    listed = sorted(line for line in lines(dry.stdout) if line.endswith(b"index.html"))
    check(result.returncode == 0 and dry.returncode == 0 and listed == written == expected,
          "-n --index, %s: listed %r, the run wrote %r, not %r" % (what, listed, written, expected))

# An index.html of the user's own in a folder of PNGs is never replaced:
# said by name, counted as failed, and the dry run says and counts the same.
own = path("out", "pics", "index.html")
write(own, b"<html><body>my own page</body></html>\n")
for dry in ([], ["-n"]):
    result = run(dry + ["-r", "--index", "src", "out"])
    check(result.returncode == 1 and b"xvpics-to-png: 'out/pics/index.html': was not written by xvpics-to-png: left as it is\n"
          in result.stderr and b"out/pics/index.html" not in result.stdout,
          "%s a user's own index.html: status %s, %r" % (" ".join(dry), result.returncode, result.stderr[-300:]))
    with open(own, "rb") as f:
        check(f.read() == b"<html><body>my own page</body></html>\n", "%s a user's own index.html was replaced" % " ".join(dry))
os.unlink(own)
result = run(["-r", "--index", "src", "out"])
check(os.path.exists(own) and b"left as it is" not in result.stderr, "the page after the user's own is gone: %r" % result.stderr)
# The same for a link in the place of OUTPUT_DIR's own page, which is not
# followed, nor replaced, in the dry run or the run.
top_page = path("out", "index.html")
os.unlink(top_page)
os.symlink(b"pics/index.html", top_page)
for dry in ([], ["-n"]):
    result = run(dry + ["-r", "--index", "src", "out"])
    check(result.returncode == 1 and b"xvpics-to-png: 'out/index.html': was not written by xvpics-to-png: left as it is\n"
          in result.stderr and os.path.islink(top_page) and b"out/index.html\n" not in result.stdout,
          "%s a link as OUTPUT_DIR's page: status %s, %r" % (" ".join(dry), result.returncode, result.stderr[-300:]))
os.unlink(top_page)
run(["-r", "--index", "src", "out"])

# Only this program's PNGs are on a page, each with its IMGINFO text
# whatever other text chunk it was given since.
tree("mixed", {b".xvpics/a": thumbnail(4, 4, 1, comments=b"#IMGINFO:10x10 JPEG\n")})
result = run(["--index", "mixed/.xvpics", "mixed out"])
Image.frombytes("RGB", (40, 40), random.Random(1).randbytes(4800)).save(path("mixed out", "foreign.png"), "PNG")
write(path("mixed out", "junk.png"), bytes(200))  # no PNG at all, as long as a PNG's head
a_png = path("mixed out", "a.png")
with open(a_png, "rb") as f:
    data = f.read()
author = b"Author\0somebody else"
chunk = len(author).to_bytes(4, "big") + b"tEXt" + author + zlib.crc32(b"tEXt" + author).to_bytes(4, "big")
write(a_png, data[:-12] + chunk + data[-12:])  # before IEND
os.unlink(path("mixed out", "index.html"))
result = run(["--index", "mixed/.xvpics", "mixed out"])
with open(path("mixed out", "index.html"), "rb") as f:
    page = f.read()
check(result.returncode == 0 and b"foreign" not in page and b"junk" not in page and b"10x10 JPEG" in page and b"somebody" not in page and
      b"<p class=\"summary\">1 thumbnail," in page, "a page among other PNGs: status %s, %r, the page %r" %
      (result.returncode, result.stderr, page[-400:]))
# Pages take no descriptor for good: sixty of them are written and checked
# again within a limit of 20 open files.
tree("sixty", {b"f%02d/.xvpics/t" % f: thumbnail(2, 2, f) for f in range(60)})
for attempt in range(2):
    result = run(["-r", "--index", "-j", "1", "sixty", "sixty out"],
                 preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (20, 20)))
    pages = sum(1 for _, _, files in os.walk(path("sixty out")) for f in files if f == b"index.html")
    check(result.returncode == 0 and result.stderr == b"" and pages == 61,
          "sixty pages within 20 descriptors (%d): status %s, %d pages, %r" % (attempt, result.returncode, pages, result.stderr[-200:]))

# A PNG of 16 MiB or more (a 4096 x 4096 thumbnail, which --max-pixels
# allows) is on its page like any other: the page reads only its head.
tree("huge", {b".xvpics/huge": random_thumbnail(4096, 4096, 1), b".xvpics/small": thumbnail(4, 4, 1)})
result = run(["--index", "huge/.xvpics", "huge out"])
with open(path("huge out", "index.html"), "rb") as f:
    page = f.read()
check(result.returncode == 0 and os.path.getsize(path("huge out", "huge.png")) >= 16 << 20 and
      b'<img src="huge.png" width="4096" height="4096"' in page and b"<p class=\"summary\">2 thumbnails" in page,
      "a PNG of 16 MiB: status %s, %r, the page %r" % (result.returncode, result.stderr, page[-300:]))

# Entries a worker skips, one after another in one worker: a built-in icon,
# then an entry the listing called a file that is not one. Each says its
# own why, never the last one's.
icon = b"P7 332\n#BUILTIN:xv icon\n#END_OF_COMMENTS\n1 1 255\n\x03"
tree("skipped in turn", {b".xvpics/icon %d" % i: icon for i in range(8)})
for i in range(8):
    os.mkfifo(path("skipped in turn", ".xvpics", "fifo %d" % i))
result = run(["-j", "1", "--index", "skipped in turn/.xvpics", "skipped in turn out"], preload=True,
             env_extra={"REGULAR_DTYPE": "1"})
with open(path("skipped in turn out", "index.html"), "rb") as f:
    page = f.read().decode()
whys = re.findall(r'<span class="name">(\w+) \d</span>: <span class="why">([^<]*)</span>', page)
check(result.returncode == 0 and len(whys) == 16 and
      all(why == ("a built-in icon" if kind == "icon" else "not a regular file") for kind, why in whys),
      "skipped in turn: status %s, %r" % (result.returncode, whys))

# A PNG whose thumbnail is gone (no --delete) stays on its page, its time
# from its record: an original older than it has no note of being newer.
tree("kept png", {b".xvpics/t": thumbnail(3, 3, 1), b"t": b"the original"})
os.utime(path("kept png", "t"), (time.time() - 1000, time.time() - 1000))
run(["--index", "kept png/.xvpics", "kept png out"])
os.unlink(path("kept png", ".xvpics", "t"))
result = run(["--index", "kept png/.xvpics", "kept png out"])
with open(path("kept png out", "index.html"), "rb") as f:
    page = f.read()
check(result.returncode == 0 and b'<img src="t.png"' in page and b'class="newer"' not in page,
      "a PNG of a thumbnail gone: status %s, the page %r" % (result.returncode, page[-400:]))

finish("xvpics-to-png --index in a browser")
