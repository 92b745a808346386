// Writes an XV thumbnail to standard output, for timing:
//   xv_random WIDTH HEIGHT [SEED [STYLE]]
// STYLE is random (every pixel byte at random, the default), photo (a
// scene of sky, sun and ground dithered to the 3-3-2 levels by error
// diffusion, as XV and GIMP make a thumbnail of a photograph) or drawing
// (flat areas and lines of a few colours, as of an icon or a screenshot).
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// The state must not be zero, since xorshift would then yield zero for good. One sequence serves
// the whole picture, so the order of the draws is part of what a seed reproduces.
std::uint64_t state = 1;

unsigned next_random() {
    state ^= state << 13;  // xorshift64
    state ^= state >> 7;
    state ^= state << 17;
    return static_cast<unsigned>(state >> 32);
}

// The scene's colour at (x, y), each channel 0..1.
void scene(double x, double y, double sun_x, double horizon, double rgb[3]) {
    if (y < horizon) {
        double t = y / horizon;
        rgb[0] = 0.35 + 0.5 * t, rgb[1] = 0.55 + 0.35 * t, rgb[2] = 0.95 - 0.1 * t;
        double d = std::hypot(x - sun_x, y - horizon * 0.4);
        if (d < 0.08)
            rgb[0] = rgb[1] = 1, rgb[2] = 0.8;
    } else {
        // The ground's t runs from 0 at the horizon towards 1 at the bottom edge. The sine keeps
        // red between 0.15 and 0.55, so no clamping is needed here.
        double t = (y - horizon) / (1 - horizon);
        rgb[0] = 0.25 + 0.2 * t + 0.1 * std::sin(x * 17), rgb[1] = 0.5 - 0.2 * t, rgb[2] = 0.15 + 0.05 * t;
    }
}

void photo(long width, long height, std::vector<unsigned char>* pixels) {
    // The horizon falls between 0.45 and 0.649, which keeps both divisions in scene away from
    // zero.
    double sun_x = (next_random() % 1000) / 1000.0, horizon = 0.45 + (next_random() % 200) / 1000.0;
    const double levels[3] = {7, 7, 3};
    // Two rows of pending error, in units of levels, with a spare pixel at each end: pixel x has
    // slot x + 1, so the first and last pixels can spread error sideways without a bounds test.
    std::vector<double> error(static_cast<std::size_t>(3 * (width + 2) * 2), 0.0);
    for (long y = 0; y < height; ++y) {
        double* here = &error[static_cast<std::size_t>(3 * (width + 2) * (y % 2))];
        double* below = &error[static_cast<std::size_t>(3 * (width + 2) * ((y + 1) % 2))];
        // This buffer was the current row one step ago, and its spent errors must go before new
        // ones are added.
        std::fill(below, below + 3 * (width + 2), 0.0);
        for (long x = 0; x < width; ++x) {
            double rgb[3];
            scene(static_cast<double>(x) / width, static_cast<double>(y) / height, sun_x, horizon, rgb);
            unsigned level[3];
            for (int c = 0; c < 3; ++c) {
                // On the top row red is 0.35 * 7 = 2.45, so the first pixel takes level 2 and
                // leaves 0.45. Of that, 0.197 goes right, and the second pixel's 2.647 rounds to
                // 3.
                double wanted = rgb[c] * levels[c] + here[3 * (x + 1) + c];
                double chosen = std::fmin(levels[c], std::fmax(0.0, std::round(wanted)));
                double e = wanted - chosen;
                // The weights 7, 3, 5 and 1 sum to 16, so the whole error is handed on, and only
                // to pixels not yet visited.
                here[3 * (x + 2) + c] += e * 7 / 16;
                below[3 * x + c] += e * 3 / 16;
                below[3 * (x + 1) + c] += e * 5 / 16;
                below[3 * (x + 2) + c] += e / 16;
                level[c] = static_cast<unsigned>(chosen);
            }
            (*pixels)[static_cast<std::size_t>(y * width + x)] = static_cast<unsigned char>(level[0] << 5 | level[1] << 2 | level[2]);
        }
    }
}

