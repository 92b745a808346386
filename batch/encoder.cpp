// A thumbnail's pixel bytes are indices into the fixed 3-3-2 colour table,
// so its PNG is an indexed one as it stands: the colours it uses, in byte
// order, as the palette, the bytes renumbered into it, at the least bit
// depth that holds them, every row unfiltered in a plain run, deflated at
// level 7. Black and white alone make a greyscale PNG of one bit; a small
// picture is a truecolour one where that is smaller than with its palette.
// --best
// tries palette orders, row filters and truecolour, the likeliest again
// at libdeflate's highest level, and keeps the smallest.
#include "encoder.h"

#include <stdlib.h>
#include <string.h>

#include <libdeflate.h>

#include "xv_thumbnail.h"

// libdeflate's level, by measurement: on real-like thumbnails level 7 gives
// no more bytes than 9 (0.06 % fewer) for 0.85 of the run's CPU; on
// random ones all levels from 6 give the same bytes (HACKING.md).
constexpr int deflate_level = 7;

void start_encoder(png_encoder* encoder) {
    *encoder = png_encoder{};
    encoder->compressor = libdeflate_alloc_compressor(deflate_level);
    if (encoder->compressor == nullptr)
        pm_error("out of memory");
    fill_rgb332_table();
}

void start_best_encoder(png_encoder* encoder) {
    encoder->best = true;
    encoder->best_compressor = libdeflate_alloc_compressor(12);
    if (encoder->best_compressor == nullptr)
        pm_error("out of memory");
}

