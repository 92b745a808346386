// brevlin: an XV thumbnail picture from the named file or standard input,
// as a raw PPM image on standard output.
#include <stdio.h>
#include <stdlib.h>

#include "tarvex.h"
#include "xv_thumbnail.h"

namespace {

// One byte through the stream's buffer. The program has one thread, so the
// stream needs no lock taken for every byte.
inline int read_byte(FILE* in) {
#ifdef _WIN32
    return _getc_nolock(in);
#else
    return getc_unlocked(in);
#endif
}

}  // namespace

const pm_program_info pm_program = {
    "brevlin",
    "[xvminipic]",
    "Converts an XV thumbnail picture (P7 332) to a raw PPM image on standard output.",
    BREVLIN_VERSION,
};

int main(int argc, char** argv) {
    ppm_init(&argc, argv);
    if (argc > 2)
        pm_usage(pm_program.synopsis);
    FILE* in = argc == 2 ? pm_openr(argv[1]) : stdin;

    fill_rgb332_table();
    thumbnail_header header = read_thumbnail_header(in);

    // One row serves the whole picture: each is written as soon as it is full.
    rgb_pixel* row = static_cast<rgb_pixel*>(pm_allocrow(header.width, static_cast<int>(sizeof(rgb_pixel))));
    ppm_writeppminit(stdout, header.width, header.height, header.maxval, 0);

    // A row of no pixels is no bytes, so such a picture, however tall, is
    // its header alone.
    int rows = header.width > 0 ? header.height : 0;
    for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < header.width; ++x) {
            int byte = read_byte(in);
            if (byte == EOF)
                pm_error("unexpected EOF");
            row[x].r = rgb332_table.red[byte];
            row[x].g = rgb332_table.green[byte];
            row[x].b = rgb332_table.blue[byte];
        }
        ppm_writeppmrow(stdout, row, header.width, header.maxval, 0);
    }

    pm_close(in);
    exit(0);
}
