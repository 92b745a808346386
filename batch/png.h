// The PNG container of a picture, assembled in memory around a zlib
// stream that the caller compresses in place.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct png_picture {
    uint32_t width;
    uint32_t height;
    int colour_type;                 // 3 indexed, 2 truecolour, 0 greyscale
    int bit_depth;                   // 1, 2, 4 or 8; 8 for truecolour
    const unsigned char* palette;    // indexed: colours x red, green, blue
    int colours;                     // indexed: 1 to 256
    const char* comment;             // printable ASCII for a tEXt chunk, or null
};

// Where the IDAT chunk's data starts in the PNG of picture: the zlib
// stream is compressed straight to there.
size_t png_idat_offset(const png_picture* picture);
// The zlib stream of count bytes (at most png_fixed_most) as one block in
// deflate's fixed Huffman codes, the longest earlier match taken at each
// byte, into out (room for png_fixed_bound(count)); returns its length.
// For the few bytes of a tiny picture, which libdeflate stores as they are.
constexpr size_t png_fixed_most = 256;
constexpr size_t png_fixed_bound(size_t count) {
    return 2 + (3 + 9 * count + 7 + 7) / 8 + 4;
}
size_t png_deflate_fixed(const unsigned char* bytes, size_t count, unsigned char* out);
// Bytes that png_finish writes after the zlib stream.
constexpr size_t png_trailer_size = 4 + 12;
// Writes the signature, IHDR, PLTE, tEXt, the IDAT chunk's frame and IEND around
// the zlib stream of idat_length bytes at png_idat_offset; returns the
// size of the whole file.
size_t png_finish(unsigned char* png, const png_picture* picture, size_t idat_length);