namespace {

// Pictures of so many pixels or fewer are tried as truecolour too: there a
// palette can cost more than it saves.
constexpr size_t small_picture = 1024;

// The scanlines of the picture, each a filter byte and then the row,
// unfiltered: its pixels' entries of index packed depth bits each, or,
// without index, their red, green and blue bytes. Returns their length.
size_t pack_scanlines(pm_buffer* scanlines, const unsigned char* pixels, uint32_t width, uint32_t height,
                      const unsigned char* index, int depth) {
    unsigned per_byte = index != nullptr ? 8 / static_cast<unsigned>(depth) : 1;
    size_t row_bytes = index != nullptr ? width / per_byte + (width % per_byte != 0) : 3 * static_cast<size_t>(width);
    auto* scan = static_cast<unsigned char*>(pm_reserve(scanlines, height, row_bytes + 1));
    unsigned char* out = scan;
    // Every colour used, in byte order: each pixel's byte is its own index.
    bool identity = index != nullptr && depth == 8;
    for (int byte = 0; identity && byte < 256; ++byte)
        identity = index[byte] == byte;
    for (uint32_t y = 0; y < height; ++y) {
        const unsigned char* row = pixels + static_cast<size_t>(y) * width;
        *out++ = 0;
        if (index == nullptr) {
            for (uint32_t x = 0; x < width; ++x) {
                out[3 * x] = static_cast<unsigned char>(rgb332_table.red[row[x]]);
                out[3 * x + 1] = static_cast<unsigned char>(rgb332_table.green[row[x]]);
                out[3 * x + 2] = static_cast<unsigned char>(rgb332_table.blue[row[x]]);
            }
        } else if (identity) {
            memcpy(out, row, width);
        } else if (depth == 8) {
            for (uint32_t x = 0; x < width; ++x)
                out[x] = index[row[x]];
        } else {
            // A byte at a time, its pixels shifted in from the left: no
            // division for each pixel.
            unsigned char* byte = out;
            unsigned bits = 0, filled = 0;
            for (uint32_t x = 0; x < width; ++x) {
                bits = bits << depth | index[row[x]];
                filled += static_cast<unsigned>(depth);
                if (filled == 8) {
                    *byte++ = static_cast<unsigned char>(bits);
                    bits = filled = 0;
                }
            }
            if (filled > 0)
                *byte = static_cast<unsigned char>(bits << (8 - filled));
        }
        out += row_bytes;
    }
    return static_cast<size_t>(out - scan);
}

// The whole PNG of picture into png around the deflated scanlines; returns
// its size.
size_t deflate_png(libdeflate_compressor* compressor, pm_buffer* png, const png_picture* picture,
                   const unsigned char* scan, size_t scan_length) {
    size_t bound = libdeflate_zlib_compress_bound(compressor, scan_length);
    size_t offset = png_idat_offset(picture);
    if (bound > SIZE_MAX - offset - png_trailer_size)
        pm_error("image size too large");
    auto* bytes = static_cast<unsigned char*>(pm_reserve(png, offset + bound + png_trailer_size, 1));
    size_t idat_length = libdeflate_zlib_compress(compressor, scan, scan_length, bytes + offset, bound);
    // The few bytes of a tiny picture, which libdeflate stores as they are,
    // take fewer in fixed codes.
    if (scan_length <= png_fixed_most && idat_length > 0) {
        unsigned char fixed[png_fixed_bound(png_fixed_most)];
        size_t length = png_deflate_fixed(scan, scan_length, fixed);
        if (length < idat_length) {
            memcpy(bytes + offset, fixed, length);
            idat_length = length;
        }
    }
    // One IDAT chunk holds at most 2^31 - 1 bytes.
    if (idat_length == 0 || idat_length > 0x7FFFFFFF)
        pm_error("picture too large for one PNG chunk");
    return png_finish(bytes, picture, idat_length);
}

// The scanlines as last packed.
const unsigned char* scanlines(const png_encoder* encoder) {
    return static_cast<const unsigned char*>(encoder->scanlines.data);
}

// PNG's Paeth predictor.
unsigned char paeth(int left, int up, int corner) {
    int estimate = left + up - corner;
    int to_left = abs(estimate - left), to_up = abs(estimate - up), to_corner = abs(estimate - corner);
    return static_cast<unsigned char>(to_left <= to_up && to_left <= to_corner ? left : to_up <= to_corner ? up : corner);
}

// The row of row_bytes through PNG's filter (1 Sub, 2 Up, 3 Average, 4
// Paeth; 0 None) into out; above is the row before, or null; bpp is the
// bytes of a pixel, 1 where a pixel takes fewer.
void filter_line(unsigned char* out, const unsigned char* row, const unsigned char* above, size_t row_bytes, size_t bpp,
                 int filter) {
    for (size_t i = 0; i < row_bytes; ++i) {
        int left = i >= bpp ? row[i - bpp] : 0, up = above != nullptr ? above[i] : 0;
        int corner = i >= bpp && above != nullptr ? above[i - bpp] : 0;
        int predicted = filter == 1 ? left : filter == 2 ? up : filter == 3 ? (left + up) / 2 : filter == 4 ? paeth(left, up, corner) : 0;
        out[i] = static_cast<unsigned char>(row[i] - predicted);
    }
}

// The least sum of a row's bytes taken as signed: the usual guess at what
// deflates best.
unsigned long signed_sum(const unsigned char* bytes, size_t count) {
    unsigned long sum = 0;
    for (size_t i = 0; i < count; ++i)
        sum += static_cast<unsigned long>(abs(static_cast<signed char>(bytes[i])));
    return sum;
}

// The unfiltered scanlines scan (height rows of a filter byte and
// row_bytes) filtered into out: every row through filter, or, for filter
// 5, each through the one of filters 0 to last that leaves the least
// signed sum, as zlib's users choose.
void filter_scanlines(pm_buffer* out_buffer, pm_buffer* trial, const unsigned char* scan, uint32_t height,
                      size_t row_bytes, size_t bpp, int filter, int last = 4) {
    auto* out = static_cast<unsigned char*>(pm_reserve(out_buffer, height, row_bytes + 1));
    auto* tried = static_cast<unsigned char*>(pm_reserve(trial, 1, row_bytes));
    for (uint32_t y = 0; y < height; ++y) {
        const unsigned char* row = scan + static_cast<size_t>(y) * (row_bytes + 1) + 1;
        const unsigned char* above = y > 0 ? row - (row_bytes + 1) : nullptr;
        unsigned char* line = out + static_cast<size_t>(y) * (row_bytes + 1);
        int chosen = filter;
        if (filter == 5) {
            unsigned long least = 0;
            for (int f = 0; f <= last; ++f) {
                filter_line(tried, row, above, row_bytes, bpp, f);
                unsigned long sum = signed_sum(tried, row_bytes);
                if (f == 0 || sum < least) {
                    least = sum;
                    chosen = f;
                }
            }
        }
        line[0] = static_cast<unsigned char>(chosen);
        filter_line(line + 1, row, above, row_bytes, bpp, chosen);
    }
}

// The picture's colours (used) in four orders for the palette: by byte,
// the most used first, the darkest first, and each followed by the one
// most often beside it in a row, from the most used.
void palette_order(int order, const unsigned char* pixels, uint32_t width, size_t count, const bool used[256],
                   unsigned char bytes[256], int* colours) {
    unsigned long uses[256] = {};
    for (size_t i = 0; i < count; ++i)
        ++uses[pixels[i]];
    int n = 0;
    for (int byte = 0; byte < 256; ++byte)
        if (used[byte])
            bytes[n++] = static_cast<unsigned char>(byte);
    *colours = n;
    if (order == 3) {
        static unsigned long beside[256][256];
        memset(beside, 0, sizeof beside);
        for (size_t i = 1; i < count; ++i)
            if (i % width != 0 && pixels[i] != pixels[i - 1]) {
                ++beside[pixels[i]][pixels[i - 1]];
                ++beside[pixels[i - 1]][pixels[i]];
            }
        bool placed[256] = {};
        int current = bytes[0];
        for (int i = 0; i < n; ++i)
            if (uses[bytes[i]] > uses[current])
                current = bytes[i];
        for (int i = 0; i < n; ++i) {
            bytes[i] = static_cast<unsigned char>(current);
            placed[current] = true;
            int next = -1;
            for (int byte = 0; byte < 256; ++byte)
                if (used[byte] && !placed[byte] &&
                    (next < 0 || beside[current][byte] > beside[current][next] ||
                     (beside[current][byte] == beside[current][next] && uses[byte] > uses[next])))
                    next = byte;
            if (next < 0)
                break;
            current = next;
        }
        return;
    }
    auto key = [&](unsigned char byte) -> long {
        if (order == 1)
            return -static_cast<long>(uses[byte]);
        return static_cast<long>(299 * rgb332_table.red[byte] + 587 * rgb332_table.green[byte] + 114 * rgb332_table.blue[byte]);
    };
    // An insertion sort, stable, of at most 256.
    if (order != 0)
        for (int i = 1; i < n; ++i)
            for (int j = i; j > 0 && key(bytes[j]) < key(bytes[j - 1]); --j) {
                unsigned char swap = bytes[j];
                bytes[j] = bytes[j - 1];
                bytes[j - 1] = swap;
            }
}

// One way to write a picture that --best tries: its palette order (or
// truecolour), a byte a pixel or the least bits, and its row filter.
struct best_try {
    int order;  // 0 to 3, 4 for truecolour
    bool bytewise;
    int filter;
    size_t size;  // at the run's level
};

// The picture as a_try has it, its palette in the order of the bytes in
// order (colours of them), at the compressor's level, into png; its size.
size_t encode_try(png_encoder* encoder, const unsigned char* pixels, uint32_t width, uint32_t height,
                  const png_picture* made, const unsigned char* order, int colours, const best_try* a_try,
                  libdeflate_compressor* compressor, pm_buffer* png) {
    png_picture picture = *made;
    unsigned char index[256] = {}, palette[3 * 256];
    if (a_try->order == 4) {
        picture = {width, height, 2, 8, nullptr, 0, made->comment, made->record};
    } else if (picture.colour_type == 0) {
        index[0x00] = 0;
        index[0xFF] = 1;
    } else {
        for (int i = 0; i < colours; ++i) {
            index[order[i]] = static_cast<unsigned char>(i);
            palette[3 * i] = static_cast<unsigned char>(rgb332_table.red[order[i]]);
            palette[3 * i + 1] = static_cast<unsigned char>(rgb332_table.green[order[i]]);
            palette[3 * i + 2] = static_cast<unsigned char>(rgb332_table.blue[order[i]]);
        }
        picture.palette = palette;
        picture.colours = colours;
        if (a_try->bytewise)
            picture.bit_depth = 8;
    }
    size_t length = pack_scanlines(&encoder->scanlines, pixels, width, height, a_try->order == 4 ? nullptr : index,
                                   picture.bit_depth);
    size_t row_bytes = length / height - 1;
    filter_scanlines(&encoder->filtered, &encoder->trial, scanlines(encoder), height, row_bytes, a_try->order == 4 ? 3 : 1,
                     a_try->filter);
    return deflate_png(compressor, png, &picture, static_cast<const unsigned char*>(encoder->filtered.data), length);
}

// For --best: the smallest of the PNGs of every palette order, a byte a
// pixel and the least bits, and truecolour, each with every filter. All
// are tried at the run's level, and the best_again smallest again at
// libdeflate's highest, whose order mostly follows; the one already made
// (size bytes in encoder->png) is kept where none is smaller. On 1,000
// real-like thumbnails 4 gave 1.0004 of the bytes of all 54 at the
// highest level, in an eighth of the time (HACKING.md).
constexpr int best_again = 4;
size_t encode_best(png_encoder* encoder, const unsigned char* pixels, uint32_t width, uint32_t height,
                   const png_picture* made, const bool used[256], size_t size) {
    best_try tries[4 * 2 * 6 + 6];
    int count = 0;
    int orders = made->colour_type == 0 ? 1 : 4;
    unsigned char order_bytes[4][256];
    int colours = 0;
    for (int order = 0; order < orders && made->colour_type == 3; ++order)
        palette_order(order, pixels, width, static_cast<size_t>(width) * height, used, order_bytes[order], &colours);
    for (int order = 0; order <= 4; ++order) {
        if (order >= orders && order < 4)
            continue;
        for (int bytewise = 0; bytewise <= (order < 4 && made->colour_type == 3 && made->bit_depth < 8); ++bytewise)
            for (int filter = 0; filter <= 5; ++filter) {
                best_try* a_try = &tries[count++];
                *a_try = {order, bytewise == 1, filter, 0};
                a_try->size = encode_try(encoder, pixels, width, height, made, order_bytes[order % 4], colours, a_try,
                                         encoder->compressor, &encoder->alternative);
            }
    }
    // The smallest few first: an insertion sort of at most 54.
    for (int i = 1; i < count; ++i)
        for (int j = i; j > 0 && tries[j].size < tries[j - 1].size; --j) {
            best_try swap = tries[j];
            tries[j] = tries[j - 1];
            tries[j - 1] = swap;
        }
    for (int i = 0; i < count && i < best_again; ++i) {
        size_t other = encode_try(encoder, pixels, width, height, made, order_bytes[tries[i].order % 4], colours, &tries[i],
                                  encoder->best_compressor, &encoder->alternative);
        if (other < size) {
            memcpy(encoder->png.data, encoder->alternative.data, other);
            size = other;
        }
    }
    return size;
}

}  // namespace

