// The catalogue's file, every number little-endian:
//   "xvpics-to-png catalogue\n", its format (u32), the counts of entries
//   and of folders (u32 each);
//   each entry: its folder's place (u32); the thumbnail's size, inode and
//   device (u64 each); its modification, status-change and seen times
//   (i64 seconds, u32 nanoseconds each); its PNG's size (u64) and
//   modification time; width and height (u32 each); options (u8); the
//   lengths of its name (u8) and comment (u16); then the name, a zero
//   byte, and the comment;
//   each folder: its device (u64); pngs, gone, failed (u32 each); then
//   below, source and dir, each its length (u16), its bytes, a zero byte;
//   the CRC-32 of all that comes before it (u32).
// Where anything of that does not hold, the whole file is left out.
#include "catalogue.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libdeflate.h>

#include "names.h"

namespace {

constexpr char magic[] = "xvpics-to-png catalogue\n";
constexpr size_t magic_length = sizeof magic - 1;
constexpr uint32_t format = 1;
constexpr size_t head_length = magic_length + 12;
constexpr size_t entry_fixed = 4 + 3 * 8 + 3 * 12 + 8 + 12 + 8 + 1 + 1 + 2 + 1;
constexpr size_t folder_fixed = 8 + 3 * 4 + 3 * 3;
// Far beyond what any archive needs (some 150 bytes a thumbnail), and what
// is read whole into memory.
constexpr uint64_t most_bytes = uint64_t{1} << 30;

// Bytes read in order, with a check of each against the end.
struct reader {
    const unsigned char* at;
    const unsigned char* end;
    bool ok;
};

const unsigned char* take(reader* r, size_t count) {
    if (!r->ok || static_cast<size_t>(r->end - r->at) < count) {
        r->ok = false;
        return nullptr;
    }
    const unsigned char* p = r->at;
    r->at += count;
    return p;
}

uint64_t get(reader* r, int bytes) {
    const unsigned char* p = take(r, static_cast<size_t>(bytes));
    uint64_t value = 0;
    for (int i = bytes - 1; p != nullptr && i >= 0; --i)
        value = value << 8 | p[i];
    return value;
}

timespec get_time(reader* r) {
    timespec t;
    t.tv_sec = static_cast<time_t>(static_cast<int64_t>(get(r, 8)));
    uint64_t nanoseconds = get(r, 4);
    r->ok = r->ok && nanoseconds < 1000000000;
    t.tv_nsec = static_cast<long>(nanoseconds);
    return t;
}

// Bytes written in order at the end of a buffer.
struct writer {
    pm_buffer* buffer;
    size_t used;
};

unsigned char* room(writer* w, size_t count) {
    auto* data = static_cast<unsigned char*>(pm_grow(w->buffer, w->used, w->used + count, 1));
    w->used += count;
    return data + w->used - count;
}

void put(writer* w, uint64_t value, int bytes) {
    unsigned char* p = room(w, static_cast<size_t>(bytes));
    for (int i = 0; i < bytes; ++i, value >>= 8)
        p[i] = static_cast<unsigned char>(value);
}

void put_time(writer* w, const timespec& t) {
    put(w, static_cast<uint64_t>(static_cast<int64_t>(t.tv_sec)), 8);
    put(w, static_cast<uint64_t>(t.tv_nsec), 4);
}

void put_bytes(writer* w, const void* bytes, size_t count) {
    memcpy(room(w, count), bytes, count);
}

uint32_t hash_of(const char* text, uint32_t hash = 2166136261u) {
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != '\0'; ++p)
        hash = (hash ^ *p) * 16777619u;
    return hash;
}

uint32_t entry_hash(const char* below, const char* name) {
    return hash_of(name, hash_of(below) * 31u + 1);
}

// The bytes of the entry at p, which is whole.
size_t entry_length(const unsigned char* p) {
    return entry_fixed + p[entry_fixed - 4] + (size_t{p[entry_fixed - 3]} | size_t{p[entry_fixed - 2]} << 8);
}

