// brevlin: an XV thumbnail picture from the named file or standard input,
// as a raw PPM image on standard output.
#include <stdio.h>
#include <stdlib.h>

#include "tarvex.h"
#include "version.h"
#include "xv_thumbnail.h"

const pm_program_info pm_program = {
    "brevlin",
    "[xvminipic]",
    "Converts an XV thumbnail picture (P7 332) to a raw PPM image on standard output.",
    BREVLIN_VERSION,
    1,
    false,
};

int main(int argc, char** argv) {
    ppm_init(&argc, argv);
    if (argc > 2)
        pm_usage(pm_program.synopsis);
    FILE* in = argc == 2 ? pm_openr(argv[1]) : stdin;

    fill_rgb332_table();
    thumbnail_header header = read_thumbnail_header(in);

    // The height is judged before a row is asked for, so that a huge width
    // cannot hide it; a picture of no pixels needs no row at all.
    if (header.height < 0)
        pm_error("negative image height");
    bool has_pixels = header.width != 0 && header.height != 0;
    int rows = has_pixels ? header.height : 0;
    size_t width = has_pixels ? static_cast<size_t>(header.width) : 0;
    rgb_pixel* row = nullptr;
    if (has_pixels)
        row = static_cast<rgb_pixel*>(pm_allocrow(header.width, static_cast<int>(sizeof(rgb_pixel))));
    ppm_writeppminit(stdout, header.width, header.height, header.maxval, 0);

    // One row serves the whole picture. Its pixel bytes are read with one
    // read into the last twelfth of its own storage and decoded from left to
    // right: pixel x fills bytes 12x to 12x + 11, all before byte x + 1 of
    // the tail, so no byte is overwritten before it has been decoded.
    unsigned char* bytes = reinterpret_cast<unsigned char*>(row) + (sizeof(rgb_pixel) - 1) * width;
    for (int y = 0; y < rows; ++y) {
        if (fread(bytes, 1, width, in) != width)
            pm_error("unexpected EOF");
        for (size_t x = 0; x < width; ++x) {
            unsigned char byte = bytes[x];
            row[x].r = rgb332_table.red[byte];
            row[x].g = rgb332_table.green[byte];
            row[x].b = rgb332_table.blue[byte];
        }
        ppm_writeppmrow(stdout, row, header.width, header.maxval, 0);
    }

    pm_close(in);
    exit(0);
}
