// The encoder: a thumbnail's pixels (bytes of the 3-3-2 colour table) to
// the bytes of a PNG, in memory; no file is read or written here.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "png.h"
#include "tarvex.h"

struct libdeflate_compressor;

// What the encoder keeps from one picture to the next: its compressors
// and storage that grows to the largest picture.
struct png_encoder {
    libdeflate_compressor* compressor;
    libdeflate_compressor* best_compressor;  // at the highest level, for best
    bool best;                 // the smallest PNG of many tried, for more time
    pm_buffer scanlines;
    pm_buffer png;             // the PNG made
    pm_buffer alternative;     // a small picture's PNG in truecolour, or another tried for best
    pm_buffer filtered;        // scanlines through a row filter
    pm_buffer trial;           // one row through each filter in turn
};

// Made once by the parent, with the colour table, and copied by each
// worker it forks.
void start_encoder(png_encoder* encoder);
// The encoder for --best: the compressor at libdeflate's highest level too.
void start_best_encoder(png_encoder* encoder);
// The picture of width x height pixels as a PNG in encoder->png (indexed,
// or for black and white greyscale, or for a small picture truecolour
// where that is smaller), with comment (printable ASCII, or null) as its
// text and record as its record chunk; returns its size.
size_t encode_png(png_encoder* encoder, const unsigned char* pixels, uint32_t width, uint32_t height, const char* comment,
                  const png_record* record);