// An entry at r: its folder's place and its name.
bool read_entry(reader* r, uint32_t* folder, catalogue_entry* entry, const char** name) {
    thumbnail_facts* f = &entry->facts;
    *folder = static_cast<uint32_t>(get(r, 4));
    f->size = get(r, 8);
    f->inode = get(r, 8);
    f->device = get(r, 8);
    f->modified = get_time(r);
    f->changed = get_time(r);
    f->seen = get_time(r);
    f->png_size = get(r, 8);
    f->png_modified = get_time(r);
    f->width = static_cast<uint32_t>(get(r, 4));
    f->height = static_cast<uint32_t>(get(r, 4));
    f->options = static_cast<uint8_t>(get(r, 1));
    auto name_length = static_cast<size_t>(get(r, 1));
    f->comment_length = static_cast<uint16_t>(get(r, 2));
    const unsigned char* p = take(r, name_length + 1);
    entry->comment = reinterpret_cast<const char*>(take(r, f->comment_length));
    r->ok = r->ok && name_length > 0 && f->comment_length <= sizeof f->comment && p[name_length] == '\0' &&
            memchr(p, '\0', name_length) == nullptr && memchr(p, '/', name_length) == nullptr;
    *name = reinterpret_cast<const char*>(p);
    return r->ok;
}

void write_entry(writer* w, uint32_t folder, const char* name, const thumbnail_facts* f, const char* comment) {
    put(w, folder, 4);
    put(w, f->size, 8);
    put(w, f->inode, 8);
    put(w, f->device, 8);
    put_time(w, f->modified);
    put_time(w, f->changed);
    put_time(w, f->seen);
    put(w, f->png_size, 8);
    put_time(w, f->png_modified);
    put(w, f->width, 4);
    put(w, f->height, 4);
    put(w, f->options, 1);
    size_t name_length = strlen(name);
    put(w, name_length, 1);
    put(w, f->comment_length, 2);
    put_bytes(w, name, name_length + 1);
    put_bytes(w, comment, f->comment_length);
}

// A text of the file: its length, its bytes and a zero byte.
const char* get_text(reader* r) {
    auto length = static_cast<size_t>(get(r, 2));
    const unsigned char* p = take(r, length + 1);
    r->ok = r->ok && p[length] == '\0' && memchr(p, '\0', length) == nullptr;
    return r->ok ? reinterpret_cast<const char*>(p) : nullptr;
}

void put_text(writer* w, const char* text) {
    size_t length = strlen(text);
    put(w, length, 2);
    put_bytes(w, text, length + 1);
}

void read_folder(reader* r, catalogue_folder* f) {
    *f = catalogue_folder{};
    f->device = get(r, 8);
    f->pngs = static_cast<uint32_t>(get(r, 4));
    f->gone = static_cast<uint32_t>(get(r, 4));
    f->failed = static_cast<uint32_t>(get(r, 4));
    f->below = get_text(r);
    f->source = get_text(r);
    f->dir = get_text(r);
}

void write_folder(writer* w, const catalogue_folder* f) {
    put(w, f->device, 8);
    put(w, f->pngs, 4);
    put(w, f->gone, 4);
    put(w, f->failed, 4);
    put_text(w, f->below);
    put_text(w, f->source);
    put_text(w, f->dir);
}

// The place in a table of size (a power of two) for the key of hash:
// where same(index) holds, or the first empty one.
template <typename Same>
size_t slot_of(const uint32_t* table, size_t size, uint32_t hash, Same same) {
    size_t i = hash & (size - 1);
    while (table[i] != 0 && !same(table[i] - 1))
        i = (i + 1) & (size - 1);
    return i;
}

size_t table_size_for(size_t count) {
    size_t size = 16;
    while (size < 2 * count)
        size *= 2;
    return size;
}

void leave_out(catalogue* c, const char* shown, const char* why) {
    pm_message(shown, why, 0);
    c->folder_count = c->entry_count = 0;
}

// The folder's place and the name of the entry at p, one already checked:
// read where they lie, nothing else decoded.
const char* key_of(const unsigned char* p, uint32_t* folder) {
    *folder = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
              static_cast<uint32_t>(p[3]) << 24;
    return reinterpret_cast<const char*>(p + entry_fixed - 1);
}

