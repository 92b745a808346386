// A thumbnail's pixel bytes are indices into the fixed 3-3-2 colour table,
// so its PNG is an indexed one as it stands: the colours it uses, in byte
// order, as the palette, the bytes renumbered into it, at the least bit
// depth that holds them, every row unfiltered, deflated at level 9.
#include "convert.h"

#include <errno.h>
#include <string.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libdeflate.h>

#include "png.h"
#include "xv_thumbnail.h"

void start_worker_state(worker_state* state, int source_root, const char* source_shown, int output_root,
                        const char* output_shown) {
    *state = worker_state{};
    state->source_root = source_root;
    state->output_root = output_root;
    state->source_shown = source_shown;
    state->output_shown = output_shown;
    state->source_dir = -1;
    state->output_dir = -1;
    state->compressor = libdeflate_alloc_compressor(9);
    if (state->compressor == nullptr)
        pm_error("out of memory");
    fill_rgb332_table();
}

const char* shown_name(pm_buffer* shown, const char* top, const char* dir, const char* name) {
    size_t top_length = strlen(top), dir_length = strlen(dir), name_length = strlen(name);
    auto* text = static_cast<char*>(pm_reserve(shown, top_length + dir_length + name_length + 3, 1));
    char* p = text;
    memcpy(p, top, top_length);
    p += top_length;
    const char* parts[2] = {dir, name};
    for (const char* part : parts) {
        size_t length = strlen(part);
        if (length == 0)
            continue;
        if (p == text || p[-1] != '/')
            *p++ = '/';
        memcpy(p, part, length);
        p += length;
    }
    *p = '\0';
    return text;
}

void output_dir_of(const char* dir, char out[4096]) {
    size_t length = strlen(dir);
    const char* last = strrchr(dir, '/');
    const char* base = last != nullptr ? last + 1 : dir;
    if (strcmp(base, ".xvpics") == 0)
        length = last != nullptr ? static_cast<size_t>(last - dir) : 0;
    memcpy(out, dir, length);
    out[length] = '\0';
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
    state->source_dir = pm_opendirat(state->source_root, dir, shown, false);
    strcpy(state->dir, dir);
}

// Made as needed, when the first PNG goes there; -1 where it cannot be.
int output_dir(worker_state* state, const char** failed) {
    if (state->output_dir < 0) {
        char below[4096];
        output_dir_of(state->dir, below);
        state->output_dir = pm_trypathat(state->output_root, below, true, failed);
    }
    return state->output_dir;
}

}  // namespace

size_t encode_png(worker_state* state, const unsigned char* pixels, uint32_t width, uint32_t height) {
    size_t count = static_cast<size_t>(width) * height;
    bool used[256] = {};
    for (size_t i = 0; i < count; ++i)
        used[pixels[i]] = true;
    unsigned char index[256];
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
    int depth = colours <= 2 ? 1 : colours <= 4 ? 2 : colours <= 16 ? 4 : 8;

    // Each scanline: a filter byte of 0, then the row packed.
    unsigned per_byte = 8 / static_cast<unsigned>(depth);
    size_t row_bytes = width / per_byte + (width % per_byte != 0);
    auto* scan = static_cast<unsigned char*>(pm_reserve(&state->scanlines, height, row_bytes + 1));
    size_t scan_length = static_cast<size_t>(height) * (row_bytes + 1);
    unsigned char* out = scan;
    for (uint32_t y = 0; y < height; ++y) {
        const unsigned char* row = pixels + static_cast<size_t>(y) * width;
        *out++ = 0;
        if (depth == 8) {
            for (uint32_t x = 0; x < width; ++x)
                out[x] = index[row[x]];
        } else {
            memset(out, 0, row_bytes);
            for (uint32_t x = 0; x < width; ++x) {
                unsigned shift = 8 - static_cast<unsigned>(depth) * (x % per_byte + 1);
                out[x / per_byte] = static_cast<unsigned char>(out[x / per_byte] | index[row[x]] << shift);
            }
        }
        out += row_bytes;
    }

    // The IMGINFO line, all that may be left of the original, kept as XV
    // wrote it, bytes beyond ASCII escaped, unless stripped.
    const char* comment = nullptr;
    if (!state->strip && state->imginfo[0] != '\0')
        comment = pm_escaped(&state->comment, state->imginfo, true);
    png_picture picture = {width, height, depth, palette, colours, comment};
    size_t bound = libdeflate_zlib_compress_bound(state->compressor, scan_length);
    size_t offset = png_idat_offset(&picture);
    if (bound > SIZE_MAX - offset - png_trailer_size)
        pm_error("image size too large");
    auto* png = static_cast<unsigned char*>(pm_reserve(&state->png, offset + bound + png_trailer_size, 1));
    size_t idat_length = libdeflate_zlib_compress(state->compressor, scan, scan_length, png + offset, bound);
    // One IDAT chunk holds at most 2^31 - 1 bytes.
    if (idat_length == 0 || idat_length > 0x7FFFFFFF)
        pm_error("picture too large for one PNG chunk");
    return png_finish(png, &picture, idat_length);
}

