#!/usr/bin/env python3
"""Makes the README's picture of a contact sheet, docs/contact-sheet.png,
as xvpics-to-png --index writes one today and headless Chromium draws it,
from the bundled test card and thumbnails made from it here.

    python3 docs/make-contact-sheet.py build/xvpics-to-png [docs/contact-sheet.png]

A holiday tree with a beach folder of thumbnails: the test card, and the card's pixels
turned, shifted and thinned, each named as a photograph would be; some
originals stand beside the .xvpics, one is newer than its thumbnail, one
thumbnail is cut short (it fails), and a link among them is skipped.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def thumbnail(pixels, width, height, info):
    return b"P7 332\n#IMGINFO:%s\n#END_OF_COMMENTS\n%d %d 255\n" % (info, width, height) + bytes(pixels)


def main(program, picture):
    with open(os.path.join(top, "examples", "testcard.xv"), "rb") as f:
        card = f.read()
    width, height = 80, 60
    pixels = card[-width * height:]
    turned = [pixels[(height - 1 - y) * width + (width - 1 - x)] for y in range(height) for x in range(width)]
    shifted = [(p + 37) & 0xFF for p in pixels]
    thin = [pixels[y * width + x * 2] for y in range(0, height, 2) for x in range(width // 2)]
    work = tempfile.mkdtemp(prefix="contact-sheet.")
    try:
        album = os.path.join(work, "holiday", "beach")
        xvpics = os.path.join(album, ".xvpics")
        os.makedirs(xvpics)
        made = {
            "testcard.jpg": card,
            "beach 2.jpg": thumbnail(turned, width, height, b"1024x768 Colour JPEG (183401 bytes)"),
            "beach 10.jpg": thumbnail(shifted, width, height, b"1024x768 Colour JPEG (179322 bytes)"),
            "harbour.png": thumbnail(thin, width // 2, height // 2, b"640x480 Colour PNG (88210 bytes)"),
            "cut.jpg": card[:100],
        }
        for name, data in made.items():
            with open(os.path.join(xvpics, name), "wb") as f:
                f.write(data)
        os.symlink("testcard.jpg", os.path.join(xvpics, "link.jpg"))
        # The originals made before their thumbnails, as XV makes them, but
        # one edited since; harbour.png's is gone.
        now = time.time()
        for name in ("testcard.jpg", "beach 2.jpg", "beach 10.jpg"):
            with open(os.path.join(album, name), "wb") as f:
                f.write(b"the original")
            os.utime(os.path.join(album, name), (now - 100, now - 100))
        os.utime(os.path.join(album, "beach 10.jpg"), (now + 100, now + 100))
        out = os.path.join(work, "thumbs")
        subprocess.run([program, "-r", "--index", "holiday", "thumbs"], cwd=work, stderr=subprocess.DEVNULL)
        page = os.path.join(out, "beach", "index.html")
        chromium = shutil.which("chromium") or shutil.which("chromium-browser")
        if chromium is None:
            sys.exit("make-contact-sheet: needs chromium (Debian: chromium)")
        shot = os.path.join(work, "shot.png")
        flags = ["--headless", "--disable-gpu", "--hide-scrollbars", "--no-first-run", "--window-size=820,420",
                 "--user-data-dir=" + os.path.join(work, "profile"), "--screenshot=" + shot, "file://" + page]
        if os.geteuid() == 0:
            flags.insert(0, "--no-sandbox")  # Chromium will not start as root without it
        subprocess.run([chromium] + flags, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True, timeout=120)
        if not os.path.exists(shot):
            sys.exit("make-contact-sheet: Chromium made no picture")
        shutil.copyfile(shot, picture)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    if len(sys.argv) not in (2, 3):
        sys.exit("usage: make-contact-sheet.py XVPICS_TO_PNG [PICTURE]")
    main(os.path.abspath(sys.argv[1]), sys.argv[2] if len(sys.argv) == 3 else os.path.join(top, "docs", "contact-sheet.png"))
