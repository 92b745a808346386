// The PNG container of a picture, assembled in memory around a zlib
// stream that the caller compresses in place.
#pragma once

#include <stddef.h>
#include <stdint.h>

// What a PNG was made from, in a private chunk of its own: the
// thumbnail's size, modification time, CRC-32 and name, and what else
// changes the PNG (the encoder's version, the options), so that a later
// run can tell whether it is up to date, and which thumbnail it is of
// under whatever name it is kept.
struct png_record {
    uint8_t encoder;   // png_encoder_version when made
    uint8_t options;   // png_option_strip, png_option_best
    uint64_t size;
    int64_t seconds;   // the modification time
    uint32_t nanoseconds;
    uint32_t crc;      // of the thumbnail's bytes
    uint32_t name_crc; // of the thumbnail's name (png_name_crc)
    bool named;        // false in the record of a build of version 1, which held no name
};
// Raised when what a PNG means changes: its pixels, the chunks it holds,
// or what its record says. Not for other bytes of the same meaning (a
// deflate level, a filter chosen), which leave older PNGs up to date.
constexpr uint8_t png_encoder_version = 2;
constexpr uint8_t png_option_strip = 1;
constexpr uint8_t png_option_best = 2;
// The record chunk's data, and a version 1 record's, without the name.
constexpr uint32_t png_record_length = 32, png_unnamed_record_length = 28;
// The bytes from the signature to the end of the record chunk, which
// follows IHDR: what png_read_record reads.
constexpr size_t png_record_chunk = 12 + png_record_length;
constexpr size_t png_head_size = 8 + 12 + 13 + png_record_chunk;
// The last bytes of a whole PNG: the IEND chunk.
extern const unsigned char png_iend[12];
// The record of the PNG whose first png_head_size bytes are head; false
// where they are not a signature, an IHDR and a whole record chunk.
bool png_read_record(const unsigned char* head, png_record* record);
// The CRC-32 of the thumbnail name's length bytes, as a record holds it.
uint32_t png_name_crc(const char* name, size_t length);

struct png_picture {
    uint32_t width;
    uint32_t height;
    int colour_type;                 // 3 indexed, 2 truecolour, 0 greyscale
    int bit_depth;                   // 1, 2, 4 or 8; 8 for truecolour
    const unsigned char* palette;    // indexed: colours x red, green, blue
    int colours;                     // indexed: 1 to 256
    const char* comment;             // printable ASCII for a tEXt chunk, or null
    const png_record* record;        // for the record chunk, or null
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
