/* A PNG file, as written here:
 *
 *   89 50 4E 47 0D 0A 1A 0A       signature
 *   IHDR  width height depth 3 0 0 0   colour type 3: indexed, no interlace
 *   PLTE  colours x (r g b)
 *   tEXt  "Comment", a zero byte, then the thumbnail's IMGINFO text (Latin-1:
 *         here ASCII, every other byte escaped), where there is one
 *   IDAT  one zlib stream of every scanline: a filter byte (0, none), then
 *         the row's indices packed depth bits each, leftmost in the high bits
 *   IEND
 *
 * Every chunk is a 32-bit big-endian length, a 4-byte type, the data and a
 * CRC-32 of the type and the data.
 */
#include "png.h"

#include <string.h>

#include <libdeflate.h>

namespace {

const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

void put32(unsigned char* p, uint32_t value) {
    p[0] = static_cast<unsigned char>(value >> 24);
    p[1] = static_cast<unsigned char>(value >> 16);
    p[2] = static_cast<unsigned char>(value >> 8);
    p[3] = static_cast<unsigned char>(value);
}

// The frame of a chunk whose data already stands at p + 8; returns the
// end of the chunk.
unsigned char* frame_chunk(unsigned char* p, const char type[4], size_t length) {
    put32(p, static_cast<uint32_t>(length));
    memcpy(p + 4, type, 4);
    put32(p + 8 + length, libdeflate_crc32(0, p + 4, 4 + length));
    return p + 12 + length;
}

}  // namespace

constexpr char comment_keyword[] = "Comment";  // with its zero byte

size_t png_idat_offset(const png_picture* picture) {
    size_t text = picture->comment != nullptr ? 12 + sizeof comment_keyword + strlen(picture->comment) : 0;
    return sizeof signature + (12 + 13) + (12 + 3 * static_cast<size_t>(picture->colours)) + text + 8;
}

size_t png_finish(unsigned char* png, const png_picture* picture, size_t idat_length) {
    unsigned char* p = png;
    memcpy(p, signature, sizeof signature);
    p += sizeof signature;

    unsigned char* ihdr = p + 8;
    put32(ihdr, picture->width);
    put32(ihdr + 4, picture->height);
    ihdr[8] = static_cast<unsigned char>(picture->bit_depth);
    ihdr[9] = 3;
    ihdr[10] = ihdr[11] = ihdr[12] = 0;
    p = frame_chunk(p, "IHDR", 13);

    size_t palette_length = 3 * static_cast<size_t>(picture->colours);
    memcpy(p + 8, picture->palette, palette_length);
    p = frame_chunk(p, "PLTE", palette_length);

    if (picture->comment != nullptr) {
        size_t text_length = strlen(picture->comment);
        memcpy(p + 8, comment_keyword, sizeof comment_keyword);
        memcpy(p + 8 + sizeof comment_keyword, picture->comment, text_length);
        p = frame_chunk(p, "tEXt", sizeof comment_keyword + text_length);
    }

    p = frame_chunk(p, "IDAT", idat_length);
    return static_cast<size_t>(frame_chunk(p, "IEND", 0) - png);
}
