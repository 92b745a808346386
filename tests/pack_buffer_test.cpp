// The raw writer's pack buffer and a long report when more storage cannot
// be had. Linked with
// --wrap for malloc, free and exit: allocations fail on demand, frees are
// counted, and the library's exit comes back here, as it does in a fuzzer
// that runs many conversions in one process.
#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "scratch_stream.h"

#include "tarvex.h"

extern "C" {
void* __real_malloc(std::size_t size);
void __real_free(void* storage);
[[noreturn]] void __real_exit(int status);
void* __wrap_malloc(std::size_t size);
void __wrap_free(void* storage);
[[noreturn]] void __wrap_exit(int status);
}

namespace {

bool refuse_malloc = false;
int mallocs_left = -1;  // before they are refused; -1: no end
void* last_granted = nullptr;  // by the last of those
int frees = 0;
int frees_of_granted = 0;
bool catching_exit = false;
std::jmp_buf caught;

}  // namespace

// A refusal sets errno as malloc's does: in a static build the C library's
// own calls (fopen's) are refused too, and report it.
void* __wrap_malloc(std::size_t size) {
    if (!refuse_malloc && mallocs_left != 0) {
        if (mallocs_left < 0)
            return __real_malloc(size);
        --mallocs_left;
        return last_granted = __real_malloc(size);
    }
    errno = ENOMEM;
    return nullptr;
}

void __wrap_free(void* storage) {
    if (storage != nullptr)
        ++frees;
    if (storage != nullptr && storage == last_granted)
        ++frees_of_granted;
    __real_free(storage);
}

void __wrap_exit(int status) {
    if (catching_exit) {
        catching_exit = false;
        std::longjmp(caught, status + 1);
    }
    __real_exit(status);
}

namespace {

TEST(pack_buffer, survives_a_wider_row_that_cannot_be_had) {
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    const rgb_pixel row[2] = {{1, 2, 3}, {4, 5, 6}};
    ppm_writeppmrow(out, row, 1, 255, 0);  // the buffer now holds one pixel

    frees = 0;
    int status = setjmp(caught);
    if (status == 0) {
        catching_exit = true;
        refuse_malloc = true;
        ppm_writeppmrow(out, row, 2, 255, 0);
        catching_exit = false;
    }
    refuse_malloc = false;
    EXPECT_EQ(status, 1 + 1) << "the wider row did not fail with status 1";
    EXPECT_EQ(frees, 0) << "the old buffer was freed before a new one was had";

    ppm_writeppmrow(out, row, 1, 255, 0);  // the old buffer serves on
    EXPECT_EQ(contents(out), std::string("\x01\x02\x03\x01\x02\x03", 6));
    std::fclose(out);
}

// A wider row that can be had replaces the buffer, and the old one goes.
TEST(pack_buffer, frees_the_narrower_one_when_it_grows) {
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    rgb_pixel row[64] = {};
    row[63] = {7, 8, 9};
    ppm_writeppmrow(out, row, 2, 255, 0);
    frees = 0;
    ppm_writeppmrow(out, row, 64, 255, 0);
    EXPECT_EQ(frees, 1) << "the narrower buffer was not freed";
    frees = 0;
    ppm_writeppmrow(out, row, 3, 255, 0);
    EXPECT_EQ(frees, 0) << "a narrower row did not reuse the buffer";
    ppm_writeppmrow(out, row, 64, 255, 0);
    EXPECT_EQ(frees, 0) << "a row as wide as the buffer did not reuse it";
    const std::string written = contents(out);
    ASSERT_EQ(written.size(), 3u * (2 + 64 + 3 + 64));
    EXPECT_EQ(written.substr(3 * (2 + 63), 3), "\x07\x08\x09");
    std::fclose(out);
}

}  // namespace

namespace {

// Standard error into a scratch stream while a report is written, and
// back; the name of count \001 bytes as reports escape it.
struct captured_stderr {
    std::FILE* err;
    int saved;
};

captured_stderr capture_stderr() {
    std::fflush(stderr);
    captured_stderr c = {std::tmpfile(), dup(fileno(stderr))};
    if (c.err != nullptr && c.saved >= 0)
        dup2(fileno(c.err), fileno(stderr));
    return c;
}

void restore_stderr(const captured_stderr& c) {
    std::fflush(stderr);
    dup2(c.saved, fileno(stderr));
    close(c.saved);
}

std::string escaped_controls(std::size_t count) {
    std::string escaped;
    for (std::size_t i = 0; i < count; ++i)
        escaped += "\\001";
    return escaped;
}

// A report longer than its in-place buffer, when no larger one can be had,
// goes out whole in pieces, and the program still ends with status 1.
TEST(report, goes_out_whole_when_its_buffer_cannot_grow) {
    const std::string name(100000, '\001');
    captured_stderr captured = capture_stderr();
    ASSERT_NE(captured.err, nullptr);
    ASSERT_GE(captured.saved, 0);

    int status = setjmp(caught);
    if (status == 0) {
        catching_exit = true;
        refuse_malloc = true;
        pm_openr(name.c_str());
        catching_exit = false;
    }
    refuse_malloc = false;
    restore_stderr(captured);

    EXPECT_EQ(status, 1 + 1) << "the failed open did not end with status 1";
    const std::string written = contents(captured.err);
    const std::string start = "brevlin: cannot open '" + escaped_controls(name.size()) + "': ";
    EXPECT_TRUE(written.compare(0, start.size(), start) == 0)
        << "the report is not the whole name: " << written.size() << " bytes, ending " << written.substr(written.size() - std::min<std::size_t>(written.size(), 40));
    EXPECT_EQ(written.empty() ? '\0' : written.back(), '\n');
    EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 1);
    std::fclose(captured.err);
}

// A report that grew into the heap once and then could not grow again goes
// out in pieces from its own storage again: whole, once, and with its one
// heap buffer freed once.
TEST(report, goes_out_whole_when_its_buffer_grew_once_and_no_more) {
    const std::string name(20000, '\001');
    captured_stderr captured = capture_stderr();
    ASSERT_NE(captured.err, nullptr);
    ASSERT_GE(captured.saved, 0);

    frees_of_granted = 0;
    mallocs_left = 1;
    pm_message(name.c_str(), "a message", 0);
    mallocs_left = -1;
    // Counted now: the C++ library may be linked in with the wrap too, and
    // be given the same storage again.
    int freed = frees_of_granted;
    last_granted = nullptr;
    restore_stderr(captured);

    EXPECT_EQ(contents(captured.err), "brevlin: '" + escaped_controls(name.size()) + "': a message\n");
    EXPECT_EQ(freed, 1) << "the one heap buffer was not freed once";
    std::fclose(captured.err);
}

}  // namespace
