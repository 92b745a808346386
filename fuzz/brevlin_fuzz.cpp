// libFuzzer target: the whole program, from the bytes of a thumbnail to the
// bytes of the PPM. The program's main is built here as brevlin_main and the
// target is linked with --wrap=exit, so that the end of a run, success or
// failure, comes back here instead of ending the process. Each run reads an
// in-memory stream and writes to in-memory streams that are checked after.
// The program's row allocation goes through fuzz_allocrow here (see
// CMakeLists.txt), which keeps one run within the fuzzer's memory limit and
// frees its row when it ends.
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tarvex.h"

int brevlin_main(int argc, char** argv);
void* fuzz_allocrow(int count, int size);
extern "C" [[noreturn]] void __real_exit(int status);
extern "C" [[noreturn]] void __wrap_exit(int status);

namespace {

std::jmp_buf run_end;
bool running = false;

// Many conversions share the process and its memory limit: a larger row
// stands for one the system refuses.
constexpr std::size_t allocation_limit = std::size_t{64} << 20;
void* run_row = nullptr;

const unsigned level8[8] = {0, 36, 72, 109, 145, 182, 218, 255};
const unsigned level4[4] = {0, 85, 170, 255};

bool is_level(unsigned sample, const unsigned* levels, int count) {
    for (int i = 0; i < count; ++i)
        if (sample == levels[i])
            return true;
    return false;
}

void require(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "brevlin_fuzz: %s\n", what);
        std::abort();
    }
}

// Reads a decimal number of the PPM header; false if there is none.
bool read_number(const std::string& text, std::size_t* at, long* value) {
    std::size_t start = *at;
    *value = 0;
    while (*at < text.size() && text[*at] >= '0' && text[*at] <= '9' && *value < (1L << 40))
        *value = *value * 10 + (text[(*at)++] - '0');
    return *at > start;
}

// A run ends with status 0 and a complete image, or status 1, one line on
// standard error, and on standard output nothing or the PPM header followed
// by whole rows only.
void check_run(int status, const std::string& out, const std::string& err) {
    require(status == 0 || status == 1, "exit status is neither 0 nor 1");
    if (status == 0)
        require(err.empty(), "a successful run wrote to standard error");
    else
        require(err.compare(0, 9, "brevlin: ") == 0 && err.find('\n') == err.size() - 1,
                "a failure is not one line 'brevlin: message'");
    if (out.empty()) {
        require(status == 1, "a successful run wrote nothing");
        return;
    }

    std::size_t at = 3;
    long width = 0;
    long height = 0;
    require(out.compare(0, 3, "P6\n") == 0, "output does not begin with P6");
    require(read_number(out, &at, &width) && at < out.size() && out[at++] == ' ', "bad width in the PPM header");
    require(read_number(out, &at, &height) && out.compare(at, 5, "\n255\n") == 0, "bad height in the PPM header");
    at += 5;

    std::size_t samples = out.size() - at;
    std::size_t row_samples = static_cast<std::size_t>(width) * 3;
    std::size_t rows = row_samples != 0 ? samples / row_samples : static_cast<std::size_t>(height);
    if (row_samples == 0)
        require(samples == 0, "samples written for a width of 0");
    else
        require(samples % row_samples == 0, "output ends inside a row");
    if (status == 0)
        require(rows == static_cast<std::size_t>(height), "a successful run wrote too few or too many rows");
    else
        require(row_samples == 0 || rows < static_cast<std::size_t>(height), "a failed run wrote every row");

    for (std::size_t i = at; i + 2 < out.size(); i += 3) {
        const auto* rgb = reinterpret_cast<const unsigned char*>(out.data() + i);
        require(is_level(rgb[0], level8, 8) && is_level(rgb[1], level8, 8) && is_level(rgb[2], level4, 4),
                "a sample that no pixel byte decodes to");
    }
}

}  // namespace

void* fuzz_allocrow(int count, int size) {
    if (count > 0 && size > 0 && static_cast<std::size_t>(count) > allocation_limit / static_cast<std::size_t>(size))
        pm_error("out of memory");
    run_row = pm_allocrow(count, size);
    return run_row;
}

extern "C" void __wrap_exit(int status) {
    if (running) {
        running = false;
        std::longjmp(run_end, (status & 0xFF) + 1);
    }
    __real_exit(status);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    input.push_back('\0');  // fmemopen wants a buffer of at least one byte
    char* out_bytes = nullptr;
    std::size_t out_size = 0;
    char* err_bytes = nullptr;
    std::size_t err_size = 0;

    std::FILE* saved_in = stdin;
    std::FILE* saved_out = stdout;
    std::FILE* saved_err = stderr;
    std::FILE* in = fmemopen(input.data(), size != 0 ? size : 1, "rb");
    if (size == 0)
        std::fgetc(in);  // an empty input: stand at the end of the one byte
    std::FILE* out = open_memstream(&out_bytes, &out_size);
    std::FILE* err = open_memstream(&err_bytes, &err_size);
    require(in != nullptr && out != nullptr && err != nullptr, "cannot open the in-memory streams");
    stdin = in;
    stdout = out;
    stderr = err;

    static char name[] = "brevlin";
    static char* argv[] = {name, nullptr};
    int status = setjmp(run_end);
    if (status == 0) {
        running = true;
        brevlin_main(1, argv);
        running = false;
        status = 0x100;  // main returned instead of ending the program
    } else {
        status -= 1;
    }

    stdin = saved_in;
    stdout = saved_out;
    stderr = saved_err;
    if (status != 0)
        std::fclose(in);  // a successful run closed its input itself
    std::fclose(out);
    std::fclose(err);
    check_run(status, std::string(out_bytes, out_size), std::string(err_bytes, err_size));
    std::free(out_bytes);
    std::free(err_bytes);
    std::free(run_row);
    run_row = nullptr;
    return 0;
}