void drawing(long width, long height, std::vector<unsigned char>* pixels) {
    unsigned char palette[12];
    // Gives 3 to 12 colours, the most that palette holds.
    int colours = 3 + static_cast<int>(next_random() % 10);
    for (int i = 0; i < colours; ++i)
        palette[i] = static_cast<unsigned char>(next_random());
    std::fill(pixels->begin(), pixels->end(), palette[0]);
    for (int shape = 0; shape < 12; ++shape) {
        // The remainders need a width and height above zero, which main has made sure of.
        long x0 = next_random() % width, y0 = next_random() % height;
        long x1 = x0 + 1 + next_random() % (width / 2 + 1), y1 = y0 + 1 + next_random() % (height / 3 + 1);
        unsigned char colour = palette[next_random() % colours];
        bool lines = next_random() % 3 == 0;  // lines of text
        // Shapes may reach past the right and bottom edges and are clipped here. With lines set,
        // only every third row is drawn, and in it 8 of every 12 columns, counted from the
        // picture's edge and not the shape's.
        for (long y = y0; y < y1 && y < height; ++y)
            for (long x = x0; x < x1 && x < width; ++x)
                if (!lines || (y % 3 == 0 && (x / 4) % 3 != 2))
                    (*pixels)[static_cast<std::size_t>(y * width + x)] = colour;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: xv_random WIDTH HEIGHT [SEED [random|photo|drawing]]\n");
        return 1;
    }
    long width = std::strtol(argv[1], nullptr, 10);
    long height = std::strtol(argv[2], nullptr, 10);
    // A seed of 0, or one that is no number, gives state 1, the same as no seed.
    state = argc > 3 ? std::strtoull(argv[3], nullptr, 10) * 2654435761u + 1 : 1;
    const char* style = argc > 4 ? argv[4] : "random";
    if (width < 0 || height < 0 || width > 1 << 20) {
        std::fprintf(stderr, "xv_random: width or height out of range\n");
        return 1;
    }
    bool random = std::strcmp(style, "random") == 0;
    // The product is taken in double because a huge height could overflow long. Random pictures
    // skip this test and may be empty or larger.
    if (!random && (width == 0 || height == 0 || static_cast<double>(width) * height > 1 << 26 ||
                    (std::strcmp(style, "photo") != 0 && std::strcmp(style, "drawing") != 0))) {
        std::fprintf(stderr, "xv_random: a photo or a drawing of 1 to 2^26 pixels\n");
        return 1;
    }

    bool ok = std::printf("P7 332\n#IMGINFO:%ldx%ld %s\n#END_OF_COMMENTS\n%ld %ld 255\n", width, height, style, width,
                          height) > 0;
    if (random) {
        std::vector<unsigned char> row(static_cast<std::size_t>(width));
        // Row by row, so the height is not bound by memory.
        for (long y = 0; ok && y < height; ++y) {
            for (unsigned char& pixel : row)
                pixel = static_cast<unsigned char>(next_random() >> 24);
            ok = std::fwrite(row.data(), 1, row.size(), stdout) == row.size();
        }
    } else {
        // Held whole, because later shapes paint over earlier ones anywhere.
        std::vector<unsigned char> pixels(static_cast<std::size_t>(width * height));
        if (style[0] == 'p')
            photo(width, height, &pixels);
        else
            drawing(width, height, &pixels);
        ok = ok && std::fwrite(pixels.data(), 1, pixels.size(), stdout) == pixels.size();
    }
    // Closing comes first so that it happens even after a failure; buffered bytes may fail to be
    // written only then.
    if (std::fclose(stdout) != 0 || !ok) {
        std::perror("xv_random: write error");
        return 1;
    }
    return 0;
}
