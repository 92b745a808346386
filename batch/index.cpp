#include "index.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "png.h"
#include "walk.h"

namespace {

// Text that grows: a page, or names one after another with their zero bytes.
struct text {
    pm_buffer buffer;
    size_t used;
};

void add(text* t, const char* bytes, size_t count) {
    auto* data = static_cast<char*>(pm_grow(&t->buffer, t->used, t->used + count + 1, 1));
    memcpy(data + t->used, bytes, count);
    t->used += count;
    data[t->used] = '\0';
}

void add(text* t, const char* string) {
    add(t, string, strlen(string));
}

const char* at(const text* t, size_t offset) {
    return static_cast<const char*>(t->buffer.data) + offset;
}

// Bytes as HTML text or an attribute's value: never markup.
void add_html(text* t, const char* bytes) {
    for (const char* p = bytes; *p != '\0'; ++p) {
        const char* entity = *p == '&' ? "&amp;" : *p == '<' ? "&lt;" : *p == '>' ? "&gt;" : *p == '"' ? "&quot;"
                             : *p == '\'' ? "&#39;" : nullptr;
        if (entity != nullptr)
            add(t, entity);
        else
            add(t, p, 1);
    }
}

// A name as reports show it (a byte that is not UTF-8 as \377), as text;
// a long path in pieces that the escaper takes, cut between characters.
void add_shown(text* t, const char* name) {
    static pm_buffer escaped;
    char piece[1001];
    size_t length = strlen(name);
    while (length > 0) {
        size_t cut = length < sizeof piece - 1 ? length : sizeof piece - 1;
        while (cut < length && cut > 1 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80)
            --cut;
        memcpy(piece, name, cut);
        piece[cut] = '\0';
        add_html(t, pm_escaped(&escaped, piece, false));
        name += cut;
        length -= cut;
    }
}

// A path of the file system as a relative URL: every byte but the
// unreserved ones and the slash percent-encoded, so that any name opens
// its file and none ends or changes the link.
void add_url(text* t, const char* path) {
    static const char hex[] = "0123456789ABCDEF";
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(path); *p != '\0'; ++p) {
        unsigned char c = *p;
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                     c == '_' || c == '~' || c == '/';
        // "./" first, so that a name with a colon is no scheme.
        if (p == reinterpret_cast<const unsigned char*>(path) && !plain)
            add(t, "./");
        if (plain) {
            add(t, reinterpret_cast<const char*>(p), 1);
        } else {
            const char code[3] = {'%', hex[c >> 4], hex[c & 15]};
            add(t, code, 3);
        }
    }
}

void add_number(text* t, unsigned long number) {
    char digits[32];
    snprintf(digits, sizeof digits, "%lu", number);
    add(t, digits);
}

uint32_t get32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// A PNG of this program's: its size and comment.
struct sheet_png {
    uint32_t width, height;
    char comment[1024];
};

// Whether the file entry of dir is a PNG made here, its size and comment
// then in *png. Only its head and its chunks' headers are read, whatever
// its size: the pixels are not needed.
bool read_png(int dir, const char* entry, sheet_png* png) {
    int fd = pm_tryfileat(dir, entry);
    if (fd < 0)
        return false;
    struct stat status;
    unsigned char head[png_head_size];
    png_record record;
    bool made = fstat(fd, &status) == 0 && status.st_size >= static_cast<off_t>(png_head_size) &&
                pread(fd, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head) && png_read_record(head, &record);
    if (made) {
        png->width = get32(head + 16);
        png->height = get32(head + 20);
        png->comment[0] = '\0';
        auto size = static_cast<uint64_t>(status.st_size);
        for (uint64_t p = 8; p + 12 <= size;) {
            // A chunk's length and type, and the keyword of a text.
            unsigned char chunk[16];
            if (pread(fd, chunk, sizeof chunk, static_cast<off_t>(p)) < 12)
                break;
            uint64_t length = get32(chunk);
            if (length > size - p - 12)
                break;
            if (memcmp(chunk + 4, "tEXt", 4) == 0 && length > 8 && memcmp(chunk + 8, "Comment", 8) == 0) {
                size_t text_length = length - 8 < sizeof png->comment - 1 ? length - 8 : sizeof png->comment - 1;
                if (pread(fd, png->comment, text_length, static_cast<off_t>(p + 16)) != static_cast<ssize_t>(text_length))
                    text_length = 0;
                png->comment[text_length] = '\0';
            }
            p += 12 + length;
        }
    }
    close(fd);
    return made;
}

