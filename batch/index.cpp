#include "index.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "png.h"
#include "record.h"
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

// A name as the user knows it, as text: only what cannot be shown escaped,
// visibly (a control, a bidirectional control, a byte that is not UTF-8
// as \377); a long path in pieces that the escaper takes, cut between
// characters.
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
        add_html(t, pm_escaped(&escaped, piece, false, false));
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

// The folders of a dry run's PNGs to be made or deleted, one a PNG, each
// with its zero byte, and, once sorted, where each begins.
struct {
    text folders;
    pm_buffer starts;
    size_t count;
    bool sorted;
} pending;

// How many PNGs of the folder below a dry run would make or delete.
size_t pending_of(const char* below) {
    auto* starts = static_cast<size_t*>(pending.starts.data);
    if (!pending.sorted && pending.count > 1) {
        qsort(starts, pending.count, sizeof(size_t), [](const void* a, const void* b) {
            return strcmp(at(&pending.folders, *static_cast<const size_t*>(a)), at(&pending.folders, *static_cast<const size_t*>(b)));
        });
        pending.sorted = true;
    }
    size_t low = 0, high = pending.count;
    while (low < high) {
        size_t middle = (low + high) / 2;
        if (strcmp(at(&pending.folders, starts[middle]), below) < 0)
            low = middle + 1;
        else
            high = middle;
    }
    size_t end = low;
    while (end < pending.count && strcmp(at(&pending.folders, starts[end]), below) == 0)
        ++end;
    return end - low;
}

// A PNG of this program's on a sheet: its name (without ".png") and its
// text, offsets into the sheet's texts, and its size.
struct sheet_item {
    size_t name, comment;
    uint32_t width, height;
    timespec modified;  // the thumbnail's, as its PNG records it
};

