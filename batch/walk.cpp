#include "walk.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool is_dot_or_dot_dot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// The type of entry itself, not of what a link points to, as d_type gives
// it; where the file system leaves it DT_UNKNOWN, as fstatat tells, and
// DT_REG where that fails too, so that the worker's open reports why.
unsigned char type_of(DIR* dir, const dirent* entry) {
    if (entry->d_type != DT_UNKNOWN)
        return entry->d_type;
    struct stat status;
    if (fstatat(dirfd(dir), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0)
        return DT_REG;
    return S_ISREG(status.st_mode) ? DT_REG : S_ISDIR(status.st_mode) ? DT_DIR : S_ISLNK(status.st_mode) ? DT_LNK : DT_UNKNOWN;
}

// A symbolic link is never followed; it is named, once, where it stands
// for a thumbnail or a folder that the walk would have entered: in a
// folder of thumbnails, or one named .xvpics or pointing at a folder (as
// its target's status tells, without mounting an automount point there).
void pass_by_link(source_walk* walk, DIR* dir, const char* name, bool thumbnails) {
    struct stat target;
    if (!thumbnails && !is_xvpics_path(name) &&
        (fstatat(dirfd(dir), name, &target, AT_NO_AUTOMOUNT) != 0 || !S_ISDIR(target.st_mode)))
        return;
    if (!walk->quiet)
        pm_message(shown_name(&walk->shown, walk->source_shown, walk->path, name), "is a symbolic link: not followed", 0);
    if (thumbnails && walk->skips != nullptr)
        log_failure(walk->skips, walk->path, name, "a symbolic link");
    ++walk->skipped;
}

// A directory of the tree that is passed over, reported, and counted as
// failed.
void pass_over(source_walk* walk, const char* name, const char* message, int error) {
    if (!walk->quiet)
        pm_message(shown_name(&walk->shown, walk->source_shown, walk->path, name), message, error);
    ++walk->failed;
}

// The directory fd, whose path the walk's path holds, as the next level;
// one that cannot be listed is passed over.
void push(source_walk* walk, int fd, bool thumbnails) {
    DIR* dir = fd >= 0 ? fdopendir(fd) : nullptr;
    if (dir == nullptr) {
        int error = errno;
        if (fd >= 0)
            close(fd);
        pass_over(walk, "", "cannot list", error);
        return;
    }
    walk->thumbnail_dirs += thumbnails;
    walk->levels[walk->depth++] = {dir, strlen(walk->path), thumbnails, walk->thumbnail_dirs};
    if (thumbnails && walk->keep_folders) {
        size_t length = strlen(walk->path) + 1;
        auto* kept = static_cast<char*>(pm_grow(&walk->folders, walk->folders_used, walk->folders_used + length, 1));
        memcpy(kept + walk->folders_used, walk->path, length);
        walk->folders_used += length;
    }
}

// Goes down into the directory name of the current level (whose path the
// walk's path holds), unless it is too deep or cannot be read.
void descend(source_walk* walk, const char* name) {
    walk_level* level = &walk->levels[walk->depth - 1];
    size_t length = level->path_length;
    if (walk->depth == 64 || length + 1 + strlen(name) >= sizeof walk->path) {
        pass_over(walk, name, "too deep to search", 0);
        return;
    }
    int fd = pm_trydirat(dirfd(level->dir), name);
    if (fd < 0) {
        // Swapped for a link or a file since it was listed: not a directory.
        if (errno != ELOOP && errno != ENOTDIR)
            pass_over(walk, name, "cannot search", errno);
        return;
    }
    // OUTPUT_DIR met inside the tree (through a bind mount, say) is not
    // read, as tar passes over its own archive.
    struct stat found;
    if (walk->has_output && fstat(fd, &found) == 0 && found.st_dev == walk->output_dev && found.st_ino == walk->output_ino) {
        close(fd);
        if (!walk->quiet && !walk->said_output)
            pm_message(shown_name(&walk->shown, walk->source_shown, walk->path, name), "is OUTPUT_DIR: passed over", 0);
        walk->said_output = true;
        return;
    }
    char* end = walk->path + length;
    if (length > 0)
        *end++ = '/';
    strcpy(end, name);
    push(walk, fd, is_xvpics_path(name));
}

}  // namespace

void start_walk(source_walk* walk, int source, const char* source_shown, bool recursive, bool source_is_xvpics, bool quiet,
                bool keep_folders) {
    *walk = source_walk{};
    walk->source_shown = source_shown;
    walk->recursive = recursive;
    walk->quiet = quiet;
    walk->keep_folders = keep_folders;
    // The walk reads a descriptor of its own, with its own place in the
    // listing (a dup would share it with the last walk's): the workers open
    // from source. Given a .xvpics itself, -r converts it into OUTPUT_DIR.
    push(walk, pm_trydirat(source, "."), !recursive || source_is_xvpics);
}

