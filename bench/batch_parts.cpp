// Times the stages of xvpics-to-png's conversion apart, one thumbnail
// after another in one process, on every entry of a directory:
//   batch_parts SOURCE_DIR OUTPUT_DIR
// prints the seconds spent reading, encoding (palette and packing),
// deflating and writing the files, in that order.
#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <libdeflate.h>

#include "convert.h"

const pm_program_info pm_program = {"batch_parts", "SOURCE_DIR OUTPUT_DIR", "Times xvpics-to-png's stages.", "0", 1, false};

namespace {

double now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

uint32_t big_endian(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

}  // namespace

int main(int argc, char** argv) {
    ppm_init(&argc, argv);
    if (argc != 3)
        pm_usage(pm_program.synopsis);
    int source = pm_opendir(argv[1], false), output = pm_opendir(argv[2], true);
    worker_state state;
    start_worker_state(&state, source, argv[1], output, argv[2]);
    DIR* listing = opendir(argv[1]);
    if (listing == nullptr)
        pm_perror("cannot list the source");
    double read = 0, encode = 0, deflate = 0, write = 0;
    static unsigned char again[1 << 20];
    while (const dirent* entry = readdir(listing)) {
        if (entry->d_type != DT_REG)
            continue;
        batch_task task = {};
        strcpy(task.name, entry->d_name);
        uint32_t width, height;
        double t0 = now();
        FILE* in = read_thumbnail(&state, &task, &width, &height);
        double t1 = now();
        size_t size = encode_png(&state, state.picture, width, height);
        double t2 = now();
        task_result result = write_png(&state, size);
        if (result.outcome != task_outcome::converted) {
            errno = result.error;
            pm_perror("cannot write the PNG");
        }
        pm_close(in);
        double t3 = now();
        // The deflate alone, again, on the same scanlines.
        const auto* png = static_cast<const unsigned char*>(state.png.data);
        unsigned depth = png[24];
        size_t row_bytes = (static_cast<size_t>(big_endian(png + 16)) * depth + 7) / 8;
        size_t scan_length = static_cast<size_t>(big_endian(png + 20)) * (row_bytes + 1);
        double t4 = now();
        libdeflate_zlib_compress(state.compressor, state.scanlines.data, scan_length, again, sizeof again);
        double t5 = now();
        read += t1 - t0;
        encode += t2 - t1 - (t5 - t4);
        deflate += t5 - t4;
        write += t3 - t2;
    }
    printf("%.6f %.6f %.6f %.6f\n", read, encode, deflate, write);
    exit(0);
}