// The PNGs made here in the folder output, whose PNGs go to below, in the
// names' natural order, into items, their texts into texts: as this run found them (its
// catalogue), else as each PNG's head and its chunks' headers tell, never
// its pixels, whatever its size.
size_t list_sheet(int output, const char* below, text* texts, pm_buffer* items) {
    texts->used = 0;
    size_t count = 0;
    DIR* listing = pm_listdir(output);
    while (const dirent* entry = listing != nullptr ? readdir(listing) : nullptr) {
        char name[256];
        if (!thumbnail_of_png(entry->d_name, name))
            continue;
        static catalogue_entry known;
        static png_facts png;
        sheet_item item = {0, 0, 0, 0, {0, 0}};
        const char* comment = nullptr;
        size_t comment_length = 0;
        if (find_run_entry(below, name, &known)) {
            item.width = known.facts.width;
            item.height = known.facts.height;
            item.modified = known.facts.modified;
            comment = known.comment;
            comment_length = known.facts.comment_length;
        } else {
            int fd = pm_tryfileat(output, entry->d_name);
            bool made = fd >= 0 && png_read_facts(fd, &png, true);
            if (fd >= 0)
                close(fd);
            if (!made)
                continue;
            item.width = png.width;
            item.height = png.height;
            item.modified = {static_cast<time_t>(png.record.seconds), static_cast<long>(png.record.nanoseconds)};
            comment = png.comment;
            comment_length = png.comment_length;
        }
        item.name = texts->used;
        add(texts, name);
        add(texts, "", 1);
        item.comment = texts->used;
        add(texts, comment, comment_length);
        add(texts, "", 1);
        auto* list = static_cast<sheet_item*>(pm_grow(items, count * sizeof(sheet_item), count + 1, sizeof(sheet_item)));
        list[count++] = item;
    }
    if (listing != nullptr)
        closedir(listing);
    static const text* sorting;
    sorting = texts;
    if (count > 1)
        qsort(items->data, count, sizeof(sheet_item), [](const void* a, const void* b) {
        return natural_compare(at(sorting, static_cast<const sheet_item*>(a)->name),
                               at(sorting, static_cast<const sheet_item*>(b)->name));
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
    bool between;          // no folder of thumbnails: on the way to some below it
};

// A folder with a page onto the list of count in buffer, its paths into paths.
folder_entry* add_folder(pm_buffer* buffer, size_t* count, text* paths, const char* below, const char* dir,
                         unsigned long pngs, bool paged) {
    folder_entry entry = {paths->used, 0, pngs, 0, 0, paged, false};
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
    "ul.sheet .name, .info, .gone, .newer { font-size: 12px; text-align: center; overflow-wrap: anywhere; "
    "white-space: pre-wrap; }\n"
    ".info { color: #555; } .gone { color: #a00; } .newer { color: #a60; }\n"
    "nav ol.path { list-style: none; padding: 0; margin: 0 0 0.5em; display: flex; flex-wrap: wrap; }\n"
    "nav ol.path li + li::before { content: \" / \"; color: #888; white-space: pre; }\n"
    "nav ul.below { list-style: none; padding: 0; margin: 0; display: flex; flex-wrap: wrap; gap: 4px 14px; }\n"
    "ul.failed, ul.skipped { font-size: 13px; } ul.failed .name, ul.skipped .name { font-size: inherit; }\n"
    "tr.totals { border-top: 1px solid #ccc; }\n"
    "table { border-collapse: collapse; } td, th { padding: 2px 8px; text-align: left; }\n"
    "td.strip img { image-rendering: pixelated; margin-right: 4px; vertical-align: middle; }\n"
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

// Whether the got bytes read from the start of an index.html begin as
// every page of this program's does.
bool begins_as_page(const char* bytes, ssize_t got) {
    return got >= static_cast<ssize_t>(sizeof page_head - 1) && memcmp(bytes, page_head, sizeof page_head - 1) == 0;
}

// An index.html of someone else's, said about shown: it is left alone.
void say_left_alone(const char* shown) {
    pm_message(shown, "was not written by xvpics-to-png: left as it is", 0);
}

// Whether the page is already there as bytes say; else writes it, unless
// the index.html there is not one of this program's (it begins otherwise
// than its pages do): that one is never replaced, and said, about shown.
page_outcome put_page(int output, const text* page, const char* shown, bool dry_run, bool pending) {
    // A dry run into a folder still to be made would make its page.
    int fd = output >= 0 ? pm_tryfileat(output, "index.html") : -1;
    // A link, a directory or a device in its place is no page of ours.
    bool ours = output < 0 || (fd < 0 && errno == ENOENT);
    if (fd >= 0) {
        static pm_buffer old;
        struct stat status;
        auto* bytes = static_cast<char*>(pm_reserve(&old, page->used > sizeof page_head ? page->used : sizeof page_head, 1));
        size_t want = fstat(fd, &status) == 0 && static_cast<size_t>(status.st_size) == page->used ? page->used
                                                                                                      : sizeof page_head - 1;
        ssize_t got = pread(fd, bytes, want, 0);
        close(fd);
        ours = begins_as_page(bytes, got);
        if (ours && !pending && want == page->used && got == static_cast<ssize_t>(want) &&
            memcmp(bytes, page->buffer.data, want) == 0)
            return page_outcome::put;
    }
    if (!ours) {
        say_left_alone(shown);
        return page_outcome::foreign;
    }
    if (dry_run) {
        pm_listname("", shown);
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
    bool ours = begins_as_page(start, pread(fd, start, sizeof start, 0));
    close(fd);
    return ours ? page_found::ours : page_found::another;
}

bool page_left_alone(int output, const char* shown) {
    bool alone = find_page(output) == page_found::another;
    if (alone)
        say_left_alone(shown);
    return alone;
}

namespace {

// The folders with a page: gathered, then sorted by where they lie below
// OUTPUT_DIR, so that the folders below one are those that follow it.
struct folder_list {
    pm_buffer entries;  // folder_entry each
    size_t count;
    text paths;
    pm_buffer order;    // the entries' places, sorted by their bytes, for lookups
    pm_buffer natural;  // and in the natural order, as a person reads them
};

folder_entry* entry_at(const folder_list* list, size_t i) {
    return &static_cast<folder_entry*>(list->entries.data)[i];
}

const char* below_of(const folder_list* list, size_t i) {
    return at(&list->paths, entry_at(list, i)->below);
}

const size_t* sorted_places(const folder_list* list) {
    return static_cast<const size_t*>(list->order.data);
}

// The entries the run's walk and workers skipped, and why (none where
// not kept).
const failure_log* skips = nullptr;

// Whether the log holds an entry of the folder dir.
bool failed_in(const failure_log* failures, const char* dir) {
    for (size_t i = 0; i < failures->count; ++i)
        if (strcmp(at_log(failures, i, 0), dir) == 0)
            return true;
    return false;
}

// The folders of the run (those the walk entered) that hold PNGs made
// here, and those that earlier runs made pages of (from another
// SOURCE_DIR, or not listed by this run), as they last were.
void gather_folders(const worker_state* state, const source_walk* walk, const failure_log* failures, folder_list* list) {
    static text names;
    static pm_buffer items;
    list->count = 0;
    list->paths.used = 0;
    const char* folders = static_cast<const char*>(walk->folders.data);
    for (size_t at = 0; at < walk->folders_used; at += strlen(folders + at) + 1) {
        const char* dir = folders + at;
        char below[4096];
        output_dir_of(dir, below);
        // Where this run has entries (or a dry run would make PNGs) its
        // PNGs stand; else they are looked for.
        size_t pngs = run_entries_of(below) + pending_of(below);
        const char* failed = nullptr;
        int output = pngs == 0 ? open_output_of(state->output_root, dir, false, &failed) : -1;
        // A page of its that stands is written again with its PNGs gone,
        // so that it shows none that is not there.
        bool page_stands = false;
        if (output >= 0) {
            pngs = list_sheet(output, below, &names, &items);
            page_stands = pngs == 0 && find_page(output) == page_found::ours;
            close(output);
        }
        // A folder whose every thumbnail failed (or was skipped) has its
        // page, of its failures.
        if (pngs == 0 && !page_stands && !failed_in(failures, dir) && !failed_in(skips, dir))
            continue;
        if (catalogue_folder* known = find_folder(state->known, below))
            known->paged = true;
        add_folder(&list->entries, &list->count, &list->paths, below, dir, pngs, true);
    }
    for (size_t f = 0; f < state->known->folder_count; ++f) {
        const catalogue_folder* known = folder_at(state->known, f);
        if (known->paged || known->dropped || known->below[0] == '\0')
            continue;
        const char* failed = nullptr;
        int output = pm_trypathat(state->output_root, known->below, false, &failed);
        size_t pngs = output >= 0 ? list_sheet(output, known->below, &names, &items) : 0;
        if (output >= 0)
            close(output);
        if (pngs == 0)
            continue;
        folder_entry* entry = add_folder(&list->entries, &list->count, &list->paths, known->below, known->dir, pngs, false);
        entry->gone = known->gone;
        entry->failed = known->failed;
    }
}

// The list's places sorted by bytes, for lookups, and in natural order.
void sort_folders(folder_list* list) {
    auto* order = static_cast<size_t*>(pm_reserve(&list->order, list->count + 1, sizeof(size_t)));
    for (size_t i = 0; i < list->count; ++i)
        order[i] = i;
    static const folder_list* sorting;
    sorting = list;
    qsort(order, list->count, sizeof(size_t), [](const void* a, const void* b) {
        return strcmp(below_of(sorting, *static_cast<const size_t*>(a)), below_of(sorting, *static_cast<const size_t*>(b)));
    });
    auto* natural = static_cast<size_t*>(pm_reserve(&list->natural, list->count + 1, sizeof(size_t)));
    memcpy(natural, order, list->count * sizeof(size_t));
    qsort(natural, list->count, sizeof(size_t), [](const void* a, const void* b) {
        return natural_compare(below_of(sorting, *static_cast<const size_t*>(a)), below_of(sorting, *static_cast<const size_t*>(b)));
    });
}

// The first place in the sorted list whose folder is not before key.
size_t lower_bound(const folder_list* list, const char* key, size_t length) {
    const size_t* order = sorted_places(list);
    size_t low = 0, high = list->count;
    while (low < high) {
        size_t middle = (low + high) / 2;
        if (strncmp(below_of(list, order[middle]), key, length) < 0)
            low = middle + 1;
        else
            high = middle;
    }
    return low;
}

// The folder of the list at below's first length bytes, or null.
const char* listed(const folder_list* list, const char* below, size_t length) {
    size_t place = lower_bound(list, below, length);
    if (place == list->count)
        return nullptr;
    const char* other = below_of(list, sorted_places(list)[place]);
    return strlen(other) == length && strncmp(other, below, length) == 0 ? other : nullptr;
}

// A page's way: its path from OUTPUT_DIR, each folder above it a link to
// its page and its own name plain, and the folders right below it, in
// their natural order, in a list of their own.
void add_nav(text* page, const worker_state* state, const folder_list* list, const char* below) {
    add(page, "<nav>\n<ol class=\"path\">");
    add(page, *below != '\0' ? "<li><a href=\"" : "<li>");
    if (*below != '\0') {
        add_up(page, below);
        add(page, "index.html\">");
    }
    add_shown(page, state->output_shown);
    add(page, *below != '\0' ? "</a></li>" : "</li>");
    for (const char* part = below; *part != '\0';) {
        const char* end = strchr(part, '/');
        size_t length = end != nullptr ? static_cast<size_t>(end - part) : strlen(part);
        char name[256];
        snprintf(name, sizeof name, "%.*s", static_cast<int>(length < 255 ? length : 255), part);
        add(page, end != nullptr ? "<li><a href=\"" : "<li>");
        if (end != nullptr) {
            add_up(page, end + 1);
            add(page, "index.html\">");
        }
        add_shown(page, name);
        add(page, end != nullptr ? "</a></li>" : "</li>");
        part = end != nullptr ? end + 1 : part + length;
    }
    add(page, "</ol>\n");
    // The folders below it follow it in the list sorted by bytes; those
    // right below it are shown, in their natural order.
    size_t length = strlen(below);
    const size_t* order = sorted_places(list);
    static pm_buffer subs_buffer;
    auto* subs = static_cast<size_t*>(pm_reserve(&subs_buffer, list->count + 1, sizeof(size_t)));
    size_t sub_count = 0;
    for (size_t place = length > 0 ? lower_bound(list, below, length) : 0; place < list->count; ++place) {
        const char* other = below_of(list, order[place]);
        if (strncmp(other, below, length) != 0)
            break;
        const char* rest = other + length + (length > 0);
        if ((length == 0 || other[length] == '/') && *rest != '\0' && strchr(rest, '/') == nullptr)
            subs[sub_count++] = order[place];
    }
    static const folder_list* sorting;
    sorting = list;
    qsort(subs, sub_count, sizeof(size_t), [](const void* a, const void* b) {
        return natural_compare(below_of(sorting, *static_cast<const size_t*>(a)), below_of(sorting, *static_cast<const size_t*>(b)));
    });
    if (sub_count > 0)
        add(page, "<ul class=\"below\">");
    for (size_t i = 0; i < sub_count; ++i) {
        const char* rest = below_of(list, subs[i]) + length + (length > 0);
        add(page, "<li><a href=\"");
        add_url(page, rest);
        add(page, "/index.html\">");
        add_shown(page, rest);
        add(page, "</a></li>");
    }
    if (sub_count > 0)
        add(page, "</ul>\n");
    add(page, "</nav>\n");
}

// Each folder on the way from OUTPUT_DIR to a folder of the list that is
// not on it itself, onto it: its page lists the folders below it, so that
// the way up never skips a level.
void add_folders_between(folder_list* list) {
    static text between;
    static pm_buffer starts_buffer;
    between.used = 0;
    size_t count = 0;
    for (size_t i = 0; i < list->count; ++i) {
        const char* below = below_of(list, i);
        for (const char* slash = strchr(below, '/'); slash != nullptr; slash = strchr(slash + 1, '/')) {
            auto length = static_cast<size_t>(slash - below);
            if (listed(list, below, length) != nullptr)
                continue;
            auto* starts = static_cast<size_t*>(pm_grow(&starts_buffer, count * sizeof(size_t), count + 1, sizeof(size_t)));
            starts[count++] = between.used;
            add(&between, below, length);
            add(&between, "", 1);
        }
    }
    auto* starts = static_cast<size_t*>(starts_buffer.data);
    static const text* sorting;
    sorting = &between;
    if (count > 1)
        qsort(starts, count, sizeof(size_t), [](const void* a, const void* b) {
        return strcmp(at(sorting, *static_cast<const size_t*>(a)), at(sorting, *static_cast<const size_t*>(b)));
    });
    for (size_t i = 0; i < count; ++i)
        if (i == 0 || strcmp(at(&between, starts[i]), at(&between, starts[i - 1])) != 0)
            add_folder(&list->entries, &list->count, &list->paths, at(&between, starts[i]), "", 0, true)->between = true;
}

// What a sheet counts of its PNGs.
struct sheet_counts {
    unsigned long pngs;
    unsigned long gone;    // originals no longer beside the .xvpics
    unsigned long newer;   // originals changed since their thumbnails were made
};

// The way from the directory from to the directory to (both absolute,
// real paths), as a relative link ending in a slash, into way: up to their
// common folder, then down; false where either is not absolute.
bool way_between(const char* from, const char* to, char way[8192]) {
    if (from[0] != '/' || to[0] != '/')
        return false;
    size_t common = 0;
    for (size_t i = 0;; ++i) {
        bool from_ends = from[i] == '\0' || from[i] == '/', to_ends = to[i] == '\0' || to[i] == '/';
        if (from_ends && to_ends)
            common = i;
        if (from[i] != to[i] || from[i] == '\0')
            break;
    }
    size_t used = 0;
    for (const char* p = from + common; *p != '\0'; ++p)
        if (*p == '/' && p[1] != '\0')
            used += static_cast<size_t>(snprintf(way + used, 8192 - used, "../"));
    const char* rest = to + common;
    while (*rest == '/')
        ++rest;
    int written = snprintf(way + used, 8192 - used, "%s%s", rest, *rest != '\0' ? "/" : "");
    return written >= 0 && used + static_cast<size_t>(written) < 8192;
}

bool later(const timespec& a, const timespec& b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// The folder output's PNGs at their size, by name, each with its name and
// text, and where originals (-1: not beside a .xvpics) says the original
// is gone, or newer than its thumbnail (XV would make it again), that too.
// Each leads to its original where that stands (to_originals: the way
// there from the page, null for none), else to its PNG.
sheet_counts add_sheet(text* page, int output, const char* below, int originals, const char* to_originals) {
    static text texts;
    static pm_buffer items;
    sheet_counts counts = {list_sheet(output, below, &texts, &items), 0, 0};
    add(page, "<ul class=\"sheet\">\n");
    for (size_t i = 0; i < counts.pngs; ++i) {
        const sheet_item* item = &static_cast<const sheet_item*>(items.data)[i];
        const char* name = at(&texts, item->name);
        char png_name[256];
        if (!png_name_of(name, png_name))
            continue;
        struct stat original;
        bool stands = originals >= 0 && fstatat(originals, name, &original, AT_SYMLINK_NOFOLLOW) == 0;
        bool lost = originals >= 0 && !stands;
        bool newer = stands && later(original.st_mtim, item->modified);
        counts.gone += lost;
        counts.newer += newer;
        // Small pictures are drawn at twice their size, pixels kept sharp.
        unsigned scale = item->width <= 60 && item->height <= 60 ? 2 : 1;
        // The picture leads to its original where it stands, else to its PNG.
        add(page, "<li><a href=\"");
        if (stands && to_originals != nullptr) {
            add_url(page, to_originals);
            add_url(page, name);
        } else {
            add_url(page, png_name);
        }
        add(page, "\"><img src=\"");
        add_url(page, png_name);
        add(page, "\" width=\"");
        add_number(page, item->width * scale);
        add(page, "\" height=\"");
        add_number(page, item->height * scale);
        add(page, "\" alt=\"\"></a><span class=\"name\">");
        add_shown(page, name);
        add(page, "</span><span class=\"info\">");
        add_html(page, at(&texts, item->comment));
        add(page, "</span>");
        if (lost)
            add(page, "<span class=\"gone\">the original is gone</span>");
        if (newer)
            add(page, "<span class=\"newer\">The original is newer than its thumbnail</span>");
        add(page, "</li>\n");
    }
    add(page, "</ul>\n");
    return counts;
}

// The entries of the folder dir in log (failures, or skipped entries),
// under heading, in the names' natural order, with what was said of each:
// how many.
unsigned long add_logged(text* page, const failure_log* log, const char* dir, const char* heading, const char* kind) {
    static pm_buffer order_buffer;
    auto* order = static_cast<size_t*>(pm_reserve(&order_buffer, log->count + 1, sizeof(size_t)));
    size_t count = 0;
    for (size_t i = 0; i < log->count; ++i)
        if (strcmp(at_log(log, i, 0), dir) == 0)
            order[count++] = i;
    static const failure_log* sorting;
    sorting = log;
    qsort(order, count, sizeof(size_t), [](const void* a, const void* b) {
        return natural_compare(at_log(sorting, *static_cast<const size_t*>(a), 1), at_log(sorting, *static_cast<const size_t*>(b), 1));
    });
    if (count > 0) {
        add(page, "<h2>");
        add(page, heading);
        add(page, "</h2>\n<ul class=\"");
        add(page, kind);
        add(page, "\">\n");
    }
    for (size_t i = 0; i < count; ++i) {
        add(page, "<li><span class=\"name\">");
        add_shown(page, at_log(log, order[i], 1));
        add(page, "</span>: <span class=\"why\">");
        add_shown(page, at_log(log, order[i], 2));
        add(page, "</span></li>\n");
    }
    if (count > 0)
        add(page, "</ul>\n");
    return count;
}

void start_page(text* page, const char* title) {
    page->used = 0;
    add(page, page_head);
    add_shown(page, title);
    add(page, page_style);
    add(page, "<h1>");
    add_shown(page, title);
    add(page, "</h1>\n");
}

// The page of the folder of the list at i, into page: false where its
// folders cannot be opened (its PNGs' made where make is set). Its counts go to its entry, and to the
// catalogue.
bool folder_page(const worker_state* state, const folder_list* list, size_t i, const failure_log* failures,
                 bool source_is_xvpics, bool make, text* page, int* output) {
    static pm_buffer shown;
    folder_entry* entry = entry_at(list, i);
    const char* below = at(&list->paths, entry->below);
    const char* dir = at(&list->paths, entry->source);
    const char* failed = nullptr;
    *output = open_output_of(state->output_root, dir, false, &failed);
    // A folder of failures alone has no folder of PNGs yet: made for its page.
    if (*output < 0 && errno == ENOENT && make)
        *output = open_output_of(state->output_root, dir, true, &failed);
    int source = *output < 0 ? -1 : pm_trypathat(state->source_root, dir, false, &failed);
    if (source < 0) {
        if (*output >= 0)
            close(*output);
        return false;
    }
    // The originals lie beside a .xvpics: in the folder above it.
    bool beside = is_xvpics_path(dir) || (*dir == '\0' && source_is_xvpics);
    int originals = beside ? pm_trydirat(source, "..") : -1;
    // The originals' folder and the page's, by their real paths.
    char from[8192], to[8192], way[8192];
    const char* dir_end = strrchr(dir, '/');
    snprintf(from, sizeof from, "%s%s%s", state->output_real, *below != '\0' ? "/" : "", below);
    snprintf(to, sizeof to, "%s%s%.*s", state->source_real, dir_end != nullptr ? "/" : "",
             dir_end != nullptr ? static_cast<int>(dir_end - dir) : 0, dir);
    if (*dir == '\0') {
        // SOURCE_DIR is the .xvpics: its originals lie in the folder above.
        char* slash = strrchr(to, '/');
        if (slash != nullptr)
            slash[slash == to] = '\0';
    }
    bool linked = beside && way_between(from, to, way);
    start_page(page, shown_output(&shown, state->output_shown, dir, ""));
    add_nav(page, state, list, below);
    sheet_counts sheet = add_sheet(page, *output, below, originals, linked ? way : nullptr);
    entry->pngs = sheet.pngs;
    entry->gone = sheet.gone;
    entry->failed = add_logged(page, failures, dir, "Failed", "failed");
    unsigned long skipped = add_logged(page, skips, dir, "Skipped", "skipped");
    add(page, "<p class=\"summary\">");
    add_number(page, sheet.pngs);
    add(page, sheet.pngs == 1 ? " thumbnail" : " thumbnails");
    if (beside) {
        add(page, ", ");
        add_number(page, sheet.gone);
        add(page, " of them with the original gone");
        if (sheet.newer > 0) {
            add(page, ", ");
            add_number(page, sheet.newer);
            add(page, sheet.newer == 1 ? " with an original newer than its thumbnail" : " with originals newer than their thumbnails");
        }
    }
    add(page, ", ");
    add_number(page, entry->failed);
    add(page, " failed");
    if (skipped > 0) {
        add(page, ", ");
        add_number(page, skipped);
        add(page, " skipped");
    }
    add(page, ".</p>\n");
    if (originals >= 0)
        close(originals);
    close(source);
    return true;
}

// The page of a folder on the way to folders below it (below, under
// OUTPUT_DIR), into page: its path and the folders below it.
bool between_page(const worker_state* state, const folder_list* list, const char* below, text* page, int* output) {
    static pm_buffer shown;
    const char* failed = nullptr;
    *output = pm_trypathat(state->output_root, below, false, &failed);
    if (*output < 0)
        return false;
    start_page(page, shown_name(&shown, state->output_shown, below, ""));
    add_nav(page, state, list, below);
    return true;
}

// OUTPUT_DIR's table of every folder of the list, in their natural order,
// each with its counts and its first pictures, and the totals.
void add_folder_table(text* top, const folder_list* list) {
    const auto* order = static_cast<const size_t*>(list->natural.data);
    unsigned long pngs = 0, gone = 0, failed = 0;
    bool any = false;
    for (size_t place = 0; place < list->count; ++place) {
        const folder_entry* entry = entry_at(list, order[place]);
        const char* below = at(&list->paths, entry->below);
        if (*below == '\0' || entry->between)
            continue;
        if (!any)
            add(top, "<h2>Folders</h2>\n<table>\n<tr><th>folder</th><th>thumbnails</th><th>PNGs</th><th>originals gone</th>"
                     "<th>failed</th><th>the first</th></tr>\n");
        any = true;
        add(top, "<tr><td><a href=\"");
        add_url(top, below);
        add(top, "/index.html\">");
        add_shown(top, below);
        add(top, "</a></td><td>");
        add_number(top, entry->pngs + entry->failed);
        add(top, "</td><td>");
        add_number(top, entry->pngs);
        add(top, "</td><td>");
        add_number(top, entry->gone);
        add(top, "</td><td>");
        add_number(top, entry->failed);
        add(top, "</td><td class=\"strip\">");
        // Its first few pictures, at their size, each leading to its page.
        strip_item strip[4];
        size_t shown = first_entries(below, 4, strip);
        for (size_t i = 0; i < shown; ++i) {
            char png_name[256];
            if (!png_name_of(strip[i].name, png_name))
                continue;
            add(top, "<a href=\"");
            add_url(top, below);
            add(top, "/index.html\"><img src=\"");
            add_url(top, below);
            add(top, "/");
            add_url(top, png_name);
            add(top, "\" width=\"");
            add_number(top, strip[i].width);
            add(top, "\" height=\"");
            add_number(top, strip[i].height);
            add(top, "\" alt=\"\"></a>");
        }
        add(top, "</td></tr>\n");
        pngs += entry->pngs;
        gone += entry->gone;
        failed += entry->failed;
    }
    if (!any)
        return;
    add(top, "<tr class=\"totals\"><th>all</th><td>");
    add_number(top, pngs + failed);
    add(top, "</td><td>");
    add_number(top, pngs);
    add(top, "</td><td>");
    add_number(top, gone);
    add(top, "</td><td>");
    add_number(top, failed);
    add(top, "</td><td></td></tr>\n</table>\n");
}

}  // namespace

namespace {

// How a page went, as a page writer tells the parent in memory they share.
struct page_result {
    uint32_t pngs, gone, failed;
    uint8_t outcome;  // page_outcome, once done
    uint8_t done;
};

pid_t writers[256];
int writer_count;

// A stop while the pages are written: the writers stop too, and are
// waited for, so that no file of theirs is left in the making.
void stop_writers(int signal_number) {
    for (int i = 0; i < writer_count; ++i)
        if (writers[i] > 0)
            kill(writers[i], signal_number);
    for (int i = 0; i < writer_count; ++i)
        if (writers[i] > 0)
            while (waitpid(writers[i], nullptr, 0) < 0 && errno == EINTR) {
            }
    pm_droptemp();
    signal(signal_number, SIG_DFL);
    raise(signal_number);
}

// Writes the page of every folder of the list that is the writer's (each
// writers-th from first) but OUTPUT_DIR's own, into results.
void write_pages(const worker_state* state, const folder_list* list, const failure_log* failures, bool source_is_xvpics,
                 size_t first, size_t step, bool dry_run, page_result* results) {
    static text page;
    static pm_buffer shown;
    for (size_t i = first; i < list->count; i += step) {
        const folder_entry* entry = entry_at(list, i);
        const char* below = at(&list->paths, entry->below);
        if (!entry->paged || *below == '\0')
            continue;
        int output = -1;
        page_result* result = &results[i];
        const char* dir = at(&list->paths, entry->source);
        const char* page_shown = entry->between ? shown_name(&shown, state->output_shown, below, "index.html")
                                                : shown_output(&shown, state->output_shown, dir, "index.html");
        bool pending = pending_of(below) > 0;
        bool built = entry->between ? between_page(state, list, below, &page, &output)
                                    : folder_page(state, list, i, failures, source_is_xvpics, !dry_run, &page, &output);
        if (!built) {
            // A dry run's folder of PNGs still to be made (or one on the way
            // to one) would have its page.
            bool made = dry_run && (pending || entry->between);
            if (made)
                pm_listname("", page_shown);
            result->outcome = static_cast<uint8_t>(made ? page_outcome::put : page_outcome::failed);
        } else {
            add(&page, "</body>\n</html>\n");
            result->outcome = static_cast<uint8_t>(put_page(output, &page, page_shown, dry_run, pending));
            close(output);
        }
        result->pngs = static_cast<uint32_t>(entry->pngs);
        result->gone = static_cast<uint32_t>(entry->gone);
        result->failed = static_cast<uint32_t>(entry->failed);
        __atomic_store_n(&result->done, 1, __ATOMIC_RELEASE);
    }
}

// The pages of the list's folders but OUTPUT_DIR's, by jobs writers at
// once, into results: forked as the workers are, each takes every
// jobs-th folder; a writer that cannot be started leaves its share to the
// parent, and one that ends early leaves its pages not done.
void write_pages_at_once(const worker_state* state, const folder_list* list, const failure_log* failures,
                         bool source_is_xvpics, int jobs, bool dry_run, page_result* results) {
    struct sigaction stop = {}, before[4];
    stop.sa_handler = stop_writers;
    sigemptyset(&stop.sa_mask);
    for (int s = 0; s < 4; ++s) {
        sigaction(stop_signals[s], nullptr, &before[s]);
        if (before[s].sa_handler != SIG_IGN)
            sigaction(stop_signals[s], &stop, nullptr);
    }
    writer_count = 0;
    for (int k = 0; k < jobs; ++k) {
        pid_t pid = jobs > 1 ? fork() : -1;
        if (pid > 0) {
            writers[writer_count++] = pid;
            continue;
        }
        // A writer's stop is a stop with no worker left: as after the pool.
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            for (int s = 0; s < 4; ++s)
                if (before[s].sa_handler != SIG_IGN)
                    signal(stop_signals[s], end_by);
        }
        write_pages(state, list, failures, source_is_xvpics, static_cast<size_t>(k), static_cast<size_t>(jobs), dry_run,
                    results);
        if (pid == 0)
            _exit(0);
    }
    // Waited for, the pages done on the progress line of a terminal.
    double started = seconds_now(), shown = 0;
    for (int left = writer_count; left > 0;) {
        pid_t ended = waitpid(-1, nullptr, pm_terminal() ? WNOHANG : 0);
        for (int i = 0; i < writer_count && ended > 0; ++i)
            if (writers[i] == ended) {
                writers[i] = 0;
                --left;
            }
        if (ended > 0 || (ended < 0 && errno == EINTR))
            continue;
        if (ended < 0)
            break;
        double now = seconds_now();
        if (now - started > 1 && now - shown >= 0.1) {
            size_t done = 0, paged = 0;
            for (size_t i = 0; i < list->count; ++i) {
                paged += entry_at(list, i)->paged;
                done += __atomic_load_n(&results[i].done, __ATOMIC_ACQUIRE);
            }
            char text[64];
            snprintf(text, sizeof text, "%zu of %zu pages", done, paged);
            pm_progress(text);
            shown = now;
        }
        const timespec pause = {0, 10000000};
        nanosleep(&pause, nullptr);
    }
    pm_progress(nullptr);
    writer_count = 0;
    for (int s = 0; s < 4; ++s)
        if (before[s].sa_handler != SIG_IGN)
            sigaction(stop_signals[s], &before[s], nullptr);
}

}  // namespace

void page_pending(const char* below) {
    auto* starts = static_cast<size_t*>(
        pm_grow(&pending.starts, pending.count * sizeof(size_t), pending.count + 1, sizeof(size_t)));
    starts[pending.count++] = pending.folders.used;
    add(&pending.folders, below);
    add(&pending.folders, "", 1);
    pending.sorted = false;
}

page_counts write_indexes(const worker_state* state, const source_walk* walk, bool source_is_xvpics,
                          const failure_log* failures, int jobs, bool dry_run) {
    static folder_list list;
    static text root_page;
    static pm_buffer shown;
    page_counts counts = {};
    static failure_log none;
    skips = walk->skips != nullptr ? walk->skips : &none;
    gather_folders(state, walk, failures, &list);
    sort_folders(&list);
    add_folders_between(&list);
    sort_folders(&list);
    size_t bytes = (list.count + 1) * sizeof(page_result);
    // Without memory to share, the parent writes them all.
    void* shared = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    static pm_buffer own;
    auto* results = static_cast<page_result*>(shared != MAP_FAILED ? shared : pm_reserve(&own, bytes, 1));
    if (shared == MAP_FAILED) {
        memset(results, 0, bytes);
        jobs = 1;
    }
    write_pages_at_once(state, &list, failures, source_is_xvpics, jobs, dry_run, results);
    bool root_listed = false;
    for (size_t i = 0; i < list.count; ++i) {
        folder_entry* entry = entry_at(&list, i);
        const char* below = at(&list.paths, entry->below);
        if (!entry->paged)
            continue;
        if (*below == '\0') {
            // OUTPUT_DIR's own page is written last, with the tree's folders.
            int output = -1;
            root_listed = folder_page(state, &list, i, failures, source_is_xvpics, !dry_run, &root_page, &output);
            if (output >= 0)
                close(output);
            counts.failed += !root_listed && !dry_run;
            continue;
        }
        const page_result* result = &results[i];
        if (!result->done) {
            ++counts.failed;  // its writer ended before it
            continue;
        }
        entry->pngs = result->pngs;
        entry->gone = result->gone;
        entry->failed = result->failed;
        count_folder(below, result->pngs, result->gone, result->failed);
        count_page(&counts, static_cast<page_outcome>(result->outcome));
    }
    if (shared != MAP_FAILED)
        munmap(shared, bytes);
    if (!root_listed)
        start_page(&root_page, state->output_shown);
    add_folder_table(&root_page, &list);
    add(&root_page, "</body>\n</html>\n");
    count_page(&counts, put_page(state->output_root, &root_page, shown_name(&shown, state->output_shown, "", "index.html"),
                                 dry_run, pending.count > 0));
    return counts;
}
