// A thumbnail's pixel bytes are indices into the fixed 3-3-2 colour table,
// so its PNG is an indexed one as it stands: the colours it uses, in byte
// order, as the palette, the bytes renumbered into it, at the least bit
// depth that holds them, every row unfiltered in a plain run, deflated at
// level 7. Black and white alone make a greyscale PNG of one bit; a small
// picture is a truecolour one where that is smaller than with its palette.
// --best
// tries palette orders, row filters and truecolour, the likeliest again
// at libdeflate's highest level, and keeps the smallest.
#include "convert.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libdeflate.h>

#include "png.h"
#include "record.h"
#include "xv_thumbnail.h"

// libdeflate's level, by measurement: on real-like thumbnails level 7 gives
// no more bytes than 9 (0.06 % fewer) for 0.85 of the run's CPU; on
// random ones all levels from 6 give the same bytes (HACKING.md).
constexpr int deflate_level = 7;

void start_worker_state(worker_state* state, int source_root, const char* source_shown, int output_root,
                        const char* output_shown) {
    *state = worker_state{};
    state->source_root = source_root;
    state->output_root = output_root;
    state->source_shown = source_shown;
    state->output_shown = output_shown;
    state->source_dir = -1;
    state->output_dir = -1;
    state->max_pixels = default_max_pixels;
    state->compressor = libdeflate_alloc_compressor(deflate_level);
    if (state->compressor == nullptr)
        pm_error("out of memory");
    fill_rgb332_table();
}

void start_best(worker_state* state) {
    state->best = true;
    state->best_compressor = libdeflate_alloc_compressor(12);
    if (state->best_compressor == nullptr)
        pm_error("out of memory");
}

namespace {

void enter_dir(worker_state* state, const char* dir) {
    if (state->source_dir >= 0 && strcmp(state->dir, dir) == 0)
        return;
    if (state->source_dir >= 0)
        close(state->source_dir);
    if (state->output_dir >= 0)
        close(state->output_dir);
    state->output_dir = -1;
    state->source_dir = -1;
    const char* shown = shown_name(&state->shown, state->source_shown, dir, "");
    state->source_dir = pm_openpathat(state->source_root, dir, shown, false);
    strcpy(state->dir, dir);
}

// A refusal (EACCES, EPERM) to make the PNG directly in OUTPUT_DIR (failed
// null) or its folder (failed is the folder's failure) is OUTPUT_DIR's own
// where output_refusal says so.
bool output_refuses(const worker_state* state, const char* failed, int error) {
    return (error == EACCES || error == EPERM) && (failed == nullptr || strcmp(failed, "cannot make") == 0) &&
           output_refusal(state, failed != nullptr) != 0;
}

// Made as needed, when the first PNG goes there; -1 where it cannot be.
int output_dir(worker_state* state, const char** failed) {
    if (state->output_dir < 0)
        state->output_dir = open_output_of(state->output_root, state->dir, true, failed);
    return state->output_dir;
}

}  // namespace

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
const unsigned char* scanlines(const worker_state* state) {
    return static_cast<const unsigned char*>(state->scanlines.data);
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
size_t encode_try(worker_state* state, const unsigned char* pixels, uint32_t width, uint32_t height,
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
    size_t length = pack_scanlines(&state->scanlines, pixels, width, height, a_try->order == 4 ? nullptr : index,
                                   picture.bit_depth);
    size_t row_bytes = length / height - 1;
    filter_scanlines(&state->filtered, &state->trial, scanlines(state), height, row_bytes, a_try->order == 4 ? 3 : 1,
                     a_try->filter);
    return deflate_png(compressor, png, &picture, static_cast<const unsigned char*>(state->filtered.data), length);
}

// For --best: the smallest of the PNGs of every palette order, a byte a
// pixel and the least bits, and truecolour, each with every filter. All
// are tried at the run's level, and the best_again smallest again at
// libdeflate's highest, whose order mostly follows; the one already made
// (size bytes in state->png) is kept where none is smaller. On 1,000
// real-like thumbnails 4 gave 1.0004 of the bytes of all 54 at the
// highest level, in an eighth of the time (HACKING.md).
constexpr int best_again = 4;
size_t encode_best(worker_state* state, const unsigned char* pixels, uint32_t width, uint32_t height,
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
                a_try->size = encode_try(state, pixels, width, height, made, order_bytes[order % 4], colours, a_try,
                                         state->compressor, &state->alternative);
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
        size_t other = encode_try(state, pixels, width, height, made, order_bytes[tries[i].order % 4], colours, &tries[i],
                                  state->best_compressor, &state->alternative);
        if (other < size) {
            memcpy(state->png.data, state->alternative.data, other);
            size = other;
        }
    }
    return size;
}

}  // namespace

