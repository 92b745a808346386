#include "stale.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "index.h"
#include "png.h"
#include "record.h"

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
    static png_facts png;
    bool made = png_read_facts(fd, &png, false) && (!png.record.named || png.record.name_crc == png_name_crc(name, strlen(name)));
    close(fd);
    return made;
}

// Removes, or in a dry run lists, the file entry of the folder output
// (below OUTPUT_DIR), shown as reports show it: false where it cannot be.
bool remove_entry(int output, const char* entry, const char* shown, bool dry_run) {
    if (dry_run) {
        pm_listname("deleting ", shown);
    } else if (unlinkat(output, entry, 0) != 0) {
        pm_message(shown, "cannot delete", errno);
        return false;
    }
    return true;
}

// In the folder output of PNGs of the source folder dir (source: -1 where
// it is gone), each PNG of a thumbnail that is gone.
void delete_pngs(const worker_state* state, int source, int output, const char* dir, bool dry_run, stale_counts* counts) {
    static pm_buffer shown;
    DIR* listing = pm_listdir(output);
    while (const dirent* entry = listing != nullptr ? readdir(listing) : nullptr) {
        char thumbnail[256];
        if (!thumbnail_of_png(entry->d_name, thumbnail))
            continue;
        struct stat status;
        if ((source >= 0 && (fstatat(source, thumbnail, &status, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT)) ||
            !made_of(output, entry->d_name, thumbnail))
            continue;
        if (remove_entry(output, entry->d_name, shown_output(&shown, state->output_shown, dir, entry->d_name), dry_run)) {
            ++counts->deleted;
            char below[4096];
            output_dir_of(dir, below);
            if (dry_run)
                page_pending(below);
        } else {
            ++counts->failed;
        }
    }
    if (listing != nullptr)
        closedir(listing);
}

// How many entries the directory dir holds; -1 where it cannot be listed.
long entries_in(int dir) {
    DIR* listing = pm_listdir(dir);
    if (listing == nullptr)
        return -1;
    long count = 0;
    while (const dirent* entry = readdir(listing))
        count += strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0;
    closedir(listing);
    return count;
}

// Whether the folder of thumbnails source lists nothing where a file
// system of its own should be: it is an empty mount point, or it is not on
// the device its thumbnails were on (known, where the catalogue has it),
// as an unmounted disk leaves it. Said, about shown.
bool device_missing(int source, const catalogue_folder* known, const char* shown) {
    struct stat own, parent;
    if (entries_in(source) != 0 || fstat(source, &own) != 0)
        return false;
    if (fstatat(source, "..", &parent, 0) == 0 && parent.st_dev != own.st_dev) {
        pm_message(shown, "is an empty mount point: nothing deleted for it", 0);
        return true;
    }
    if (known != nullptr && known->device != static_cast<uint64_t>(own.st_dev)) {
        pm_message(shown, "lists nothing, and is not on the file system its thumbnails were on: nothing deleted for it", 0);
        return true;
    }
    return false;
}

// The device of the nearest folder of dir (below SOURCE_DIR) that stands,
// in *device: false where one cannot be told.
bool device_standing(int source_root, const char* dir, uint64_t* device) {
    char path[4096];
    snprintf(path, sizeof path, "%s", dir);
    for (;;) {
        char* slash = strrchr(path, '/');
        if (slash != nullptr)
            *slash = '\0';
        else
            path[0] = '\0';
        struct stat status;
        if (path[0] == '\0' ? fstat(source_root, &status) == 0 : fstatat(source_root, path, &status, 0) == 0) {
            *device = static_cast<uint64_t>(status.st_dev);
            return true;
        }
        if (errno != ENOENT || path[0] == '\0')
            return false;
    }
}

// A folder of the catalogue from this SOURCE_DIR that --delete's walk did
// not meet: where it is gone from the file system it was on, its PNGs of
// this program's, its page and its folder (where nothing else is in it).
// The folder below (under OUTPUT_DIR) once it holds no more than gone of
// its entries: it goes, and then each folder above it that held nothing
// but it and a page of this program's (on the way to it), page and all.
void remove_emptied(const worker_state* state, const char* below, size_t gone, bool dry_run) {
    static pm_buffer shown;
    char path[4096];
    snprintf(path, sizeof path, "%s", below);
    for (bool first = true; path[0] != '\0'; first = false) {
        const char* failed = nullptr;
        int dir = pm_trypathat(state->output_root, path, false, &failed);
        if (dir < 0)
            return;
        // Above the first, the folder left and a page of ours, no more.
        bool page = !first && find_page(dir) == page_found::ours;
        long left = entries_in(dir);
        bool emptied = left >= 0 && static_cast<size_t>(left) <= (first ? gone : 1 + page);
        if (emptied && page && !remove_entry(dir, "index.html", shown_name(&shown, state->output_shown, path, "index.html"), dry_run))
            emptied = false;
        close(dir);
        if (!emptied || (!dry_run && unlinkat(state->output_root, path, AT_REMOVEDIR) != 0))
            return;
        char* slash = strrchr(path, '/');
        if (slash == nullptr)
            return;
        *slash = '\0';
    }
}

// A folder of the catalogue from this SOURCE_DIR that --delete's walk did
// not meet: where it is gone from the file system it was on, its PNGs of
// this program's, its page and its folder (where nothing else is in it),
// and the folders on the way to it that it leaves empty.
void prune_folder(const worker_state* state, catalogue_folder* folder, bool dry_run, stale_counts* counts) {
    static pm_buffer shown;
    struct stat status;
    uint64_t device = 0;
    if (fstatat(state->source_root, folder->dir, &status, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT ||
        !device_standing(state->source_root, folder->dir, &device))
        return;  // it stands, or what became of it cannot be told
    if (device != folder->device) {
        pm_message(shown_name(&shown, state->source_shown, folder->dir, ""),
                   "is gone, and so is the file system it was on: nothing deleted for it", 0);
        return;
    }
    const char* failed = nullptr;
    int output = pm_trypathat(state->output_root, folder->below, false, &failed);
    if (output >= 0) {
        unsigned long before = counts->deleted;
        delete_pngs(state, -1, output, folder->dir, dry_run, counts);
        size_t gone = counts->deleted - before;
        if (find_page(output) == page_found::ours) {
            if (remove_entry(output, "index.html", shown_output(&shown, state->output_shown, folder->dir, "index.html"), dry_run))
                ++gone;
            else
                ++counts->failed;
        }
        close(output);
        // In a dry run its entries are all still there.
        remove_emptied(state, folder->below, dry_run ? gone : 0, dry_run);
    }
    folder->dropped = true;
}

}  // namespace

stale_counts delete_stale(const worker_state* state, const source_walk* walk, bool recursive, const char* source_real,
                          bool dry_run) {
    static pm_buffer shown;
    stale_counts counts = {};
    if (state->output_root < 0)
        return counts;  // a dry run into an OUTPUT_DIR still to be made
    const char* folders = static_cast<const char*>(walk->folders.data);
    for (size_t at = 0; at < walk->folders_used; at += strlen(folders + at) + 1) {
        const char* dir = folders + at;
        char below[4096];
        output_dir_of(dir, below);
        catalogue_folder* known = find_folder(state->known, below);
        if (known != nullptr)
            known->walked = true;
        const char* failed = nullptr;
        int source = pm_trypathat(state->source_root, dir, false, &failed);
        if (source >= 0 && device_missing(source, known, shown_name(&shown, state->source_shown, dir, ""))) {
            close(source);
            continue;
        }
        int output = source < 0 ? -1 : open_output_of(state->output_root, dir, false, &failed);
        if (output >= 0) {
            delete_pngs(state, source, output, dir, dry_run, &counts);
            close(output);
            // Its entries, of a folder this run converted nothing of, go with them.
            if (known != nullptr && !known->replaced)
                known->dropped = true;
        }
        if (source >= 0)
            close(source);
    }
    // The folders of this SOURCE_DIR that the walk no longer meets.
    for (size_t f = 0; f < state->known->folder_count; ++f) {
        catalogue_folder* known = folder_at(state->known, f);
        if (!known->replaced && !known->dropped && !known->walked && strcmp(known->source, source_real) == 0 &&
            (recursive || known->dir[0] == '\0'))
            prune_folder(state, known, dry_run, &counts);
    }
    return counts;
}