// The names of the PNGs made here in the folder output, without ".png",
// into names, sorted by their bytes; their offsets into offsets.
size_t list_pngs(int output, text* names, pm_buffer* offsets) {
    names->used = 0;
    size_t count = 0;
    DIR* listing = pm_listdir(output);
    while (const dirent* entry = listing != nullptr ? readdir(listing) : nullptr) {
        size_t length = strlen(entry->d_name);
        sheet_png png;
        if (length <= 4 || strcmp(entry->d_name + length - 4, ".png") != 0 || !read_png(output, entry->d_name, &png))
            continue;
        size_t offset = names->used;
        add(names, entry->d_name, length - 4);
        add(names, "", 1);
        auto* list = static_cast<size_t*>(pm_grow(offsets, count * sizeof(size_t), count + 1, sizeof(size_t)));
        list[count++] = offset;
    }
    if (listing != nullptr)
        closedir(listing);
    static const text* sorting;
    sorting = names;
    qsort(offsets->data, count, sizeof(size_t), [](const void* a, const void* b) {
        return strcmp(at(sorting, *static_cast<const size_t*>(a)), at(sorting, *static_cast<const size_t*>(b)));
    });
    return count;
}

// Failure i's dir (part 0), name (1) or what was said of it (2).
const char* at_log(const failure_log* log, size_t i, int part) {
    const char* p = static_cast<const char*>(log->text.data) + static_cast<const size_t*>(log->starts.data)[i];
    for (; part > 0; --part)
        p += strlen(p) + 1;
    return p;
}

// One folder of the run with a page: where it lies below OUTPUT_DIR and
// below SOURCE_DIR, and its counts.
struct folder_entry {
    size_t below;   // offsets into the folder texts
    size_t source;
    unsigned long pngs;
    unsigned long gone;    // originals no longer beside the .xvpics
    unsigned long failed;  // thumbnails that failed
    bool paged;            // a folder of this run, whose page it writes
};

// A folder with a page onto the list of count in buffer, its paths into paths.
folder_entry* add_folder(pm_buffer* buffer, size_t* count, text* paths, const char* below, const char* dir,
                         unsigned long pngs, bool paged) {
    folder_entry entry = {paths->used, 0, pngs, 0, 0, paged};
    add(paths, below);
    add(paths, "", 1);
    entry.source = paths->used;
    add(paths, dir);
    add(paths, "", 1);
    auto* list = static_cast<folder_entry*>(pm_grow(buffer, *count * sizeof(folder_entry), *count + 1, sizeof(folder_entry)));
    list[*count] = entry;
    return &list[(*count)++];
}

const char page_head[] =
    "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
    "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; img-src 'self'; style-src "
    "'unsafe-inline'\">\n<meta name=\"viewport\" content=\"width=device-width\">\n<title>";
const char page_style[] =
    "</title>\n<style>\n"
    "body { font: 14px sans-serif; margin: 1em; color: #111; background: #fafafa; }\n"
    "ul.sheet { display: flex; flex-wrap: wrap; gap: 14px; list-style: none; padding: 0; }\n"
    "ul.sheet li { display: flex; flex-direction: column; align-items: center; max-width: 180px; }\n"
    "ul.sheet img { image-rendering: pixelated; background: #fff; border: 1px solid #ccc; }\n"
    ".name, .info, .gone { font-size: 12px; text-align: center; overflow-wrap: anywhere; white-space: pre-wrap; }\n"
    ".info { color: #555; } .gone { color: #a00; }\n"
    "table { border-collapse: collapse; } td, th { padding: 2px 8px; text-align: left; }\n"
    "</style>\n</head>\n<body>\n";

