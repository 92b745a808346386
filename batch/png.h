// The PNG container of an indexed picture, assembled in memory around a
// zlib stream that the caller compresses in place.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct png_picture {
    uint32_t width;
    uint32_t height;
    int bit_depth;                   // 1, 2, 4 or 8
    const unsigned char* palette;    // colours x red, green, blue
    int colours;                     // 1 to 256
    const char* comment;             // printable ASCII for a tEXt chunk, or null
};

// Where the IDAT chunk's data starts in the PNG of picture: the zlib
// stream is compressed straight to there.
size_t png_idat_offset(const png_picture* picture);
// Bytes that png_finish writes after the zlib stream.
constexpr size_t png_trailer_size = 4 + 12;
// Writes the signature, IHDR, PLTE, tEXt, the IDAT chunk's frame and IEND around
// the zlib stream of idat_length bytes at png_idat_offset; returns the
// size of the whole file.
size_t png_finish(unsigned char* png, const png_picture* picture, size_t idat_length);
