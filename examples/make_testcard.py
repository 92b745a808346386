#!/usr/bin/env python3
"""Writes the bundled 80 x 60 XV thumbnail test card, and the PPM it must
convert to, decoded here on its own from the 3-3-2 bit layout.

Top 32 rows: all 256 pixel codes as a 16 x 16 grid of 5 x 2 cells, code
(row * 16 + column). Below, 7 rows each: the 8 red levels, the 8 green
levels, the 4 blue levels, and a grey ramp.

    python3 examples/make_testcard.py examples/testcard.xv tests/golden/testcard.ppm
"""
import sys

WIDTH, HEIGHT = 80, 60


def code_at(x, y):
    if y < 32:
        return (y // 2) * 16 + x // 5
    band, level8, level4 = (y - 32) // 7, x * 8 // WIDTH, x * 4 // WIDTH
    if band == 0:
        return level8 << 5
    if band == 1:
        return level8 << 2
    if band == 2:
        return level4
    return (level8 << 5) | (level8 << 2) | (level8 >> 1)


def decode(code):
    return ((code >> 5) * 255 // 7, ((code >> 2) & 7) * 255 // 7, (code & 3) * 85)


def main(xv_path, ppm_path):
    codes = bytes(code_at(x, y) for y in range(HEIGHT) for x in range(WIDTH))
    with open(xv_path, "wb") as xv:
        xv.write(b"P7 332\n#IMGINFO:80x60 brevlin test card\n#END_OF_COMMENTS\n")
        xv.write(b"%d %d 255\n" % (WIDTH, HEIGHT))
        xv.write(codes)
    with open(ppm_path, "wb") as ppm:
        ppm.write(b"P6\n%d %d\n255\n" % (WIDTH, HEIGHT))
        ppm.write(bytes(sample for code in codes for sample in decode(code)))


if __name__ == "__main__":
    main(*sys.argv[1:3])
