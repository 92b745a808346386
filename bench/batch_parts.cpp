// Times the stages of xvpics-to-png's conversion apart, one thumbnail
// after another in one process, on every entry of a directory:
//   batch_parts SOURCE_DIR OUTPUT_DIR [ROUNDS]
// prints the seconds spent reading, encoding (palette and packing),
// deflating and writing the files, in that order; then the bytes of the
// PNGs' zlib streams, and of the same scanlines deflated at level 9, the
// level of the first encoder. Deflate alone is timed on the scanlines
// each PNG holds, of whichever colour type it got. With ROUNDS, those
// scanlines are deflated again at each of libdeflate's levels 1 to 12,
// every picture at every level in turn (the first level moving on by one
// each picture), ROUNDS times over; a line a level follows: the level, the
// median of its rounds' seconds, and its bytes.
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
    if (argc != 3 && argc != 4)
        pm_usage(pm_program.synopsis);
    int rounds = argc == 4 ? atoi(argv[3]) : 0;
    if (argc == 4 && (rounds < 1 || rounds > 99))
        pm_error("ROUNDS must be 1 to 99");
    pm_buffer kept = {}, starts = {};
    size_t kept_used = 0, pictures = 0;
    int source = pm_opendir(argv[1], false), output = pm_opendir(argv[2], true);
    worker_state state;
    start_worker_state(&state, source, argv[1], output, argv[2]);
    DIR* listing = opendir(argv[1]);
    if (listing == nullptr)
        pm_perror("cannot list the source");
    double read = 0, encode = 0, deflate = 0, write = 0;
    unsigned long long ours = 0, level_9 = 0;
    static unsigned char again[1 << 20], scan[1 << 20];
    libdeflate_decompressor* decompressor = libdeflate_alloc_decompressor();
    libdeflate_compressor* old_level = libdeflate_alloc_compressor(9);
    if (decompressor == nullptr || old_level == nullptr)
        pm_error("out of memory");
    while (const dirent* entry = readdir(listing)) {
        if (entry->d_type != DT_REG)
            continue;
        batch_task task = {};
        strcpy(task.name, entry->d_name);
        uint32_t width, height;
        double t0 = now();
        int in = read_thumbnail(&state, &task, &width, &height);
        if (in < 0)
            continue;
        double t1 = now();
        size_t size = encode_thumbnail(&state, state.picture, width, height);
        double t2 = now();
        task_result result = write_png(&state, size);
        if (result.outcome != task_outcome::converted) {
            errno = result.error;
            pm_perror("cannot write the PNG");
        }
        pm_closefile(in);
        double t3 = now();
        // The deflate alone, again, on the scanlines the PNG holds: its
        // IDAT, inflated.
        const auto* png = static_cast<const unsigned char*>(state.encoder.png.data);
        size_t at = 8;
        while (at + 8 <= size && memcmp(png + at + 4, "IDAT", 4) != 0)
            at += 12 + big_endian(png + at);
        size_t idat = big_endian(png + at), scan_length = 0;
        if (at + 8 > size || libdeflate_zlib_decompress(decompressor, png + at + 8, idat, scan, sizeof scan, &scan_length) !=
                                 LIBDEFLATE_SUCCESS)
            pm_error("cannot read back the PNG's IDAT");
        double t4 = now();
        size_t length = libdeflate_zlib_compress(state.encoder.compressor, scan, scan_length, again, sizeof again);
        double t5 = now();
        ours += length;
        if (rounds > 0) {
            auto* at_bytes = static_cast<unsigned char*>(pm_grow(&kept, kept_used, kept_used + scan_length, 1));
            memcpy(at_bytes + kept_used, scan, scan_length);
            auto* at = static_cast<size_t*>(
                pm_grow(&starts, pictures > 0 ? (pictures + 1) * sizeof(size_t) : 0, pictures + 2, sizeof(size_t)));
            at[pictures] = kept_used;
            kept_used += scan_length;
            at[++pictures] = kept_used;
        }
        level_9 += libdeflate_zlib_compress(old_level, scan, scan_length, again, sizeof again);
        read += t1 - t0;
        encode += t2 - t1 - (t5 - t4);
        deflate += t5 - t4;
        write += t3 - t2;
    }
    printf("%.6f %.6f %.6f %.6f %llu %llu\n", read, encode, deflate, write, ours, level_9);
    if (rounds > 0) {
        constexpr int levels = 12;
        libdeflate_compressor* at_level[levels + 1];
        for (int level = 1; level <= levels; ++level)
            if ((at_level[level] = libdeflate_alloc_compressor(level)) == nullptr)
                pm_error("out of memory");
        static double seconds[levels + 1][99];
        unsigned long long bytes[levels + 1] = {};
        const auto* all = static_cast<const unsigned char*>(kept.data);
        const auto* at = static_cast<const size_t*>(starts.data);
        for (int round = 0; round < rounds; ++round)
            for (size_t picture = 0; picture < pictures; ++picture)
                for (int step = 0; step < levels; ++step) {
                    int level = 1 + static_cast<int>((picture + static_cast<size_t>(step)) % levels);
                    double t0 = now();
                    size_t length = libdeflate_zlib_compress(at_level[level], all + at[picture], at[picture + 1] - at[picture],
                                                             again, sizeof again);
                    seconds[level][round] += now() - t0;
                    if (round == 0)
                        bytes[level] += length;
                }
        for (int level = 1; level <= levels; ++level) {
            double* times = seconds[level];
            for (int i = 1; i < rounds; ++i)
                for (int j = i; j > 0 && times[j] < times[j - 1]; --j) {
                    double swap = times[j];
                    times[j] = times[j - 1];
                    times[j - 1] = swap;
                }
            double median = rounds % 2 ? times[rounds / 2] : (times[rounds / 2 - 1] + times[rounds / 2]) / 2;
            printf("%d %.6f %llu\n", level, median, bytes[level]);
        }
    }
    exit(0);
}
