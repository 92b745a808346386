// Micro-benchmarks of one 8192-pixel row: its decode through rgb332_table and
// its raw write.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include "tarvex.h"
#include "xv_thumbnail.h"

namespace {

// Both benchmarks set up their row before the timed loop, so that only the lookups or the row
// write are measured, and report throughput in bytes.
constexpr int width = 8192;

std::vector<unsigned char> random_bytes() {
    std::vector<unsigned char> bytes(width);
    unsigned state = 12345;
    for (unsigned char& byte : bytes) {
        state = state * 1103515245 + 12345;
        // Bits 16 to 23 are taken because the low bits of such a generator repeat after short
        // periods; the lowest merely alternates.
        byte = static_cast<unsigned char>(state >> 16);
    }
    return bytes;
}

void decode_row(benchmark::State& state) {
    fill_rgb332_table();
    const std::vector<unsigned char> bytes = random_bytes();
    std::vector<rgb_pixel> row(width);
    for (auto _ : state) {
        for (int x = 0; x < width; ++x) {
            unsigned char byte = bytes[static_cast<std::size_t>(x)];
            row[static_cast<std::size_t>(x)] = {rgb332_table.red[byte], rgb332_table.green[byte], rgb332_table.blue[byte]};
        }
        // Nothing reads row afterwards, so without these two the compiler could drop the stores
        // being timed.
        benchmark::DoNotOptimize(row.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * width);
}
BENCHMARK(decode_row);

void write_row(benchmark::State& state) {
    std::FILE* sink = std::fopen("/dev/null", "wb");
    std::vector<rgb_pixel> row(width, rgb_pixel{1, 2, 3});
    for (auto _ : state)
        ppm_writeppmrow(sink, row.data(), width, 255, 0);
    std::fclose(sink);
    // Raw output at maxval 255 takes three bytes a pixel: 24576 an iteration.
    state.SetBytesProcessed(state.iterations() * width * 3);
}
BENCHMARK(write_row);

}  // namespace
