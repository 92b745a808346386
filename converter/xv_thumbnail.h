// The XV thumbnail picture ("P7 332") as brevlin reads it.
#pragma once

#include <stdint.h>
#include <stdio.h>

// The dimension line exactly as scanned: no check but maxval == 255.
struct thumbnail_header {
    int32_t width;
    int32_t height;
    int32_t maxval;
};

// Samples 0..255 for each pixel byte, indexed by the byte.
struct rgb332_levels {
    uint32_t red[256];
    uint32_t green[256];
    uint32_t blue[256];
};

// Filled once by fill_rgb332_table, read only afterwards.
extern rgb332_levels rgb332_table;

void fill_rgb332_table();

// Reads one header line (at most 255 bytes, newline kept) into line, or
// reports "read error" or "unexpected EOF".
void read_header_line(FILE* in, char line[256]);

// Reads and checks the whole header; returns only an accepted one, with
// the stream at the first pixel byte. Where imginfo is given (256 bytes),
// it receives the text of the first "#IMGINFO:" comment line, as XV wrote
// it (the original's size, form and bytes), without its line end (LF or
// CR LF); "" where there is none. Where builtin is given, one of XV's
// built-in icons, which holds no picture, sets it and returns at once
// instead of being reported.
thumbnail_header read_thumbnail_header(FILE* in, char* imginfo = nullptr, bool* builtin = nullptr);
