/* An XV thumbnail picture, as XV writes it into .xvpics:
 *
 *   P7 332\n                  magic: the first six bytes of the first line
 *   #any comment line\n       comment block, any number of lines
 *   #END_OF_COMMENTS\n        ends the block; required
 *   80 60 255\n               width height maxval, as "%d %d %d" scans them
 *   width x height bytes      one byte a pixel, rows top to bottom
 *
 * A pixel byte packs three levels:  rrrgggbb
 *   red   = bits 7..5, 0..7       sample = level * 255 / 7 (truncated)
 *   green = bits 4..2, 0..7       sample = level * 255 / 7 (truncated)
 *   blue  = bits 1..0, 0..3       sample = level * 85
 *
 * Header lines are read with fgets into 256 bytes, so a longer line is read
 * as pieces of 255 bytes, each a line of its own. Every test on a line is a
 * byte-wise prefix comparison. A block line beginning "#BUILTIN" marks one
 * of XV's built-in icons, which holds no picture of its own; one beginning
 * "#IMGINFO:" tells the original's size, form and bytes, "800x256 RGB
 * (501 bytes)".
 */
#include "xv_thumbnail.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "tarvex.h"

rgb332_levels rgb332_table;

void fill_rgb332_table() {
    int index = 0;
    for (uint32_t r = 0; r < 8; ++r)
        for (uint32_t g = 0; g < 8; ++g)
            for (uint32_t b = 0; b < 4; ++b) {
                rgb332_table.red[index] = r * 255 / 7;
                rgb332_table.green[index] = g * 255 / 7;
                rgb332_table.blue[index] = b * 85;
                ++index;
            }
}

// A line that fgets returns can still have been cut short by a read error
// (a non-blocking input that ran dry, say): the error indicator tells.
void read_header_line(FILE* in, char line[256]) {
    bool got = fgets(line, 256, in) != nullptr;
    if (ferror(in))
        pm_perror("read error");
    if (!got)
        pm_error("unexpected EOF");
}

namespace {

// One "%d" of sscanf: white space, an optional sign, decimal digits. A
// number outside 32 bits, undefined for sscanf (glibc wraps 4294967297 to
// 1), fails the scan like a missing number.
bool scan_int32(const char** text, int32_t* value) {
    char* end = nullptr;
    errno = 0;
    long long number = strtoll(*text, &end, 10);
    if (end == *text || errno == ERANGE || number < INT32_MIN || number > INT32_MAX)
        return false;
    *value = static_cast<int32_t>(number);
    *text = end;
    return true;
}

}  // namespace

thumbnail_header read_thumbnail_header(FILE* in, char* imginfo, bool* builtin) {
    char line[256];
    bool seen_imginfo = false;
    if (imginfo != nullptr)
        imginfo[0] = '\0';
    if (builtin != nullptr)
        *builtin = false;

    read_header_line(in, line);
    if (strncmp(line, "P7 332", 6) != 0)
        pm_error("bad magic number - not a XV thumbnail picture");

    // The end test comes first: "#END_OF_COMMENTS" never reads as built-in.
    for (;;) {
        read_header_line(in, line);
        if (strncmp(line, "#END_OF_COMMENTS", 16) == 0)
            break;
        if (strncmp(line, "#BUILTIN", 8) == 0) {
            if (builtin == nullptr)
                pm_error("cannot convert builtin XV thumbnail pictures");
            *builtin = true;
            return thumbnail_header{0, 0, 0};
        }
        if (imginfo != nullptr && !seen_imginfo && strncmp(line, "#IMGINFO:", 9) == 0) {
            seen_imginfo = true;
            strcpy(imginfo, line + 9);
            size_t length = strcspn(imginfo, "\n");
            if (length > 0 && imginfo[length - 1] == '\r')
                --length;
            imginfo[length] = '\0';
        }
    }

    read_header_line(in, line);
    thumbnail_header header;
    const char* text = line;
    if (!scan_int32(&text, &header.width) || !scan_int32(&text, &header.height) || !scan_int32(&text, &header.maxval))
        pm_error("error parsing dimension info");
    if (header.maxval != 255)
        pm_error("bogus XV thumbnail maxval");
    return header;
}
