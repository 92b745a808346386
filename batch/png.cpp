/* A PNG file, as written here:
 *
 *   89 50 4E 47 0D 0A 1A 0A       signature
 *   IHDR  width height depth type 0 0 0   colour type 3 indexed, 2 truecolour
 *                                       or 0 greyscale; no interlace
 *   xvSr  what it was made from, 32 bytes: the encoder's version, the
 *         options (1: --strip, 2: --best), 2 zero bytes, the thumbnail's
 *         size (64 bits), modification time (64-bit seconds, 32-bit
 *         nanoseconds), CRC-32 and the CRC-32 of its name (a version 1
 *         record ends before the name, at 28 bytes); a private chunk (lower
 *         case second letter) that editors may copy (lower case last
 *         letter), all numbers big-endian
 *   PLTE  colours x (r g b), for an indexed picture
 *   tEXt  "Comment", a zero byte, then the thumbnail's IMGINFO text (Latin-1:
 *         here ASCII, every other byte escaped), where there is one
 *   IDAT  one zlib stream of every scanline: a filter byte (0, none, in
 *         a plain run; --best may choose any of 0 to 4 for each row), then
 *         the row's indices (or grey levels) packed depth bits each,
 *         leftmost in the high bits, or its red, green, blue bytes, through
 *         that filter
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

// Bits into a byte stream, the first in the lowest bit, as deflate packs them.
struct bit_writer {
    unsigned char* out;
    unsigned bits;
    int count;
};

void put_bits(bit_writer* w, unsigned value, int count) {
    for (int i = 0; i < count; ++i) {
        w->bits |= ((value >> i) & 1u) << w->count;
        if (++w->count == 8) {
            *w->out++ = static_cast<unsigned char>(w->bits);
            w->bits = 0;
            w->count = 0;
        }
    }
}

// A Huffman code goes out from its highest bit.
void put_code(bit_writer* w, unsigned code, int length) {
    for (int i = length - 1; i >= 0; --i)
        put_bits(w, (code >> i) & 1u, 1);
}

constexpr char comment_keyword[] = "Comment";  // with its zero byte

// Deflate's lengths 3 to 258 (symbols 257 to 285) and distances 1 to 32768
// (codes 0 to 29): the first of each symbol's range, and its extra bits.
constexpr unsigned length_base[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                      31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr int length_extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr unsigned distance_base[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                                        193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr int distance_extra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// A symbol of the fixed literal/length code: 0 to 143 in 8 bits from 0x30,
// 144 to 255 in 9 from 0x190, 256 to 279 in 7 from 0, 280 to 287 in 8 from
// 0xC0.
void put_symbol(bit_writer* w, unsigned symbol) {
    if (symbol < 144)
        put_code(w, 0x30u + symbol, 8);
    else if (symbol < 256)
        put_code(w, 0x190u + (symbol - 144), 9);
    else if (symbol < 280)
        put_code(w, symbol - 256, 7);
    else
        put_code(w, 0xC0u + (symbol - 280), 8);
}

void put_match(bit_writer* w, unsigned length, unsigned distance) {
    int l = 28;
    while (length_base[l] > length)
        --l;
    put_symbol(w, 257u + static_cast<unsigned>(l));
    put_bits(w, length - length_base[l], length_extra[l]);
    int d = 29;
    while (distance_base[d] > distance)
        --d;
    put_code(w, static_cast<unsigned>(d), 5);
    put_bits(w, distance - distance_base[d], distance_extra[d]);
}

}  // namespace

size_t png_deflate_fixed(const unsigned char* bytes, size_t count, unsigned char* out) {
    unsigned char* start = out;
    *out++ = 0x78;  // deflate, a 32 KiB window
    *out++ = 0x01;  // the check bits: (0x78 << 8 | 0x01) % 31 == 0
    bit_writer w = {out, 0, 0};
    put_bits(&w, 1, 1);  // the last block
    put_bits(&w, 1, 2);  // of fixed Huffman codes
    for (size_t i = 0; i < count;) {
        size_t best = 0, from = 0;
        for (size_t j = 0; j < i; ++j) {
            size_t length = 0;
            while (i + length < count && length < 258 && bytes[j + length] == bytes[i + length])
                ++length;
            if (length > best) {
                best = length;
                from = j;
            }
        }
        if (best >= 3) {
            put_match(&w, static_cast<unsigned>(best), static_cast<unsigned>(i - from));
            i += best;
        } else {
            put_symbol(&w, bytes[i++]);
        }
    }
    put_symbol(&w, 256);  // the end of the block
    if (w.count > 0)
        *w.out++ = static_cast<unsigned char>(w.bits);
    put32(w.out, libdeflate_adler32(1, bytes, count));
    return static_cast<size_t>(w.out + 4 - start);
}

const unsigned char png_iend[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};

namespace {

void put64(unsigned char* p, uint64_t value) {
    put32(p, static_cast<uint32_t>(value >> 32));
    put32(p + 4, static_cast<uint32_t>(value));
}

uint32_t get32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

uint64_t get64(const unsigned char* p) {
    return static_cast<uint64_t>(get32(p)) << 32 | get32(p + 4);
}

// Whether the chunk at p is of type and length, its CRC right.
bool whole_chunk(const unsigned char* p, const char type[4], uint32_t length) {
    return get32(p) == length && memcmp(p + 4, type, 4) == 0 &&
           get32(p + 8 + length) == libdeflate_crc32(0, p + 4, 4 + length);
}

}  // namespace

bool png_read_record(const unsigned char* head, png_record* record) {
    const unsigned char* chunk = head + sizeof signature + 12 + 13;
    if (memcmp(head, signature, sizeof signature) != 0 || !whole_chunk(head + sizeof signature, "IHDR", 13))
        return false;
    record->named = whole_chunk(chunk, "xvSr", png_record_length);
    if (!record->named && !whole_chunk(chunk, "xvSr", png_unnamed_record_length))
        return false;
    const unsigned char* data = chunk + 8;
    record->encoder = data[0];
    record->options = data[1];
    record->size = get64(data + 4);
    record->seconds = static_cast<int64_t>(get64(data + 12));
    record->nanoseconds = get32(data + 20);
    record->crc = get32(data + 24);
    record->name_crc = record->named ? get32(data + 28) : 0;
    return true;
}

uint32_t png_name_crc(const char* name, size_t length) {
    return libdeflate_crc32(0, name, length);
}

size_t png_idat_offset(const png_picture* picture) {
    size_t text = picture->comment != nullptr ? 12 + sizeof comment_keyword + strlen(picture->comment) : 0;
    size_t palette = picture->colour_type == 3 ? 12 + 3 * static_cast<size_t>(picture->colours) : 0;
    size_t record = picture->record != nullptr ? png_record_chunk : 0;
    return sizeof signature + (12 + 13) + record + palette + text + 8;
}

size_t png_finish(unsigned char* png, const png_picture* picture, size_t idat_length) {
    unsigned char* p = png;
    memcpy(p, signature, sizeof signature);
    p += sizeof signature;

    unsigned char* ihdr = p + 8;
    put32(ihdr, picture->width);
    put32(ihdr + 4, picture->height);
    ihdr[8] = static_cast<unsigned char>(picture->bit_depth);
    ihdr[9] = static_cast<unsigned char>(picture->colour_type);
    ihdr[10] = ihdr[11] = ihdr[12] = 0;
    p = frame_chunk(p, "IHDR", 13);

    if (picture->record != nullptr) {
        const png_record* record = picture->record;
        unsigned char* data = p + 8;
        memset(data, 0, png_record_length);
        data[0] = record->encoder;
        data[1] = record->options;
        put64(data + 4, record->size);
        put64(data + 12, static_cast<uint64_t>(record->seconds));
        put32(data + 20, record->nanoseconds);
        put32(data + 24, record->crc);
        put32(data + 28, record->name_crc);
        p = frame_chunk(p, "xvSr", png_record_length);
    }

    if (picture->colour_type == 3) {
        size_t palette_length = 3 * static_cast<size_t>(picture->colours);
        memcpy(p + 8, picture->palette, palette_length);
        p = frame_chunk(p, "PLTE", palette_length);
    }

    if (picture->comment != nullptr) {
        size_t text_length = strlen(picture->comment);
        memcpy(p + 8, comment_keyword, sizeof comment_keyword);
        memcpy(p + 8 + sizeof comment_keyword, picture->comment, text_length);
        p = frame_chunk(p, "tEXt", sizeof comment_keyword + text_length);
    }

    p = frame_chunk(p, "IDAT", idat_length);
    return static_cast<size_t>(frame_chunk(p, "IEND", 0) - png);
}