// The name of entry i of c (by its place in folder order), its folder's place too.
const char* entry_key(const catalogue* c, size_t i, uint32_t* folder) {
    return key_of(static_cast<const unsigned char*>(c->bytes.data) + static_cast<const uint32_t*>(c->entries.data)[i], folder);
}

const char* entry_name(const catalogue* c, size_t i, catalogue_entry* entry, uint32_t* folder) {
    const auto* bytes = static_cast<const unsigned char*>(c->bytes.data);
    size_t offset = static_cast<const uint32_t*>(c->entries.data)[i];
    reader r = {bytes + offset, bytes + c->length, true};
    const char* name = nullptr;
    read_entry(&r, folder, entry, &name);
    return name;
}

// The offsets of count entries (the bytes of entry i at bytes +
// offsets[i], already checked) into grouped, each folder's together, in
// their order; where those of folder f begin into starts[f], and
// starts[folders] their end.
void group_by_folder(const unsigned char* bytes, const uint32_t* offsets, size_t count, size_t folders, size_t* starts,
                     uint32_t* grouped) {
    memset(starts, 0, (folders + 1) * sizeof(size_t));
    uint32_t folder;
    for (size_t i = 0; i < count; ++i) {
        key_of(bytes + offsets[i], &folder);
        ++starts[folder + 1];
    }
    for (size_t f = 0; f < folders; ++f)
        starts[f + 1] += starts[f];
    // Each folder's start moves on as it is filled, to the next's start.
    for (size_t i = 0; i < count; ++i) {
        key_of(bytes + offsets[i], &folder);
        grouped[starts[folder]++] = offsets[i];
    }
    memmove(starts + 1, starts, folders * sizeof(size_t));
    starts[0] = 0;
}

// The file's entries and folders, checked, into c: false where anything
// does not hold.
bool parse(catalogue* c) {
    const auto* bytes = static_cast<const unsigned char*>(c->bytes.data);
    size_t length = c->length;
    reader r = {bytes + magic_length + 4, bytes + length - 4, true};
    c->entry_count = static_cast<size_t>(get(&r, 4));
    c->folder_count = static_cast<size_t>(get(&r, 4));
    if (c->entry_count > length / entry_fixed || c->folder_count > length / folder_fixed)
        return false;
    // The entries in the order of their folders, each folder's together.
    auto* offsets = static_cast<uint32_t*>(pm_reserve(&c->entries, c->entry_count + 1, sizeof(uint32_t)));
    auto* folders = static_cast<catalogue_folder*>(pm_reserve(&c->folders, c->folder_count + 1, sizeof(catalogue_folder)));
    static pm_buffer places;
    auto* folder_of = static_cast<uint32_t*>(pm_reserve(&places, c->entry_count + 1, sizeof(uint32_t)));
    for (size_t i = 0; i < c->entry_count; ++i) {
        catalogue_entry entry;
        const char* name;
        folder_of[i] = static_cast<uint32_t>(r.at - bytes);
        uint32_t folder;
        if (!read_entry(&r, &folder, &entry, &name) || folder >= c->folder_count)
            return false;
    }
    for (size_t f = 0; f < c->folder_count; ++f) {
        read_folder(&r, &folders[f]);
        if (!r.ok)
            return false;
    }
    if (r.at != r.end)
        return false;
    static pm_buffer starts_buffer;
    auto* starts = static_cast<size_t*>(pm_reserve(&starts_buffer, c->folder_count + 1, sizeof(size_t)));
    group_by_folder(bytes, folder_of, c->entry_count, c->folder_count, starts, offsets);
    for (size_t f = 0; f < c->folder_count; ++f) {
        folders[f].first = starts[f];
        folders[f].count = starts[f + 1] - starts[f];
    }
    // Entries by folder and name, folders by where their PNGs go.
    c->table_size = table_size_for(c->entry_count);
    auto* table = static_cast<uint32_t*>(pm_reserve(&c->table, c->table_size, sizeof(uint32_t)));
    memset(table, 0, c->table_size * sizeof(uint32_t));
    for (size_t i = 0; i < c->entry_count; ++i) {
        uint32_t folder;
        const char* name = entry_key(c, i, &folder);
        const char* below = folders[folder].below;
        size_t slot = slot_of(table, c->table_size, entry_hash(below, name), [&](uint32_t j) {
            uint32_t other_folder;
            return strcmp(entry_key(c, j, &other_folder), name) == 0 && strcmp(folders[other_folder].below, below) == 0;
        });
        if (table[slot] != 0)
            return false;  // the same name twice
        table[slot] = static_cast<uint32_t>(i + 1);
    }
    c->folder_table_size = table_size_for(c->folder_count);
    auto* folder_table = static_cast<uint32_t*>(pm_reserve(&c->folder_table, c->folder_table_size, sizeof(uint32_t)));
    memset(folder_table, 0, c->folder_table_size * sizeof(uint32_t));
    for (size_t f = 0; f < c->folder_count; ++f) {
        size_t slot = slot_of(folder_table, c->folder_table_size, hash_of(folders[f].below),
                              [&](uint32_t g) { return strcmp(folders[g].below, folders[f].below) == 0; });
        if (folder_table[slot] != 0)
            return false;
        folder_table[slot] = static_cast<uint32_t>(f + 1);
    }
    return true;
}

}  // namespace