size_t encode_png(worker_state* state, const unsigned char* pixels, uint32_t width, uint32_t height) {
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
    // The IMGINFO line, all that may be left of the original, kept as XV
    // wrote it, bytes beyond ASCII escaped, unless stripped.
    const char* comment = nullptr;
    if (!state->strip && state->imginfo[0] != '\0')
        comment = pm_escaped(&state->comment, state->imginfo, true);

    // Black and white alone (the only greys of 3-3-2) are a greyscale
    // picture of one bit, with no palette; any other is indexed, at the
    // least depth that holds its colours.
    png_record record = {png_encoder_version, recorded_options(state), state->size, state->modified.tv_sec,
                         static_cast<uint32_t>(state->modified.tv_nsec), state->crc,
                         state->name_crc, true};
    png_picture picture = {width, height, 3, colours <= 2 ? 1 : colours <= 4 ? 2 : colours <= 16 ? 4 : 8, palette,
                           colours, comment, &record};
    int others = colours - used[0x00] - used[0xFF];
    if (others == 0) {
        picture.colour_type = 0;
        picture.bit_depth = 1;
        index[0x00] = 0;
        index[0xFF] = 1;
    }
    size_t length = pack_scanlines(&state->scanlines, pixels, width, height, index, picture.bit_depth);
    size_t size = deflate_png(state->compressor, &state->png, &picture, scanlines(state), length);
    // Truecolour as it is, and each row through whichever of None, Sub and
    // Up leaves the least signed sum.
    if (picture.colour_type == 3 && count <= small_picture) {
        png_picture truecolour = {width, height, 2, 8, nullptr, 0, comment, &record};
        size_t rgb_length = pack_scanlines(&state->scanlines, pixels, width, height, nullptr, 8);
        filter_scanlines(&state->filtered, &state->trial, scanlines(state), height, 3 * static_cast<size_t>(width), 3, 5, 2);
        const unsigned char* tries[] = {scanlines(state), static_cast<const unsigned char*>(state->filtered.data)};
        for (const unsigned char* scan : tries) {
            size_t other = deflate_png(state->compressor, &state->alternative, &truecolour, scan, rgb_length);
            if (other < size) {
                memcpy(state->png.data, state->alternative.data, other);
                size = other;
            }
        }
    }
    if (state->best)
        size = encode_best(state, pixels, width, height, &picture, used, size);
    return size;
}

namespace {

// A thumbnail of no more bytes than the largest picture allowed and this
// much header is read whole, in one read, and parsed from memory; a larger
// one as a stream.
constexpr size_t header_allowance = size_t{64} << 10;

// The first count bytes of the file fd into bytes: how many there were,
// or -1 with errno set.
long read_whole(int fd, unsigned char* bytes, size_t count) {
    size_t got = 0;
    while (got < count) {
        ssize_t part = pread(fd, bytes + got, count - got, static_cast<off_t>(got));
        if (part < 0 && errno == EINTR)
            continue;
        if (part < 0)
            return -1;
        if (part == 0)
            break;
        got += static_cast<size_t>(part);
    }
    return static_cast<long>(got);
}

}  // namespace

