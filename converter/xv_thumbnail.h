// The XV thumbnail picture ("P7 332") as brevlin reads it.
#pragma once

#include <cstdint>
#include <cstdio>

// The dimension line exactly as scanned: no check but maxval == 255.
struct thumbnail_header {
    std::int32_t width;
    std::int32_t height;
    std::int32_t maxval;
};

// Samples 0..255 for each pixel byte, indexed by the byte.
struct rgb332_levels {
    std::uint32_t red[256];
    std::uint32_t green[256];
    std::uint32_t blue[256];
};

// Filled once by fill_rgb332_table, read only afterwards.
extern rgb332_levels rgb332_table;

void fill_rgb332_table();

// Reads one header line (at most 255 bytes, newline kept) into line, or
// reports "read error" or "unexpected EOF".
void read_header_line(std::FILE* in, char line[256]);

// Reads and checks the whole header; returns only an accepted one, with
// the stream at the first pixel byte.
thumbnail_header read_thumbnail_header(std::FILE* in);
