/*
 * Decides whether a thumbnail's PNG can be kept, trying the cheapest evidence first.
 * png_is_current stats both files and accepts the catalogue entry if its facts still match and are
 * old enough to trust. Otherwise it reads the PNG's head, text and tail through png_read_facts,
 * compares the record in it with the thumbnail, and only then reads the thumbnail itself for its
 * CRC. Reads go through pread at explicit offsets, so no descriptor's file position matters or
 * moves. Two functions keep static buffers, so their calls must not overlap within a process.
 */
#include "record.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libdeflate.h>

#include "names.h"

namespace {

// Big-endian, as PNG stores its numbers. The casts come before the shifts because a byte of 0x80
// or more, promoted to int, would shift into the sign bit.
uint32_t get32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// The text of the PNG fd of size bytes, from its chunks before the pixels.
uint16_t read_comment(int fd, uint64_t size, char* comment, size_t room) {
    // Starts past the 8-byte signature; 12 bytes are the least a chunk takes: length, type and
    // CRC.
    for (uint64_t p = 8; p + 12 <= size;) {
        // A chunk's length and type, and the keyword of a text.
        unsigned char chunk[16];
        // Sixteen bytes reach over a keyword, but twelve are enough: an IEND at the end of the
        // file has no more.
        if (pread(fd, chunk, sizeof chunk, static_cast<off_t>(p)) < 12)
            break;
        uint64_t length = get32(chunk);
        // The loop's condition keeps size - p - 12 from wrapping, so a length running past the
        // file ends the search.
        if (length > size - p - 12 || memcmp(chunk + 4, "IDAT", 4) == 0)
            break;
        // The eight bytes compared include the NUL that ends the keyword, so a longer keyword does
        // not match.
        if (memcmp(chunk + 4, "tEXt", 4) == 0 && length > 8 && memcmp(chunk + 8, "Comment", 8) == 0) {
            // A chunk of length 20 holds 12 bytes of text, from p + 16; text beyond room is cut,
            // and no NUL is added.
            size_t text_length = length - 8 < room ? static_cast<size_t>(length - 8) : room;
            if (pread(fd, comment, text_length, static_cast<off_t>(p + 16)) != static_cast<ssize_t>(text_length))
                text_length = 0;
            return static_cast<uint16_t>(text_length);
        }
        // An IHDR at 8 with 13 bytes of data puts the next chunk at 33.
        p += 12 + length;
    }
    return 0;
}

bool same_time(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Whether a is not earlier than b.
bool not_before(const timespec& a, const timespec& b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec >= b.tv_nsec;
}

// Whether the entry's facts were taken within the coarsest clock's tick of
// the thumbnail's last change: a change after them may have left its
// times as they were.
bool racy(const thumbnail_facts* f) {
    // Facts seen at 102.0 s give a doubt of 100.0: a change at 100.5 is racy, one at 99.9 is not.
    timespec doubt = f->seen;
    doubt.tv_sec -= 2;
    return not_before(f->modified, doubt) || not_before(f->changed, doubt);
}

// The thumbnail's change time is compared too, since a rewrite can set the modification time back
// but not that one.
bool facts_hold(const thumbnail_facts* f, const struct stat& thumbnail, const struct stat& png) {
    return f->size == static_cast<uint64_t>(thumbnail.st_size) && f->inode == static_cast<uint64_t>(thumbnail.st_ino) &&
           f->device == static_cast<uint64_t>(thumbnail.st_dev) && same_time(f->modified, thumbnail.st_mtim) &&
           same_time(f->changed, thumbnail.st_ctim) && f->png_size == static_cast<uint64_t>(png.st_size) &&
           same_time(f->png_modified, png.st_mtim);
}

}  // namespace

// On false, *png may be partly filled and must not be used.
bool png_read_facts(int fd, png_facts* png, bool comment) {
    struct stat status;
    unsigned char head[png_head_size], tail[sizeof png_iend];
    if (fstat(fd, &status) != 0 || status.st_size < static_cast<off_t>(png_head_size) ||
        pread(fd, head, sizeof head, 0) != static_cast<ssize_t>(sizeof head) || !png_read_record(head, &png->record))
        return false;
    png->size = static_cast<uint64_t>(status.st_size);
    png->modified = status.st_mtim;
    png->width = get32(head + 16);
    png->height = get32(head + 20);
    // The size is tested first, so that the offset of the tail cannot wrap or fall inside the
    // head.
    png->whole = png->size >= png_head_size + sizeof tail &&
                 pread(fd, tail, sizeof tail, static_cast<off_t>(png->size - sizeof tail)) == static_cast<ssize_t>(sizeof tail) &&
                 memcmp(tail, png_iend, sizeof tail) == 0;
    png->comment_length = comment ? read_comment(fd, png->size, png->comment, sizeof png->comment) : 0;
    return true;
}

bool options_serve(uint8_t made, uint8_t options) {
    // The same text, and the smallest PNG where the run asks for it (one
    // made smallest serves a plain run too).
    return (made & ~png_option_best) == (options & ~png_option_best) &&
           ((options & png_option_best) == 0 || (made & png_option_best) != 0);
}

bool crc_of_file(int fd, uint64_t size, uint32_t* crc) {
    static unsigned char bytes[64 << 10];
    uint32_t sum = 0;
    for (uint64_t at = 0; at < size;) {
        size_t want = size - at < sizeof bytes ? static_cast<size_t>(size - at) : sizeof bytes;
        ssize_t got = pread(fd, bytes, want, static_cast<off_t>(at));
        if (got < 0 && errno == EINTR)
            continue;
        // Zero means the file ended before size bytes, as when it was cut short meanwhile.
        if (got <= 0)
            return false;
        sum = libdeflate_crc32(sum, bytes, static_cast<size_t>(got));
        at += static_cast<uint64_t>(got);
    }
    *crc = sum;
    return true;
}

bool png_is_current(int source_dir, const char* name, int output_dir, uint8_t options, const catalogue_entry* entry,
                    const timespec& now, thumbnail_facts* facts, bool* by_entry) {
    if (by_entry != nullptr)
        *by_entry = false;
    char png_name[256];
    struct stat thumbnail, made;
    if (!png_name_of(name, png_name) || fstatat(source_dir, name, &thumbnail, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(thumbnail.st_mode) || fstatat(output_dir, png_name, &made, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(made.st_mode))
        return false;
    if (entry != nullptr && options_serve(entry->facts.options, options) && facts_hold(&entry->facts, thumbnail, made) &&
        !racy(&entry->facts)) {
        *facts = entry->facts;
        // The entry keeps its text outside its facts, so the assignment above does not bring it.
        memcpy(facts->comment, entry->comment, entry->facts.comment_length);
        if (by_entry != nullptr)
            *by_entry = true;
        return true;
    }
    int fd = pm_tryfileat(output_dir, png_name);
    if (fd < 0)
        return false;
    static png_facts png;
    const png_record& record = png.record;
    // record refers into the static png, which may still hold the last call's PNG: png_read_facts
    // must succeed before any of its fields is compared.
    bool current = png_read_facts(fd, &png, true) && png.whole && record.encoder == png_encoder_version &&
                   options_serve(record.options, options) && record.size == static_cast<uint64_t>(thumbnail.st_size) &&
                   record.seconds == thumbnail.st_mtim.tv_sec &&
                   record.nanoseconds == static_cast<uint32_t>(thumbnail.st_mtim.tv_nsec) && record.named &&
                   record.name_crc == png_name_crc(name, strlen(name));
    close(fd);
    // A thumbnail replaced or rewritten may keep its size and time (cp -p,
    // a restore): its bytes tell.
    if (current) {
        int in = pm_tryfileat(source_dir, name);
        uint32_t crc = 0;
        // record.size equals the thumbnail's size from the stat by now, so this covers the whole
        // file as it was then.
        current = in >= 0 && crc_of_file(in, record.size, &crc) && crc == record.crc;
        if (in >= 0)
            close(in);
    }
    if (current) {
        *facts = thumbnail_facts{};
        // These come from the stat made before the bytes were read, so that a later change shows
        // against them on the next run.
        facts->size = static_cast<uint64_t>(thumbnail.st_size);
        facts->inode = static_cast<uint64_t>(thumbnail.st_ino);
        facts->device = static_cast<uint64_t>(thumbnail.st_dev);
        facts->modified = thumbnail.st_mtim;
        facts->changed = thumbnail.st_ctim;
        facts->seen = now;
        facts->png_size = png.size;
        facts->png_modified = png.modified;
        facts->width = png.width;
        facts->height = png.height;
        // What the PNG was made with, not what this run asked for: one made smallest stays known
        // as such.
        facts->options = record.options;
        facts->comment_length = png.comment_length;
        memcpy(facts->comment, png.comment, png.comment_length);
    }
    return current;
}