int read_thumbnail(worker_state* state, const batch_task* task, uint32_t* width_out, uint32_t* height_out) {
    enter_dir(state, task->dir);
    const char* shown = shown_name(&state->shown, state->source_shown, task->dir, task->name);
    struct stat status;
    int in = pm_openfileat(state->source_dir, task->name, shown, &status);
    if (in < 0)
        return -1;
    if (!png_name_of(task->name, state->png_name))
        pm_error("its PNG name would be longer than 255 bytes");
    state->name_crc = png_name_crc(task->name, strlen(task->name));
    state->modified = status.st_mtim;
    state->facts.inode = static_cast<uint64_t>(status.st_ino);
    state->facts.device = static_cast<uint64_t>(status.st_dev);
    state->facts.modified = status.st_mtim;
    state->facts.changed = status.st_ctim;
    state->size = static_cast<uint64_t>(status.st_size);
    FILE* header_from = nullptr;
    unsigned char* whole = nullptr;
    if (state->size <= state->max_pixels + header_allowance) {
        whole = static_cast<unsigned char*>(pm_reserve(&state->file, state->size + 1, 1));
        long got = read_whole(in, whole, state->size);
        if (got < 0)
            pm_perror("read error");
        if (got == 0)
            pm_error("unexpected EOF");
        state->size = static_cast<uint64_t>(got);  // the bytes as read, should the file have shrunk
        state->crc = libdeflate_crc32(0, whole, state->size);
        header_from = fmemopen(whole, state->size, "rb");
    } else {
        // A larger one is read as a stream, through a descriptor of its own.
        int own = fcntl(in, F_DUPFD_CLOEXEC, 0);
        header_from = own >= 0 ? fdopen(own, "rb") : nullptr;
        if (header_from == nullptr && own >= 0)
            close(own);
    }
    if (header_from == nullptr)
        pm_perror("read error");

    bool builtin = false;
    thumbnail_header header = read_thumbnail_header(header_from, state->imginfo, &builtin);
    off_t at = ftello(header_from);
    if (whole != nullptr || builtin) {
        fclose(header_from);
        header_from = nullptr;
    }
    // XV draws a stock icon for it: there is nothing to keep, and no fault.
    if (builtin) {
        pm_message(shown, "a built-in icon: no picture", 0);
        pm_closefile(in);
        return -1;
    }
    if (header.height < 0)
        pm_error("negative image height");
    if (header.width < 0)
        pm_error("negative image width");
    if (header.width == 0 || header.height == 0)
        pm_error("a picture of no pixels cannot be a PNG");
    auto width = static_cast<uint32_t>(header.width), height = static_cast<uint32_t>(header.height);
    if (height > SIZE_MAX / width)
        pm_error("image size too large");
    size_t count = static_cast<size_t>(width) * height;
    // XV's thumbnails are at most 80 x 60; a header may promise any size,
    // and the picture is held whole.
    if (count > state->max_pixels) {
        char message[128];
        snprintf(message, sizeof message, "a picture of %u x %u is more than the %zu pixels allowed (--max-pixels)",
                 width, height, state->max_pixels);
        pm_error(message);
    }
    // A header that promises more pixels than the file holds is cut short,
    // whatever storage it would ask for.
    if (at >= 0 && state->size - static_cast<uint64_t>(at) < count)
        pm_error("unexpected EOF");
    if (whole != nullptr) {
        state->picture = whole + at;
    } else {
        if (!crc_of_file(in, state->size, &state->crc))
            pm_perror("read error");
        auto* pixels = static_cast<unsigned char*>(pm_reserve(&state->pixels, count, 1));
        if (fread(pixels, 1, count, header_from) != count) {
            if (ferror(header_from))
                pm_perror("read error");
            pm_error("unexpected EOF");
        }
        fclose(header_from);
        state->picture = pixels;
    }

    *width_out = width;
    *height_out = height;
    return in;
}

void reserve_storage(worker_state* state) {
    constexpr uint32_t width = 80, height = 60;  // the largest XV makes
    static unsigned char picture[width * height];
    for (size_t i = 0; i < sizeof picture; ++i)
        picture[i] = static_cast<unsigned char>(i * 37 + i / width);
    auto* file = static_cast<unsigned char*>(pm_reserve(&state->file, sizeof picture + 1024, 1));
    FILE* stream = fmemopen(file, 1, "rb");
    if (stream == nullptr)
        pm_error("out of memory");
    fclose(stream);
    pm_reserve(&state->shown, strlen(state->source_shown) + sizeof state->dir + 256 + 3, 1);
    encode_png(state, picture, width, height);
}

task_result write_png(worker_state* state, size_t size) {
    const char* failed = nullptr;
    int dir = output_dir(state, &failed);
    // Told first, so that the parent can tell this PNG from the one it
    // replaces should the worker be killed while it puts it in place.
    struct stat older;
    if (dir >= 0 && state->placing != nullptr) {
        state->placing->old = !state->png_absent && fstatat(dir, state->png_name, &older, AT_SYMLINK_NOFOLLOW) == 0
                                  ? static_cast<unsigned long long>(older.st_ino)
                                  : 0;
        __atomic_store_n(&state->placing->task, state->task_number, __ATOMIC_RELEASE);
    }
    int error = dir < 0 ? errno : pm_writefileat(dir, state->png_name, state->png.data, size, &state->modified, state->fsync);
    if (error != 0 && (pm_wholefilesystem(error) || output_refuses(state, dir < 0 ? failed : nullptr, error)))
        return {task_outcome::output_failed, false, error, false, {}};
    if (dir < 0)
        return {task_outcome::folder_failed, strcmp(failed, "cannot make") == 0, error, false, {}};
    if (error != 0) {
        errno = error;
        pm_perror("cannot create the output file");
    }
    return {task_outcome::converted, false, 0, false, {}};
}

