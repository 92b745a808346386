// What a PNG of this program's says of itself, and whether it is the
// current PNG of a thumbnail: by the catalogue's facts where they hold, by
// the thumbnail's bytes against the PNG's record where they do not.
#pragma once

#include <stdint.h>
#include <time.h>

#include "catalogue.h"
#include "png.h"

// A PNG as its head and its chunks' headers tell it: never its pixels.
struct png_facts {
    png_record record;
    uint32_t width, height;
    uint64_t size;
    timespec modified;
    bool whole;           // it ends in IEND
    uint16_t comment_length;
    char comment[1024];   // its text, where asked for
};
// Whether the file fd is a PNG of this program's (a signature, an IHDR, a
// record): its facts then in *png, with its text where comment is set.
bool png_read_facts(int fd, png_facts* png, bool comment);

// Whether a PNG made with the options made serves a run with options.
bool options_serve(uint8_t made, uint8_t options);
// The CRC-32 of the first size bytes of the file fd, read where they stand:
// false where they cannot all be read.
bool crc_of_file(int fd, uint64_t size, uint32_t* crc);

// Whether name.png in output_dir is the PNG of the regular file name in
// source_dir as it is now, made with options that serve these. Where the
// catalogue's entry (null: none) has the thumbnail's size, times, inode
// and device as they are, and the PNG's size and time, and was taken more
// than the coarsest clock's tick (2 s) after the thumbnail last changed,
// nothing is read. Otherwise the PNG must be whole, and its record must
// hold the thumbnail's name, size, time and CRC-32, read from its bytes.
// Nothing of the PNG's own inode but its size and time is looked at, and
// nothing is written. Where it is current, the facts as they are now
// (seen at now) go to *facts, and *by_entry (where given) tells whether
// they are the entry's as it was.
bool png_is_current(int source_dir, const char* name, int output_dir, uint8_t options, const catalogue_entry* entry,
                    const timespec& now, thumbnail_facts* facts, bool* by_entry = nullptr);