void read_catalogue(catalogue* c, int output_root, const char* output_shown) {
    *c = catalogue{};
    static pm_buffer shown_buffer;
    const char* shown = shown_name(&shown_buffer, output_shown, "", catalogue_name);
    int fd = output_root >= 0 ? pm_tryfileat(output_root, catalogue_name) : -1;
    struct stat status;
    if (fd < 0)
        return;  // none yet, or deleted: every thumbnail is read once
    bool read = fstat(fd, &status) == 0 && status.st_size >= static_cast<off_t>(head_length + 4) &&
                static_cast<uint64_t>(status.st_size) <= most_bytes;
    if (read) {
        c->length = static_cast<size_t>(status.st_size);
        auto* bytes = static_cast<unsigned char*>(pm_reserve(&c->bytes, c->length, 1));
        for (size_t got = 0; read && got < c->length;) {
            ssize_t part = pread(fd, bytes + got, c->length - got, static_cast<off_t>(got));
            if (part < 0 && errno == EINTR)
                continue;
            read = part > 0;
            got += read ? static_cast<size_t>(part) : 0;
        }
    }
    close(fd);
    const auto* bytes = static_cast<const unsigned char*>(c->bytes.data);
    reader r = {bytes, bytes + c->length, read};
    const unsigned char* start = take(&r, magic_length);
    if (start == nullptr || memcmp(start, magic, magic_length) != 0)
        return leave_out(c, shown, "is not a catalogue of xvpics-to-png's: each thumbnail is read again");
    if (get(&r, 4) != format)
        return leave_out(c, shown, "is of another version of xvpics-to-png: each thumbnail is read again");
    reader sum = {bytes + c->length - 4, bytes + c->length, true};
    if (static_cast<uint32_t>(get(&sum, 4)) != libdeflate_crc32(0, bytes, c->length - 4) || !parse(c))
        return leave_out(c, shown, "is damaged: each thumbnail is read again");
}

bool find_entry(const catalogue* c, const char* below, const char* name, catalogue_entry* entry) {
    if (c->entry_count == 0)
        return false;
    const auto* folders = static_cast<const catalogue_folder*>(c->folders.data);
    const auto* table = static_cast<const uint32_t*>(c->table.data);
    size_t slot = slot_of(table, c->table_size, entry_hash(below, name), [&](uint32_t j) {
        uint32_t folder;
        return strcmp(entry_key(c, j, &folder), name) == 0 && strcmp(folders[folder].below, below) == 0;
    });
    if (table[slot] == 0)
        return false;
    uint32_t folder;
    entry_name(c, table[slot] - 1, entry, &folder);
    return true;
}

