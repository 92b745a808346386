// Mounts, as /proc/self/mountinfo tells them: where a directory lies
// within its file system, and whether a mount shows another place of it
// (a bind mount), for pm_inside.
#ifndef _WIN32
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "tarvex_private.h"

namespace tarvex {

namespace {

// A field of mountinfo into out, its octal escapes (\040 for a space)
// undone; false where it does not fit.
bool mount_path(const char* field, size_t length, char out[4096]) {
    size_t o = 0;
    for (size_t i = 0; i < length; ++i) {
        if (o + 1 >= 4096)
            return false;
        if (field[i] == '\\' && i + 3 < length && field[i + 1] >= '0' && field[i + 1] <= '3') {
            out[o++] = static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
            i += 3;
        } else {
            out[o++] = field[i];
        }
    }
    out[o] = '\0';
    return true;
}

// The mount of that id, from /proc/self/mountinfo: "ID PARENT MAJOR:MINOR
// ROOT POINT ...".
bool find_mount(long id, mount_entry* mount) {
    FILE* table = fopen("/proc/self/mountinfo", "re");
    if (table == nullptr)
        return false;
    static char line[3 * 4096];
    bool found = false;
    while (!found && fgets(line, sizeof line, table) != nullptr) {
        long line_id = 0;
        int root_at = 0;
        if (sscanf(line, "%ld %*d %u:%u %n", &line_id, &mount->major, &mount->minor, &root_at) != 3 || line_id != id)
            continue;
        const char* root = line + root_at;
        size_t root_length = strcspn(root, " \n");
        const char* point = root + root_length + (root[root_length] == ' ');
        found = mount_path(root, root_length, mount->root) && mount_path(point, strcspn(point, " \n"), mount->point);
    }
    fclose(table);
    return found;
}

// Whether path is at or below the directory top.
bool at_or_below(const char* path, const char* top) {
    size_t length = strlen(top);
    if (strcmp(top, "/") == 0)
        return true;
    return strncmp(path, top, length) == 0 && (path[length] == '\0' || path[length] == '/');
}

}  // namespace

// The mount that the descriptor fd lies in, by its id in /proc/self/fdinfo;
// -1 where /proc does not say.
long mount_id_of(int fd) {
    char name[64];
    snprintf(name, sizeof name, "/proc/self/fdinfo/%d", fd);
    FILE* info = fopen(name, "re");
    if (info == nullptr)
        return -1;
    long id = -1;
    char line[256];
    while (fgets(line, sizeof line, info) != nullptr)
        if (sscanf(line, "mnt_id: %ld", &id) == 1)
            break;
    fclose(info);
    return id;
}

// Where the directory dir lies within its file system, and that
// file system's device as mountinfo tells it: false where /proc does not
// say.
bool place_in_file_system(int dir, mount_entry* mount, char place[4096]) {
    char link[64], path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", dir);
    ssize_t length = readlink(link, path, sizeof path - 1);
    if (length <= 0 || !find_mount(mount_id_of(dir), mount))
        return false;
    path[length] = '\0';
    if (!at_or_below(path, mount->point))
        return false;
    const char* below = strcmp(mount->point, "/") == 0 ? path : path + strlen(mount->point);
    return snprintf(place, 4096, "%s%s", strcmp(mount->root, "/") == 0 ? "" : mount->root, *below != '\0' ? below : "/") < 4096;
}

// Whether fd, the root of the mount of that id, shows a directory at or
// below source's place (of source_mount's device) through a bind mount.
bool binds_below(long id, const mount_entry* source_mount, const char* source_place) {
    static mount_entry mount;
    return id >= 0 && find_mount(id, &mount) && mount.major == source_mount->major && mount.minor == source_mount->minor &&
           at_or_below(mount.root, source_place);
}

}  // namespace tarvex
#endif