// "../" for each level of below, to OUTPUT_DIR.
void add_up(text* t, const char* below) {
    if (*below == '\0')
        return;
    add(t, "../");
    for (const char* p = below; *p != '\0'; ++p)
        if (*p == '/')
            add(t, "../");
}

// What became of a page: written or already there, not written, or left
// alone because an index.html of someone else's stands in its place.
enum class page_outcome { put, failed, foreign };

// Whether the page is already there as bytes say; else writes it, unless
// the index.html there is not one of this program's (it begins otherwise
// than its pages do): that one is never replaced, and said, about shown.
page_outcome put_page(int output, const text* page, const char* shown) {
    if (page_left_alone(output, shown))
        return page_outcome::foreign;
    int fd = pm_tryfileat(output, "index.html");
    if (fd >= 0) {
        static pm_buffer old;
        struct stat status;
        bool same = fstat(fd, &status) == 0 && static_cast<size_t>(status.st_size) == page->used &&
                    pread(fd, pm_reserve(&old, page->used + 1, 1), page->used, 0) == static_cast<ssize_t>(page->used) &&
                    memcmp(old.data, page->buffer.data, page->used) == 0;
        close(fd);
        if (same)
            return page_outcome::put;
    }
    return pm_writefileat(output, "index.html", page->buffer.data, page->used, nullptr, false) == 0 ? page_outcome::put
                                                                                                      : page_outcome::failed;
}

void count_page(page_counts* counts, page_outcome outcome) {
    counts->failed += outcome == page_outcome::failed;
    counts->foreign += outcome == page_outcome::foreign;
}

}  // namespace

page_found find_page(int output) {
    int fd = pm_tryfileat(output, "index.html");
    // A link, a directory or a device in its place is no page of ours.
    if (fd < 0)
        return errno == ENOENT ? page_found::none : page_found::another;
    char start[sizeof page_head - 1];
    bool ours = pread(fd, start, sizeof start, 0) == static_cast<ssize_t>(sizeof start) &&
                memcmp(start, page_head, sizeof start) == 0;
    close(fd);
    return ours ? page_found::ours : page_found::another;
}

bool page_left_alone(int output, const char* shown) {
    bool alone = find_page(output) == page_found::another;
    if (alone)
        pm_message(shown, "was not written by xvpics-to-png: left as it is", 0);
    return alone;
}