int open_output_of(int output_root, const char* dir, bool make, const char** failed) {
    char below[4096];
    output_dir_of(dir, below);
    return pm_trypathat(output_root, below, make, failed);
}

int output_refusal(const worker_state* state, bool folder_missing) {
    char below[4096];
    output_dir_of(state->dir, below);
    below[strcspn(below, "/")] = '\0';
    struct stat first;
    bool in_output = !folder_missing ? below[0] == '\0'
                                     : fstatat(state->output_root, below, &first, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
    return in_output && faccessat(state->output_root, ".", W_OK | X_OK, AT_EACCESS) != 0 ? errno : 0;
}

void report_output_folder(const worker_state* state, pm_buffer* shown, pm_buffer* shown_other, const char* dir,
                          const char* failed, int error) {
    const char* source = shown_name(shown, state->source_shown, dir, "");
    char below[4096];
    output_dir_of(dir, below);
    if (error == ENOTDIR || error == ELOOP) {
        // The first component of the way that is a link, if one is.
        struct stat status;
        for (char* end = below;; ++end) {
            char kept = *end;
            if (kept != '/' && kept != '\0')
                continue;
            *end = '\0';
            bool link = fstatat(state->output_root, below, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode);
            if (link) {
                pm_messageon(source, "will not write through the symbolic link", shown_name(shown_other, state->output_shown, below, ""), 0);
                return;
            }
            *end = kept;
            if (kept == '\0')
                break;
        }
    }
    pm_messageon(source, failed, shown_name(shown_other, state->output_shown, below, ""), error);
}

uint8_t recorded_options(const worker_state* state) {
    return static_cast<uint8_t>((state->strip ? png_option_strip : 0) | (state->best ? png_option_best : 0));
}

void enter_task(worker_state* state, const batch_task* task) {
    enter_dir(state, task->dir);
    if (state->output_dir < 0) {
        const char* failed = nullptr;
        // A dry run into an OUTPUT_DIR still to be made has none.
        state->output_dir = state->output_root >= 0 ? open_output_of(state->output_root, state->dir, false, &failed) : -1;
        state->output_error = state->output_root >= 0 ? errno : ENOENT;
    }
}

bool up_to_date(worker_state* state, const batch_task* task, thumbnail_facts* facts) {
    enter_task(state, task);
    if (state->output_dir < 0)
        return false;
    char below[4096];
    output_dir_of(task->dir, below);
    catalogue_entry entry;
    bool known = state->known != nullptr && find_entry(state->known, below, task->name, &entry);
    return png_is_current(state->source_dir, task->name, state->output_dir, recorded_options(state),
                          known ? &entry : nullptr, state->now, facts);
}

task_result convert_thumbnail(worker_state* state, const batch_task* task) {
    task_result current = {task_outcome::up_to_date, false, 0, true, {}};
    if (!state->force && !state->output_new && up_to_date(state, task, &current.facts))
        return current;
    if (state->output_closed != nullptr && __atomic_load_n(state->output_closed, __ATOMIC_ACQUIRE) != 0)
        return {task_outcome::not_attempted, false, 0, false, {}};
    // Where none can be, the PNG is not looked for again: a lookup of a
    // name that is not there holds its folder's lock.
    state->png_absent = state->output_new || (!state->force && state->output_dir < 0);
    uint32_t width, height;
    int in = read_thumbnail(state, task, &width, &height);
    if (in < 0)
        return {task_outcome::skipped, false, 0, false, {}};
    size_t size = encode_png(state, state->picture, width, height);
    task_result result = write_png(state, size);
    pm_closefile(in);
    if (result.outcome == task_outcome::converted) {
        // The PNG stands dated as its thumbnail, as its record says.
        thumbnail_facts* f = &state->facts;
        f->size = state->size;
        f->seen = state->now;
        f->png_size = size;
        f->png_modified = state->modified;
        f->width = width;
        f->height = height;
        f->options = recorded_options(state);
        f->comment_length = 0;
        if (!state->strip && state->imginfo[0] != '\0') {
            const auto* comment = static_cast<const char*>(state->comment.data);
            size_t length = strlen(comment);
            f->comment_length = static_cast<uint16_t>(length < sizeof f->comment ? length : sizeof f->comment);
            memcpy(f->comment, comment, f->comment_length);
        }
        result.catalogued = true;
        result.facts = *f;
    }
    return result;
}