catalogue_folder* find_folder(const catalogue* c, const char* below) {
    if (c->folder_count == 0)
        return nullptr;
    auto* folders = static_cast<catalogue_folder*>(c->folders.data);
    const auto* table = static_cast<const uint32_t*>(c->folder_table.data);
    size_t slot = slot_of(table, c->folder_table_size, hash_of(below),
                          [&](uint32_t f) { return strcmp(folders[f].below, below) == 0; });
    return table[slot] != 0 ? &folders[table[slot] - 1] : nullptr;
}

catalogue_folder* folder_at(const catalogue* c, size_t i) {
    return &static_cast<catalogue_folder*>(c->folders.data)[i];
}

namespace {

// This run's catalogue: its entries as they come, and its folders, by
// their place in the walk.
struct new_folder {
    size_t below, source, dir;  // offsets into names
    uint64_t device;
    uint32_t pngs, gone, failed;
    size_t entries;
    const catalogue_folder* old;  // the old catalogue's of the same below, or null
};
struct {
    const catalogue* old;
    const char* source_real;
    pm_buffer file;
    writer out;
    size_t entry_count;
    pm_buffer folders;          // new_folder each
    size_t folder_count;
    pm_buffer names;
    size_t names_used;
    pm_buffer offsets;          // where each entry begins in file
    pm_buffer by_walk;          // the folder's index + 1 by its place in the walk
    size_t walk_places;
    pm_buffer table;            // folders by below, made once the run asks for counts
    size_t table_size;
    pm_buffer entry_table;      // entries by folder and name, made once the pages ask
    size_t entry_table_size;
    bool changed;               // an entry that is not the old one's
} run;

size_t add_name(const char* text) {
    size_t length = strlen(text) + 1;
    auto* names = static_cast<char*>(pm_grow(&run.names, run.names_used, run.names_used + length, 1));
    memcpy(names + run.names_used, text, length);
    run.names_used += length;
    return run.names_used - length;
}

const char* name_at(size_t offset) {
    return static_cast<const char*>(run.names.data) + offset;
}

// Notes where the entry about to be written begins.
void add_offset() {
    auto* offsets = static_cast<uint32_t*>(pm_grow(&run.offsets, run.entry_count * sizeof(uint32_t), run.entry_count + 1, sizeof(uint32_t)));
    offsets[run.entry_count++] = static_cast<uint32_t>(run.out.used);
}

new_folder* new_folders() {
    return static_cast<new_folder*>(run.folders.data);
}

// The index of this run's folder of the walk's place folder, made where
// it is the first entry of it.
uint32_t folder_index(unsigned long folder, const char* dir, uint64_t device) {
    if (folder >= run.walk_places) {
        size_t places = folder + 1 > 2 * run.walk_places ? folder + 1 : 2 * run.walk_places;
        auto* by_walk = static_cast<uint32_t*>(pm_grow(&run.by_walk, run.walk_places * sizeof(uint32_t), places, sizeof(uint32_t)));
        memset(by_walk + run.walk_places, 0, (places - run.walk_places) * sizeof(uint32_t));
        run.walk_places = places;
    }
    auto* by_walk = static_cast<uint32_t*>(run.by_walk.data);
    if (by_walk[folder] == 0) {
        char below[4096];
        output_dir_of(dir, below);
        catalogue_folder* old = find_folder(run.old, below);
        new_folder made = {add_name(below), add_name(run.source_real), add_name(dir), device, 0, 0, 0, 0, old};
        auto* folders = static_cast<new_folder*>(
            pm_grow(&run.folders, run.folder_count * sizeof(new_folder), run.folder_count + 1, sizeof(new_folder)));
        folders[run.folder_count++] = made;
        by_walk[folder] = static_cast<uint32_t>(run.folder_count);
        if (old != nullptr)
            old->replaced = true;
    }
    return by_walk[folder] - 1;
}

}  // namespace

void start_new_catalogue(const catalogue* old, const char* source_real) {
    run.old = old;
    run.source_real = source_real;
    run.out = writer{&run.file, 0};
    // A run again finds about as much as the last.
    if (old->length > 0)
        pm_reserve(&run.file, old->length, 1);
}

