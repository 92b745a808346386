/*
 * Builds and takes apart the path strings of a batch, and orders names. Both the folder mapping
 * and the display of an output path rest on one test of a path's last component, so they agree on
 * which folders are dropped. Joined paths are written into the caller's pm_buffer, the other
 * results into fixed arrays of the caller's.
 */
#include "names.h"

#include <string.h>

const char* shown_name(pm_buffer* shown, const char* top, const char* dir, const char* name) {
    size_t top_length = strlen(top), dir_length = strlen(dir), name_length = strlen(name);
    // The 3 spare bytes are for at most two slashes and the closing zero.
    auto* text = static_cast<char*>(pm_reserve(shown, top_length + dir_length + name_length + 3, 1));
    char* p = text;
    memcpy(p, top, top_length);
    p += top_length;
    const char* parts[2] = {dir, name};
    for (const char* part : parts) {
        size_t length = strlen(part);
        if (length == 0)
            continue;
        // Testing p == text first keeps p[-1] from reading before the buffer when top is empty.
        if (p == text || p[-1] != '/')
            *p++ = '/';
        memcpy(p, part, length);
        p += length;
    }
    *p = '\0';
    return text;
}

bool is_xvpics_path(const char* path) {
    const char* end = path + strlen(path);
    // Stops at one character, so "/" stays as it is.
    while (end > path + 1 && end[-1] == '/')
        --end;
    const char* base = end;
    while (base > path && base[-1] != '/')
        --base;
    // The length must match too: "a/.xvpics//" passes, "my.xvpics" does not.
    return end - base == 7 && memcmp(base, ".xvpics", 7) == 0;
}

void output_dir_of(const char* dir, char out[4096]) {
    size_t length = strlen(dir);
    const char* last = strrchr(dir, '/');
    // "a/.xvpics" is cut at its slash to "a"; a bare ".xvpics" has none and gives "".
    if (is_xvpics_path(dir))
        length = last != nullptr ? static_cast<size_t>(last - dir) : 0;
    memcpy(out, dir, length);
    out[length] = '\0';
}

bool png_name_of(const char* name, char png[256]) {
    size_t length = strlen(name);
    // At most 251 bytes, which with ".png" and the zero fill png exactly.
    if (length > 255 - 4)
        return false;
    memcpy(png, name, length);
    memcpy(png + length, ".png", 5);
    return true;
}

bool thumbnail_of_png(const char* entry, char name[256]) {
    size_t length = strlen(entry);
    // The length test comes first so that entry + length - 4 stays inside the string; it also
    // refuses a bare ".png".
    if (length <= 4 || length > 255 || strcmp(entry + length - 4, ".png") != 0)
        return false;
    memcpy(name, entry, length - 4);
    name[length - 4] = '\0';
    return true;
}

const char* shown_output(pm_buffer* shown, const char* output_shown, const char* dir, const char* name) {
    char below[4096];
    output_dir_of(dir, below);
    return shown_name(shown, output_shown, below, name);
}

int natural_compare(const char* a, const char* b) {
    // Unsigned, so bytes above 127 sort after ASCII, as in strcmp.
    const auto* p = reinterpret_cast<const unsigned char*>(a);
    const auto* q = reinterpret_cast<const unsigned char*>(b);
    auto digit = [](unsigned char c) { return c >= '0' && c <= '9'; };
    while (*p != '\0' && *q != '\0') {
        if (digit(*p) && digit(*q)) {
            // A number against a number: the one of more digits (but its
            // leading zeros) is the larger, or the first digit that differs.
            while (*p == '0' && digit(p[1]))
                ++p;
            while (*q == '0' && digit(q[1]))
                ++q;
            const unsigned char *p_end = p, *q_end = q;
            while (digit(*p_end))
                ++p_end;
            while (digit(*q_end))
                ++q_end;
            // Counting digits avoids overflow, however long the number: 007 against 12 is 1 digit
            // against 2, so -1.
            if (p_end - p != q_end - q)
                return p_end - p < q_end - q ? -1 : 1;
            for (; p < p_end; ++p, ++q)
                if (*p != *q)
                    return *p < *q ? -1 : 1;
            continue;
        }
        if (*p != *q)
            return *p < *q ? -1 : 1;
        ++p;
        ++q;
    }
    // At least one name has ended here; its zero byte puts a prefix before the longer name.
    if (*p != *q)
        return *p < *q ? -1 : 1;
    // The same to a person (007 and 7): by their bytes, so that the order is total.
    return strcmp(a, b);
}
