// Writes an XV thumbnail of random pixels to standard output, for timing:
//   xv_random WIDTH HEIGHT [SEED]
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: xv_random WIDTH HEIGHT [SEED]\n");
        return 1;
    }
    long width = std::strtol(argv[1], nullptr, 10);
    long height = std::strtol(argv[2], nullptr, 10);
    std::uint64_t state = argc > 3 ? std::strtoull(argv[3], nullptr, 10) * 2654435761u + 1 : 1;
    if (width < 0 || height < 0 || width > 1 << 20) {
        std::fprintf(stderr, "xv_random: width or height out of range\n");
        return 1;
    }

    bool ok = std::printf("P7 332\n#IMGINFO:%ldx%ld random pixels\n#END_OF_COMMENTS\n%ld %ld 255\n", width, height,
                          width, height) > 0;
    std::vector<unsigned char> row(static_cast<std::size_t>(width));
    for (long y = 0; ok && y < height; ++y) {
        for (unsigned char& pixel : row) {
            state ^= state << 13;  // xorshift64
            state ^= state >> 7;
            state ^= state << 17;
            pixel = static_cast<unsigned char>(state >> 56);
        }
        ok = std::fwrite(row.data(), 1, row.size(), stdout) == row.size();
    }
    if (std::fclose(stdout) != 0 || !ok) {
        std::perror("xv_random: write error");
        return 1;
    }
    return 0;
}