void add_entry(unsigned long folder, const char* dir, const char* name, const thumbnail_facts* facts, bool unchanged) {
    run.changed = run.changed || !unchanged;
    uint32_t index = folder_index(folder, dir, facts->device);
    ++new_folders()[index].entries;
    add_offset();
    write_entry(&run.out, index, name, facts, facts->comment);
}

namespace {

// This run's entry at offset in its bytes, and its name.
const char* run_entry_at(uint32_t offset, catalogue_entry* entry) {
    const auto* bytes = static_cast<const unsigned char*>(run.file.data);
    reader r = {bytes + offset, bytes + run.out.used, true};
    uint32_t folder;
    const char* name = nullptr;
    read_entry(&r, &folder, entry, &name);
    return name;
}

// The name of this run's entry i, and its folder's below, read where they
// lie.
const char* run_key(size_t i, const char** below) {
    uint32_t folder;
    const char* name =
        key_of(static_cast<const unsigned char*>(run.file.data) + static_cast<const uint32_t*>(run.offsets.data)[i], &folder);
    *below = name_at(new_folders()[folder].below);
    return name;
}

}  // namespace

bool find_run_entry(const char* below, const char* name, catalogue_entry* entry) {
    if (run.entry_table_size == 0) {
        run.entry_table_size = table_size_for(run.entry_count);
        auto* table = static_cast<uint32_t*>(pm_reserve(&run.entry_table, run.entry_table_size, sizeof(uint32_t)));
        memset(table, 0, run.entry_table_size * sizeof(uint32_t));
        for (size_t i = 0; i < run.entry_count; ++i) {
            const char* at;
            const char* entry_name = run_key(i, &at);
            table[slot_of(table, run.entry_table_size, entry_hash(at, entry_name), [](uint32_t) { return false; })] =
                static_cast<uint32_t>(i + 1);
        }
    }
    const auto* table = static_cast<const uint32_t*>(run.entry_table.data);
    size_t slot = slot_of(table, run.entry_table_size, entry_hash(below, name), [&](uint32_t j) {
        const char* at;
        return strcmp(run_key(j, &at), name) == 0 && strcmp(at, below) == 0;
    });
    if (table[slot] == 0)
        return false;
    run_entry_at(static_cast<const uint32_t*>(run.offsets.data)[table[slot] - 1], entry);
    return true;
}

namespace {

// This run's folder whose PNGs go to below, or null.
new_folder* run_folder(const char* below) {
    new_folder* folders = new_folders();
    if (run.table_size == 0) {
        run.table_size = table_size_for(run.folder_count);
        auto* table = static_cast<uint32_t*>(pm_reserve(&run.table, run.table_size, sizeof(uint32_t)));
        memset(table, 0, run.table_size * sizeof(uint32_t));
        for (size_t f = 0; f < run.folder_count; ++f)
            table[slot_of(table, run.table_size, hash_of(name_at(folders[f].below)), [](uint32_t) { return false; })] =
                static_cast<uint32_t>(f + 1);
    }
    const auto* table = static_cast<const uint32_t*>(run.table.data);
    size_t slot = slot_of(table, run.table_size, hash_of(below),
                          [&](uint32_t f) { return strcmp(name_at(folders[f].below), below) == 0; });
    return table[slot] != 0 ? &folders[table[slot] - 1] : nullptr;
}

}  // namespace

namespace {

// Keeps item among the first most of items (count of them so far), in
// the names' natural order.
void keep_first(strip_item* items, size_t* count, size_t most, const strip_item& item) {
    size_t at = *count;
    while (at > 0 && natural_compare(item.name, items[at - 1].name) < 0)
        --at;
    if (at >= most)
        return;
    size_t last = *count < most ? *count : most - 1;
    for (size_t i = last; i > at; --i)
        items[i] = items[i - 1];
    items[at] = item;
    *count += *count < most;
}

}  // namespace