void pass_over_output(source_walk* walk, int output) {
    struct stat status;
    walk->has_output = output >= 0 && fstat(output, &status) == 0;
    walk->output_dev = walk->has_output ? status.st_dev : 0;
    walk->output_ino = walk->has_output ? status.st_ino : 0;
}

namespace {

// Leaves the current level for the one above.
void pop(source_walk* walk) {
    closedir(walk->levels[--walk->depth].dir);
    if (walk->depth > 0)
        walk->path[walk->levels[walk->depth - 1].path_length] = '\0';
}

}  // namespace

bool next_task(source_walk* walk, batch_task* task) {
    while (walk->depth > 0) {
        walk_level* level = &walk->levels[walk->depth - 1];
        if (walk->folders_only && level->thumbnails) {
            walk->path[level->path_length] = '\0';
            strcpy(task->dir, walk->path);
            task->name[0] = '\0';
            task->folder = level->folder;
            pop(walk);
            return true;
        }
        // readdir tells its end from a failure by errno alone.
        errno = 0;
        const dirent* entry = readdir(level->dir);
        if (entry == nullptr) {
            if (errno != 0) {
                walk->path[level->path_length] = '\0';
                pass_over(walk, "", "cannot list", errno);
            }
            pop(walk);
            continue;
        }
        if (is_dot_or_dot_dot(entry->d_name))
            continue;
        walk->path[level->path_length] = '\0';
        unsigned char type = type_of(level->dir, entry);
        if (type == DT_LNK)
            pass_by_link(walk, level->dir, entry->d_name, level->thumbnails);
        if (!level->thumbnails) {
            if (type == DT_DIR)
                descend(walk, entry->d_name);
            continue;
        }
        ++walk->entries;
        // Only a regular file is opened: opening a device can act in its
        // driver. One swapped in since it was listed is judged again by the
        // worker, on the file it opened.
        if (type != DT_REG) {
            walk->skipped += type != DT_LNK;
            if (type != DT_LNK && walk->skips != nullptr)
                log_failure(walk->skips, walk->path, entry->d_name, "not a regular file");
            continue;
        }
        strcpy(task->dir, walk->path);
        strcpy(task->name, entry->d_name);
        task->folder = level->folder;
        return true;
    }
    return false;
}

unsigned long count_tasks(int source, const char* source_shown, bool recursive, bool source_is_xvpics) {
    static source_walk walk;
    static batch_task task;
    start_walk(&walk, source, source_shown, recursive, source_is_xvpics, true);
    unsigned long count = 0;
    while (next_task(&walk, &task))
        ++count;
    return count;
}

source_kind judge_source(int source, const char* source_shown, bool* xvpics_below) {
    static source_walk walk;
    static batch_task task;
    start_walk(&walk, source, source_shown, false, false, true);
    source_kind kind = source_kind::no_files;
    while (next_task(&walk, &task)) {
        // One that cannot be read may be a thumbnail: its worker says why.
        char magic[6];
        long got = pm_peekat(source, task.name, magic, sizeof magic);
        if (got < 0 || (got == sizeof magic && memcmp(magic, "P7 332", 6) == 0)) {
            kind = source_kind::thumbnails;
            break;
        }
        kind = source_kind::other_files;
    }
    while (walk.depth > 0)
        pop(&walk);
    *xvpics_below = kind != source_kind::thumbnails && holds_xvpics(source, source_shown);
    return kind;
}

bool holds_xvpics(int source, const char* source_shown) {
    static source_walk walk;
    static batch_task task;
    // The first .xvpics met below is enough.
    start_walk(&walk, source, source_shown, true, false, true);
    while (walk.thumbnail_dirs == 0 && next_task(&walk, &task)) {
    }
    bool found = walk.thumbnail_dirs > 0;
    while (walk.depth > 0)
        pop(&walk);
    return found;
}

void log_failure(failure_log* log, const char* dir, const char* name, const char* why) {
    size_t dir_length = strlen(dir) + 1, name_length = strlen(name) + 1, why_length = strlen(why) + 1;
    auto* text = static_cast<char*>(pm_grow(&log->text, log->used, log->used + dir_length + name_length + why_length, 1));
    auto* starts = static_cast<size_t*>(pm_grow(&log->starts, log->count * sizeof(size_t), log->count + 1, sizeof(size_t)));
    starts[log->count++] = log->used;
    memcpy(text + log->used, dir, dir_length);
    memcpy(text + log->used + dir_length, name, name_length);
    memcpy(text + log->used + dir_length + name_length, why, why_length);
    log->used += dir_length + name_length + why_length;
}
