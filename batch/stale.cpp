#include "stale.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "png.h"

namespace {

// Whether the regular file entry of dir is a PNG that this program made
// of the thumbnail name, as its record says: a copy kept under another
// name (favourite.png, or optipng's, which keeps the record) is not. A
// record of version 1 holds no name: its PNG is paired by its file name,
// as that build paired it.
bool made_of(int dir, const char* entry, const char* name) {
    int fd = pm_tryfileat(dir, entry);
    if (fd < 0)
        return false;
    unsigned char head[png_head_size];
    png_record record;
    bool made = pread(fd, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head) && png_read_record(head, &record) &&
                (!record.named || record.name_crc == png_name_crc(name, strlen(name)));
    close(fd);
    return made;
}

}  // namespace

stale_counts delete_stale(const worker_state* state, bool recursive, bool source_is_xvpics, bool dry_run) {
    static source_walk walk;
    static batch_task folder;
    static pm_buffer shown;
    stale_counts counts = {};
    if (state->output_root < 0)
        return counts;  // a dry run into an OUTPUT_DIR still to be made
    start_walk(&walk, state->source_root, state->source_shown, recursive, source_is_xvpics, true);
    walk.folders_only = true;
    while (next_task(&walk, &folder)) {
        const char* failed = nullptr;
        int source = pm_trypathat(state->source_root, folder.dir, false, &failed);
        int output = source < 0 ? -1 : open_output_of(state->output_root, folder.dir, false, &failed);
        DIR* listing = output >= 0 ? pm_listdir(output) : nullptr;
        while (const dirent* entry = listing != nullptr ? readdir(listing) : nullptr) {
            size_t length = strlen(entry->d_name);
            if (length <= 4 || strcmp(entry->d_name + length - 4, ".png") != 0)
                continue;
            char thumbnail[256];
            memcpy(thumbnail, entry->d_name, length - 4);
            thumbnail[length - 4] = '\0';
            struct stat status;
            if (fstatat(source, thumbnail, &status, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT ||
                !made_of(output, entry->d_name, thumbnail))
                continue;
            const char* name = shown_output(&shown, state->output_shown, folder.dir, entry->d_name);
            if (dry_run) {
                pm_listname("deleting ", name);
            } else if (unlinkat(output, entry->d_name, 0) != 0) {
                pm_message(name, "cannot delete", errno);
                ++counts.failed;
                continue;
            }
            ++counts.deleted;
        }
        if (listing != nullptr)
            closedir(listing);
        if (output >= 0)
            close(output);
        if (source >= 0)
            close(source);
    }
    return counts;
}