size_t first_entries(const char* below, size_t most, strip_item* items) {
    size_t count = 0;
    catalogue_entry entry;
    if (const new_folder* f = run_folder(below)) {
        // This run's entries by their folders, once.
        static pm_buffer grouped_buffer, starts_buffer;
        auto* starts = static_cast<size_t*>(starts_buffer.data);
        if (starts == nullptr) {
            starts = static_cast<size_t*>(pm_reserve(&starts_buffer, run.folder_count + 1, sizeof(size_t)));
            group_by_folder(static_cast<const unsigned char*>(run.file.data), static_cast<const uint32_t*>(run.offsets.data),
                            run.entry_count, run.folder_count, starts,
                            static_cast<uint32_t*>(pm_reserve(&grouped_buffer, run.entry_count + 1, sizeof(uint32_t))));
        }
        const auto* grouped = static_cast<const uint32_t*>(grouped_buffer.data);
        auto index = static_cast<size_t>(f - new_folders());
        for (size_t i = starts[index]; i < starts[index + 1]; ++i) {
            const char* name = run_entry_at(grouped[i], &entry);
            keep_first(items, &count, most, {name, entry.facts.width, entry.facts.height});
        }
    } else if (const catalogue_folder* old = find_folder(run.old, below)) {
        for (size_t i = old->first; i < old->first + old->count; ++i) {
            uint32_t place;
            const char* name = entry_name(run.old, i, &entry, &place);
            keep_first(items, &count, most, {name, entry.facts.width, entry.facts.height});
        }
    }
    return count;
}

size_t run_entries_of(const char* below) {
    const new_folder* f = run_folder(below);
    return f != nullptr ? f->entries : 0;
}

void count_folder(const char* below, uint32_t pngs, uint32_t gone, uint32_t failed) {
    if (new_folder* f = run_folder(below)) {
        f->pngs = pngs;
        f->gone = gone;
        f->failed = failed;
    }
}

namespace {

// Whether this run's catalogue says all that the old one did, the same:
// then there is nothing to write.
bool same_as_old() {
    const catalogue* old = run.old;
    if (run.changed || old->length == 0)
        return false;
    for (size_t f = 0; f < old->folder_count; ++f)
        if (folder_at(old, f)->dropped)
            return false;
    const new_folder* folders = new_folders();
    for (size_t f = 0; f < run.folder_count; ++f) {
        const new_folder* n = &folders[f];
        const catalogue_folder* o = n->old;
        if (o == nullptr || o->count != n->entries || o->device != n->device || o->pngs != n->pngs ||
            o->gone != n->gone || o->failed != n->failed || strcmp(o->source, name_at(n->source)) != 0 ||
            strcmp(o->dir, name_at(n->dir)) != 0)
            return false;
    }
    return true;
}

}  // namespace

namespace {

// An entry of the catalogue to be written, wherever its bytes lie: this
// run's or the old catalogue's, and its folder's place there.
struct placed_entry {
    const unsigned char* at;
    uint32_t folder;
};

}  // namespace