size_t encode_png(png_encoder* encoder, const unsigned char* pixels, uint32_t width, uint32_t height,
                  const char* comment, const png_record* record) {
    size_t count = static_cast<size_t>(width) * height;
    bool used[256] = {};
    // A stretch at a time, until every colour is found: a dithered photograph
    // may use all 256, and then the rest need not be looked at.
    constexpr size_t stretch = 1024;
    for (size_t from = 0; from < count; from += stretch) {
        size_t to = count - from < stretch ? count : from + stretch;
        for (size_t i = from; i < to; ++i)
            used[pixels[i]] = true;
        int found = 0;
        for (bool colour : used)
            found += colour;
        if (found == 256)
            break;
    }
    unsigned char index[256] = {};
    unsigned char palette[3 * 256];
    int colours = 0;
    for (int byte = 0; byte < 256; ++byte) {
        if (!used[byte])
            continue;
        index[byte] = static_cast<unsigned char>(colours);
        palette[3 * colours] = static_cast<unsigned char>(rgb332_table.red[byte]);
        palette[3 * colours + 1] = static_cast<unsigned char>(rgb332_table.green[byte]);
        palette[3 * colours + 2] = static_cast<unsigned char>(rgb332_table.blue[byte]);
        ++colours;
    }
    // Black and white alone (the only greys of 3-3-2) are a greyscale
    // picture of one bit, with no palette; any other is indexed, at the
    // least depth that holds its colours.
    png_picture picture = {width, height, 3, colours <= 2 ? 1 : colours <= 4 ? 2 : colours <= 16 ? 4 : 8, palette,
                           colours, comment, record};
    int others = colours - used[0x00] - used[0xFF];
    if (others == 0) {
        picture.colour_type = 0;
        picture.bit_depth = 1;
        index[0x00] = 0;
        index[0xFF] = 1;
    }
    size_t length = pack_scanlines(&encoder->scanlines, pixels, width, height, index, picture.bit_depth);
    size_t size = deflate_png(encoder->compressor, &encoder->png, &picture, scanlines(encoder), length);
    // Truecolour as it is, and each row through whichever of None, Sub and
    // Up leaves the least signed sum.
    if (picture.colour_type == 3 && count <= small_picture) {
        png_picture truecolour = {width, height, 2, 8, nullptr, 0, comment, record};
        size_t rgb_length = pack_scanlines(&encoder->scanlines, pixels, width, height, nullptr, 8);
        filter_scanlines(&encoder->filtered, &encoder->trial, scanlines(encoder), height, 3 * static_cast<size_t>(width), 3, 5, 2);
        const unsigned char* tries[] = {scanlines(encoder), static_cast<const unsigned char*>(encoder->filtered.data)};
        for (const unsigned char* scan : tries) {
            size_t other = deflate_png(encoder->compressor, &encoder->alternative, &truecolour, scan, rgb_length);
            if (other < size) {
                memcpy(encoder->png.data, encoder->alternative.data, other);
                size = other;
            }
        }
    }
    if (encoder->best)
        size = encode_best(encoder, pixels, width, height, &picture, used, size);
    return size;
}

