// One thumbnail to one PNG: read, decided, encoded and put in place.
#include "convert.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libdeflate.h>

#include "encoder.h"
#include "png.h"
#include "record.h"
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
    state->max_pixels = default_max_pixels;
    start_encoder(&state->encoder);
}

void start_best(worker_state* state) {
    state->best = true;
    start_best_encoder(&state->encoder);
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

size_t encode_thumbnail(worker_state* state, const unsigned char* pixels, uint32_t width, uint32_t height) {
    // The IMGINFO line, all that may be left of the original, kept as XV
    // wrote it, bytes beyond ASCII escaped, unless stripped.
    const char* comment = nullptr;
    if (!state->strip && state->imginfo[0] != '\0')
        comment = pm_escaped(&state->comment, state->imginfo, true);
    png_record record = {png_encoder_version, recorded_options(state), state->size, state->modified.tv_sec,
                         static_cast<uint32_t>(state->modified.tv_nsec), state->crc,
                         state->name_crc, true};
    return encode_png(&state->encoder, pixels, width, height, comment, &record);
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
    state->builtin_icon = false;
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
    state->builtin_icon = builtin;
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
    encode_thumbnail(state, picture, width, height);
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
    int error = dir < 0 ? errno : pm_writefileat(dir, state->png_name, state->encoder.png.data, size, &state->modified, state->fsync);
    if (error != 0 && (pm_wholefilesystem(error) || output_refuses(state, dir < 0 ? failed : nullptr, error)))
        return {task_outcome::output_failed, false, error, false, false, false, {}};
    if (dir < 0)
        return {task_outcome::folder_failed, strcmp(failed, "cannot make") == 0, error, false, false, false, {}};
    if (error != 0) {
        errno = error;
        pm_perror("cannot create the output file");
    }
    return {task_outcome::converted, false, 0, false, false, false, {}};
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

bool up_to_date(worker_state* state, const batch_task* task, thumbnail_facts* facts, bool* unchanged) {
    enter_task(state, task);
    if (state->output_dir < 0)
        return false;
    char below[4096];
    output_dir_of(task->dir, below);
    catalogue_entry entry;
    bool known = state->known != nullptr && find_entry(state->known, below, task->name, &entry);
    return png_is_current(state->source_dir, task->name, state->output_dir, recorded_options(state),
                          known ? &entry : nullptr, state->now, facts, unchanged);
}

task_result convert_thumbnail(worker_state* state, const batch_task* task) {
    task_result current = {task_outcome::up_to_date, false, 0, true, false, false, {}};
    if (!state->force && !state->output_new && up_to_date(state, task, &current.facts, &current.unchanged))
        return current;
    if (state->output_closed != nullptr && __atomic_load_n(state->output_closed, __ATOMIC_ACQUIRE) != 0)
        return {task_outcome::not_attempted, false, 0, false, false, false, {}};
    // Where none can be, the PNG is not looked for again: a lookup of a
    // name that is not there holds its folder's lock.
    state->png_absent = state->output_new || (!state->force && state->output_dir < 0);
    uint32_t width, height;
    int in = read_thumbnail(state, task, &width, &height);
    if (in < 0)
        return {task_outcome::skipped, false, 0, false, false, state->builtin_icon, {}};
    size_t size = encode_thumbnail(state, state->picture, width, height);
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