void write_catalogue(int output_root, const char* output_shown) {
    if (same_as_old())
        return;
    // This run's folders, and the old ones that it did not list again.
    const catalogue* old = run.old;
    static pm_buffer all_buffer, placed_buffer;
    size_t folder_count = run.folder_count, entry_count = run.entry_count;
    for (size_t f = 0; f < old->folder_count; ++f) {
        const catalogue_folder* folder = folder_at(old, f);
        if (!folder->replaced && !folder->dropped) {
            ++folder_count;
            entry_count += folder->count;
        }
    }
    auto* all = static_cast<catalogue_folder*>(pm_reserve(&all_buffer, folder_count + 1, sizeof(catalogue_folder)));
    auto* placed = static_cast<placed_entry*>(pm_reserve(&placed_buffer, entry_count + 1, sizeof(placed_entry)));
    const new_folder* folders = new_folders();
    const auto* bytes = static_cast<const unsigned char*>(run.file.data);
    const auto* offsets = static_cast<const uint32_t*>(run.offsets.data);
    for (size_t f = 0; f < run.folder_count; ++f)
        all[f] = catalogue_folder{name_at(folders[f].below), name_at(folders[f].source), name_at(folders[f].dir),
                                  folders[f].device, folders[f].pngs, folders[f].gone, folders[f].failed, 0, 0, false, false, false, false};
    for (size_t i = 0; i < run.entry_count; ++i) {
        placed[i].at = bytes + offsets[i];
        key_of(placed[i].at, &placed[i].folder);
    }
    size_t carried = run.folder_count, placed_count = run.entry_count;
    for (size_t f = 0; f < old->folder_count; ++f) {
        const catalogue_folder* folder = folder_at(old, f);
        if (folder->replaced || folder->dropped)
            continue;
        for (size_t i = folder->first; i < folder->first + folder->count; ++i)
            placed[placed_count++] = {static_cast<const unsigned char*>(old->bytes.data) +
                                          static_cast<const uint32_t*>(old->entries.data)[i],
                                      static_cast<uint32_t>(carried)};
        all[carried++] = *folder;
    }
    // In a fixed order, folders by where their PNGs go and entries by
    // folder and name, so that a run that found nothing new writes the
    // same bytes.
    static pm_buffer order_buffer, rank_buffer;
    auto* order = static_cast<uint32_t*>(pm_reserve(&order_buffer, folder_count + 1, sizeof(uint32_t)));
    auto* rank = static_cast<uint32_t*>(pm_reserve(&rank_buffer, folder_count + 1, sizeof(uint32_t)));
    for (size_t f = 0; f < folder_count; ++f)
        order[f] = static_cast<uint32_t>(f);
    static const catalogue_folder* sorting;
    sorting = all;
    qsort(order, folder_count, sizeof(uint32_t), [](const void* a, const void* b) {
        return strcmp(sorting[*static_cast<const uint32_t*>(a)].below, sorting[*static_cast<const uint32_t*>(b)].below);
    });
    for (size_t f = 0; f < folder_count; ++f)
        rank[order[f]] = static_cast<uint32_t>(f);
    size_t size = head_length + 4;
    for (size_t i = 0; i < entry_count; ++i) {
        placed[i].folder = rank[placed[i].folder];
        size += entry_length(placed[i].at);
    }
    for (size_t f = 0; f < folder_count; ++f)
        size += folder_fixed + strlen(all[f].below) + strlen(all[f].source) + strlen(all[f].dir);
    qsort(placed, entry_count, sizeof(placed_entry), [](const void* a, const void* b) {
        const auto* x = static_cast<const placed_entry*>(a);
        const auto* y = static_cast<const placed_entry*>(b);
        if (x->folder != y->folder)
            return x->folder < y->folder ? -1 : 1;
        return strcmp(reinterpret_cast<const char*>(x->at + entry_fixed - 1), reinterpret_cast<const char*>(y->at + entry_fixed - 1));
    });
    // The file, in storage of its own size.
    static pm_buffer file;
    pm_reserve(&file, size, 1);
    writer out = {&file, 0};
    put_bytes(&out, magic, magic_length);
    put(&out, format, 4);
    put(&out, entry_count, 4);
    put(&out, folder_count, 4);
    for (size_t i = 0; i < entry_count; ++i) {
        size_t at = out.used;
        put_bytes(&out, placed[i].at, entry_length(placed[i].at));
        unsigned char* p = static_cast<unsigned char*>(file.data) + at;
        for (int b = 0; b < 4; ++b)
            p[b] = static_cast<unsigned char>(placed[i].folder >> (8 * b));
    }
    for (size_t f = 0; f < folder_count; ++f)
        write_folder(&out, &all[order[f]]);
    put(&out, libdeflate_crc32(0, file.data, out.used), 4);
    // Nothing to keep, or nothing new.
    if ((old->length == 0 && entry_count == 0) ||
        (out.used == old->length && memcmp(file.data, old->bytes.data, out.used) == 0))
        return;
    static pm_buffer shown;
    int error = pm_writefileat(output_root, catalogue_name, file.data, out.used, nullptr, false);
    if (error != 0)
        pm_message(shown_name(&shown, output_shown, "", catalogue_name), "cannot keep the catalogue of its PNGs", error);
}