page_counts write_indexes(const worker_state* state, bool recursive, bool source_is_xvpics, const failure_log* failures) {
    static source_walk walk;
    static batch_task folder;
    static text paths, names, page, root_page;
    static pm_buffer folder_buffer, offsets, shown;
    page_counts counts = {};
    size_t count = 0;
    // The folders of the run that hold PNGs made here, in the walk's order.
    start_walk(&walk, state->source_root, state->source_shown, recursive, source_is_xvpics, true);
    walk.folders_only = true;
    paths.used = 0;
    while (next_task(&walk, &folder)) {
        const char* failed = nullptr;
        int output = open_output_of(state->output_root, folder.dir, false, &failed);
        if (output < 0)
            continue;
        size_t pngs = list_pngs(output, &names, &offsets);
        close(output);
        if (pngs == 0)
            continue;
        char below[4096];
        output_dir_of(folder.dir, below);
        if (catalogue_folder* known = find_folder(state->known, below))
            known->paged = true;
        add_folder(&folder_buffer, &count, &paths, below, folder.dir, pngs, true);
    }
    // The folders that earlier runs made pages of, from another SOURCE_DIR
    // or not listed by this run: on the top page too, as they last were.
    for (size_t f = 0; f < state->known->folder_count; ++f) {
        const catalogue_folder* known = folder_at(state->known, f);
        if (known->paged || known->dropped || known->below[0] == '\0')
            continue;
        const char* failed = nullptr;
        int output = pm_trypathat(state->output_root, known->below, false, &failed);
        size_t pngs = output >= 0 ? list_pngs(output, &names, &offsets) : 0;
        if (output >= 0)
            close(output);
        if (pngs == 0)
            continue;
        folder_entry* entry = add_folder(&folder_buffer, &count, &paths, known->below, known->dir, pngs, false);
        entry->gone = known->gone;
        entry->failed = known->failed;
    }
    auto* list = static_cast<folder_entry*>(folder_buffer.data);
    bool root_listed = false;
    for (size_t f = 0; f < count; ++f) {
        folder_entry* entry = &list[f];
        const char* below = at(&paths, entry->below);
        const char* dir = at(&paths, entry->source);
        if (!entry->paged)
            continue;
        root_listed = root_listed || *below == '\0';
        const char* failed = nullptr;
        int output = open_output_of(state->output_root, dir, false, &failed);
        int source = output < 0 ? -1 : pm_trypathat(state->source_root, dir, false, &failed);
        // The originals lie beside a .xvpics: in the folder above it.
        const char* base = strrchr(dir, '/');
        bool beside = strcmp(base != nullptr ? base + 1 : dir, ".xvpics") == 0 || (*dir == '\0' && source_is_xvpics);
        int originals = source >= 0 && beside ? pm_trydirat(source, "..") : -1;
        if (output < 0 || source < 0) {
            ++counts.failed;
            if (output >= 0)
                close(output);
            continue;
        }
        size_t pngs = list_pngs(output, &names, &offsets);
        page.used = 0;
        add(&page, page_head);
        add_shown(&page, shown_output(&shown, state->output_shown, dir, ""));
        add(&page, page_style);
        add(&page, "<h1>");
        add_shown(&page, shown_output(&shown, state->output_shown, dir, ""));
        add(&page, "</h1>\n<nav>");
        if (*below != '\0') {
            add(&page, "<a class=\"top\" href=\"");
            add_up(&page, below);
            add(&page, "index.html\">");
            add_shown(&page, state->output_shown);
            add(&page, "</a>");
            // Up to the nearest folder above with a page of its own.
            size_t nearest = 0;
            const char* parent = nullptr;
            for (size_t g = 0; g < count; ++g) {
                const char* other = at(&paths, list[g].below);
                size_t length = strlen(other);
                if (g != f && length > nearest && strncmp(below, other, length) == 0 && below[length] == '/') {
                    nearest = length;
                    parent = other;
                }
            }
            if (parent != nullptr) {
                add(&page, " <a class=\"up\" href=\"");
                add_up(&page, below + nearest + 1);
                add(&page, "index.html\">");
                add_shown(&page, parent);
                add(&page, "</a>");
            }
        }
        // The pages of the folders below this one (OUTPUT_DIR's lists them
        // all in its table).
        size_t below_length = strlen(below);
        for (size_t g = 0; g < count && below_length > 0; ++g) {
            const char* other = at(&paths, list[g].below);
            if (g == f || strncmp(other, below, below_length) != 0 || other[below_length] != '/')
                continue;
            const char* rest = other + (below_length > 0 ? below_length + 1 : 0);
            add(&page, " <a class=\"sub\" href=\"");
            add_url(&page, rest);
            add(&page, "/index.html\">");
            add_shown(&page, rest);
            add(&page, "</a>");
        }
        add(&page, "</nav>\n<ul class=\"sheet\">\n");
        unsigned long gone = 0;
        const auto* order = static_cast<const size_t*>(offsets.data);
        for (size_t i = 0; i < pngs; ++i) {
            const char* name = at(&names, order[i]);
            char png_name[256];
            sheet_png png;
            if (!png_name_of(name, png_name) || !read_png(output, png_name, &png))
                continue;
            struct stat original;
            bool lost = originals >= 0 && fstatat(originals, name, &original, AT_SYMLINK_NOFOLLOW) != 0;
            gone += lost;
            // Small pictures are drawn at twice their size, pixels kept sharp.
            unsigned scale = png.width <= 60 && png.height <= 60 ? 2 : 1;
            add(&page, "<li><a href=\"");
            add_url(&page, png_name);
            add(&page, "\"><img src=\"");
            add_url(&page, png_name);
            add(&page, "\" width=\"");
            add_number(&page, png.width * scale);
            add(&page, "\" height=\"");
            add_number(&page, png.height * scale);
            add(&page, "\" alt=\"\"></a><span class=\"name\">");
            add_shown(&page, name);
            add(&page, "</span><span class=\"info\">");
            add_html(&page, png.comment);
            add(&page, "</span>");
            if (lost)
                add(&page, "<span class=\"gone\">the original is gone</span>");
            add(&page, "</li>\n");
        }
        add(&page, "</ul>\n");
        // The thumbnails of the folder that failed, and why.
        unsigned long without = 0;
        for (size_t i = 0; i < failures->count; ++i) {
            const char* failed_dir = at_log(failures, i, 0);
            if (strcmp(failed_dir, dir) != 0)
                continue;
            add(&page, without == 0 ? "<h2>Failed</h2>\n<ul class=\"failed\">\n" : "");
            add(&page, "<li><span class=\"name\">");
            add_shown(&page, at_log(failures, i, 1));
            add(&page, "</span>: <span class=\"why\">");
            add_shown(&page, at_log(failures, i, 2));
            add(&page, "</span></li>\n");
            ++without;
        }
        if (without > 0)
            add(&page, "</ul>\n");
        entry->gone = gone;
        entry->failed = without;
        count_folder(below, static_cast<uint32_t>(pngs), static_cast<uint32_t>(gone), static_cast<uint32_t>(without));
        add(&page, "<p class=\"summary\">");
        add_number(&page, pngs);
        add(&page, " thumbnails");
        if (beside) {
            add(&page, ", ");
            add_number(&page, gone);
            add(&page, " of them with the original gone");
        }
        add(&page, ", ");
        add_number(&page, without);
        add(&page, " failed.</p>\n");
        // OUTPUT_DIR's own page is written last, with the tree's folders.
        if (*below == '\0') {
            root_page.used = 0;
            add(&root_page, static_cast<const char*>(page.buffer.data), page.used);
        } else {
            add(&page, "</body>\n</html>\n");
            count_page(&counts, put_page(output, &page, shown_output(&shown, state->output_shown, dir, "index.html")));
        }
        if (originals >= 0)
            close(originals);
        close(source);
        close(output);
    }
    // OUTPUT_DIR: its own thumbnails where it has any, then every folder.
    if (!root_listed) {
        root_page.used = 0;
        add(&root_page, page_head);
        add_shown(&root_page, state->output_shown);
        add(&root_page, page_style);
        add(&root_page, "<h1>");
        add_shown(&root_page, state->output_shown);
        add(&root_page, "</h1>\n");
    }
    text* top = &root_page;
    if (count > (root_listed ? 1u : 0u))
        add(top, "<h2>Folders</h2>\n<table>\n<tr><th>folder</th><th>thumbnails</th><th>originals gone</th>"
                 "<th>failed</th></tr>\n");
    for (size_t f = 0; f < count; ++f) {
        const char* below = at(&paths, list[f].below);
        if (*below == '\0')
            continue;
        add(top, "<tr><td><a href=\"");
        add_url(top, below);
        add(top, "/index.html\">");
        add_shown(top, below);
        add(top, "</a></td><td>");
        add_number(top, list[f].pngs);
        add(top, "</td><td>");
        add_number(top, list[f].gone);
        add(top, "</td><td>");
        add_number(top, list[f].failed);
        add(top, "</td></tr>\n");
    }
    if (count > (root_listed ? 1u : 0u))
        add(top, "</table>\n");
    add(top, "</body>\n</html>\n");
    count_page(&counts, put_page(state->output_root, top, shown_name(&shown, state->output_shown, "", "index.html")));
    return counts;
}