FILE* read_thumbnail(worker_state* state, const batch_task* task, uint32_t* width_out, uint32_t* height_out) {
    enter_dir(state, task->dir);
    const char* shown = shown_name(&state->shown, state->source_shown, task->dir, task->name);
    FILE* in = pm_openrat(state->source_dir, task->name, shown);
    if (in == nullptr)
        return nullptr;
    if (strlen(task->name) > sizeof state->png_name - 5)
        pm_error("its PNG name would be longer than 255 bytes");
    strcpy(state->png_name, task->name);
    strcat(state->png_name, ".png");

    thumbnail_header header = read_thumbnail_header(in, state->imginfo);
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
    // A header that promises more pixels than the file holds is cut short,
    // whatever storage it would ask for.
    struct stat status;
    if (fstat(fileno(in), &status) != 0)
        pm_perror("read error");
    state->modified = status.st_mtim;
    off_t at = ftello(in);
    if (at >= 0 && status.st_size - at < static_cast<off_t>(count))
        pm_error("unexpected EOF");
    auto* pixels = static_cast<unsigned char*>(pm_reserve(&state->pixels, count, 1));
    if (fread(pixels, 1, count, in) != count) {
        if (ferror(in))
            pm_perror("read error");
        pm_error("unexpected EOF");
    }

    *width_out = width;
    *height_out = height;
    return in;
}

bool write_png(worker_state* state, size_t size, const char** failed) {
    int dir = output_dir(state, failed);
    if (dir < 0)
        return false;
    pm_writefileat(dir, state->png_name, state->png.data, size, &state->modified);
    return true;
}

bool png_is_current(int source_dir, const char* name, int output_dir) {
    char png[256 + 4];
    struct stat thumbnail, made;
    return snprintf(png, sizeof png, "%s.png", name) < static_cast<int>(sizeof png) &&
           fstatat(source_dir, name, &thumbnail, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(thumbnail.st_mode) &&
           fstatat(output_dir, png, &made, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(made.st_mode) &&
           made.st_mtim.tv_sec == thumbnail.st_mtim.tv_sec && made.st_mtim.tv_nsec == thumbnail.st_mtim.tv_nsec;
}

bool up_to_date(worker_state* state, const batch_task* task) {
    enter_dir(state, task->dir);
    if (state->output_dir < 0) {
        char below[4096];
        const char* failed = nullptr;
        output_dir_of(state->dir, below);
        state->output_dir = pm_trypathat(state->output_root, below, false, &failed);
    }
    return state->output_dir >= 0 && png_is_current(state->source_dir, task->name, state->output_dir);
}

task_result convert_thumbnail(worker_state* state, const batch_task* task) {
    if (!state->force && up_to_date(state, task))
        return {'u', false, 0};
    uint32_t width, height;
    FILE* in = read_thumbnail(state, task, &width, &height);
    if (in == nullptr)
        return {'s', false, 0};
    const char* failed = nullptr;
    bool written = write_png(state, encode_png(state, static_cast<unsigned char*>(state->pixels.data), width, height),
                             &failed);
    int error = errno;
    pm_close(in);
    if (!written)
        return {'f', strcmp(failed, "cannot make") == 0, error};
    return {'c', false, 0};
}
