#!/usr/bin/env python3
"""Writes the fuzzer's seed corpus: small thumbnails, valid and broken.

    python3 fuzz/make_corpus.py fuzz/corpus
"""
import os
import sys

HEAD = b"P7 332\n#IMGINFO:4x2 seed\n#END_OF_COMMENTS\n"
PIXELS = bytes([0x00, 0x49, 0x92, 0xE0, 0x1C, 0x03, 0xFF, 0x0A])

SEEDS = {
    "valid_4x2": HEAD + b"4 2 255\n" + PIXELS,
    "valid_all_codes": HEAD + b"16 16 255\n" + bytes(range(256)),
    "valid_no_comments": b"P7 332\n#END_OF_COMMENTS\n2 2 255\n\x01\x02\x03\x04",
    "valid_crlf": b"P7 332\r\n#END_OF_COMMENTS\r\n2 1 255\r\n\x0d\x0a",
    "valid_trailing": HEAD + b"2 1 255 extra\n\x1c\x03trailing bytes",
    "width_zero": HEAD + b"0 3 255\n",
    "height_zero": HEAD + b"3 0 255\n\x01",
    "cut_in_pixels": HEAD + b"4 2 255\n" + PIXELS[:5],
    "cut_in_comments": b"P7 332\n#IMGINFO:",
    "builtin": b"P7 332\n#BUILTIN:xv\n#END_OF_COMMENTS\n1 1 255\n\x03",
    "bad_magic": b"P7 33\n#END_OF_COMMENTS\n1 1 255\n\x03",
    "long_comment": b"P7 332\n#" + b"c" * 254 + b"#END_OF_COMMENTS\n1 1 255\n\x03",
    "long_dimension_line": HEAD + b"2 1 255" + b" " * 248 + b"\xe0\n",
    "two_numbers": HEAD + b"2 1\n\x03\x03",
    "maxval_254": HEAD + b"1 1 254\n\x03",
    "negative_width": HEAD + b"-5 2 255\n\x01\x02",
    "huge_width": HEAD + b"357913942 1 255\n\x01",
    "nul_in_line": b"P7 332\n#c\x00#END_OF_COMMENTS\n#END_OF_COMMENTS\n1 1 255\n\x03",
}


def main(folder):
    os.makedirs(folder, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(folder, name + ".xv"), "wb") as seed:
            seed.write(data)


if __name__ == "__main__":
    main(sys.argv[1])
