/*
 * Checks the library's argument handling, reports, row allocation and raw PPM writers against
 * exact bytes, messages and exit statuses. Calls expected to end the process run inside
 * EXPECT_EXIT, in a child whose status and standard error are matched, so the parent goes on to
 * the next check. Output that should succeed goes to a scratch stream and is read back with
 * contents(). ppm_init is called in children alone, so the program name it sets does not leak into
 * tests that expect the "brevlin" of pm_program.
 */
#include "tarvex.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scratch_stream.h"

namespace {

using testing::ExitedWithCode;

// One command line and what should remain of it. The kept text serves as a regular expression too,
// so a new case with characters such as + or ( must escape them.
struct init_case {
    std::vector<std::string> args;  // after argv[0]
    std::string kept;               // what is left, as a line "kept: ..."
};

// In a child: ppm_init over the arguments, then what it left, as one line,
// and status 3, which no path of the library gives. An option taken by
// mistake ends the child with status 0 instead.
[[noreturn]] void show_what_init_keeps(const std::vector<std::string>& args) {
    static char argv0[] = "/usr/local/bin/brevlin";
    // A writable copy, because argv holds char*. The pointers taken below stay valid only while
    // these strings are neither resized nor moved.
    std::vector<std::string> storage(args);
    std::vector<char*> argv{argv0};
    for (std::string& s : storage)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    // The closing null is not counted: for "--", "--help" argv has four entries and argc is 3.
    // Dropping the "--" should bring argc down to 2.
    int argc = static_cast<int>(argv.size()) - 1;

    ppm_init(&argc, argv.data());

    std::string kept = "kept:";
    for (int i = 1; i < argc; ++i)
        kept += std::string(" ") + argv[static_cast<std::size_t>(i)];
    // After arguments are removed, argv[argc] must still be null. If it is not, the extra words
    // keep the line from matching.
    if (argv[static_cast<std::size_t>(argc)] != nullptr)
        kept += " and no null after them";
    std::fprintf(stderr, "%s\n", kept.c_str());
    // Skips exit handlers, so nothing registered for a normal end can change the status. Standard
    // error is unbuffered, so the line is already out.
    std::_Exit(3);
}

TEST(ppm_init, takes_its_options_and_leaves_the_rest) {
    // The first "--" is dropped and ends option parsing; a later one is an ordinary argument, as
    // in "a --version --". Unknown options such as "--verbose" stay in place.
    const init_case cases[] = {
        {{}, "kept:"},
        {{"pic.xv"}, "kept: pic.xv"},
        {{"-"}, "kept: -"},
        {{"--", "--help"}, "kept: --help"},
        {{"--", "--version"}, "kept: --version"},
        {{"a", "--", "--version", "--"}, "kept: a --version --"},
        {{"--verbose", "-h"}, "kept: --verbose -h"},
    };
    for (const init_case& c : cases) {
        SCOPED_TRACE(c.kept);
        EXPECT_EXIT(show_what_init_keeps(c.args), ExitedWithCode(3), "^" + c.kept + "\n$");
    }
}

// In a child: ppm_init twice, as a process that converts many pictures may
// call it, then a normal end. Standard output is closed and checked once.
[[noreturn]] void init_twice_and_end() {
    char name[] = "brevlin";
    char* argv[] = {name, nullptr};
    int argc = 1;
    ppm_init(&argc, argv);
    ppm_init(&argc, argv);
    // Leaves output pending, so the close at exit has something to flush.
    std::fputs("converted\n", stdout);
    std::exit(0);
}

TEST(ppm_init, twice_closes_standard_output_once) {
    // The empty pattern is for standard error: a second close that failed and was reported would
    // show there or in the status.
    EXPECT_EXIT(init_twice_and_end(), ExitedWithCode(0), "^$");
}

void fail_as_xv2ppm() {
    char name[] = "/opt/tools/xv2ppm";
    char* argv[] = {name, nullptr};
    int argc = 1;
    ppm_init(&argc, argv);
    pm_error("unexpected EOF");
}

TEST(ppm_init, reports_carry_the_last_path_component_of_argv0) {
    EXPECT_EXIT(fail_as_xv2ppm(), ExitedWithCode(1), "^xv2ppm: unexpected EOF\n$");
}

TEST(reports, end_with_status_1_in_one_shape) {
    EXPECT_EXIT(pm_usage("[xvminipic]"), ExitedWithCode(1), "^usage: brevlin \\[xvminipic\\]\n$");
    EXPECT_EXIT(pm_error("bogus XV thumbnail maxval"), ExitedWithCode(1), "^brevlin: bogus XV thumbnail maxval\n$");
    // errno is set within the child's statement, right before the call, so nothing in between can
    // change it.
    EXPECT_EXIT((errno = ENOENT, pm_perror("read error")), ExitedWithCode(1),
                "^brevlin: read error: No such file or directory\n$");
}

TEST(pm_openr, dash_is_standard_input_and_a_missing_file_is_reported) {
    EXPECT_EQ(pm_openr("-"), stdin);
    EXPECT_EXIT(pm_openr("/nonexistent/pic.xv"), ExitedWithCode(1),
                "^brevlin: cannot open '/nonexistent/pic.xv': No such file or directory\n$");
}

TEST(pm_allocrow, gives_usable_storage_or_reports) {
    // Zero width must still give a pointer that is not null, so callers can take null as no valid
    // result.
    void* empty = pm_allocrow(0, 12);
    EXPECT_NE(empty, nullptr);
    auto* row = static_cast<rgb_pixel*>(pm_allocrow(3, 12));
    row[2] = {1, 2, 3};  // all three elements are writable
    EXPECT_EQ(row[2].b, 3u);
    std::free(empty);  // the storage is the caller's
    std::free(row);

    void* no_size = pm_allocrow(4, 0);  // elements of no size take no room, but it is storage
    EXPECT_NE(no_size, nullptr);
    std::free(no_size);

    EXPECT_EXIT(pm_allocrow(-1, 12), ExitedWithCode(1), "^brevlin: negative row width\n$");
    EXPECT_EXIT(pm_allocrow(4, -12), ExitedWithCode(1), "^brevlin: negative row element size\n$");
#if SIZE_MAX > UINT32_MAX
    // The product, about 4.6e18, fits in 64 bits, so the failure has to come from the allocation
    // and not from the overflow check.
    EXPECT_EXIT(pm_allocrow(INT_MAX, INT_MAX), ExitedWithCode(1), "brevlin: out of memory\n$");
#else
    // 357913942 * 12 is 4294967304, which wraps to 8 in 32 bits; unchecked, a tiny block would be
    // returned for a huge row.
    EXPECT_EXIT(pm_allocrow(357913942, 12), ExitedWithCode(1), "^brevlin: row size too large\n$");
#endif
}

TEST(ppm_writeppminit, writes_the_header_or_reports_before_writing) {
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    ppm_writeppminit(out, 80, 60, 255, 0);
    // Zero dimensions and a maxval of 1 are the lowest values accepted; 0 and 256 below lie just
    // outside the maxval range.
    ppm_writeppminit(out, 0, 0, 1, 0);
    EXPECT_EQ(contents(out), "P6\n80 60\n255\n" "P6\n0 0\n1\n");

    EXPECT_EXIT(ppm_writeppminit(out, -1, 2, 255, 0), ExitedWithCode(1), "^brevlin: negative image width\n$");
    EXPECT_EXIT(ppm_writeppminit(out, 2, -1, 255, 0), ExitedWithCode(1), "^brevlin: negative image height\n$");
    EXPECT_EXIT(ppm_writeppminit(out, 2, 2, 256, 0), ExitedWithCode(1), "^brevlin: maxval out of range\n$");
    EXPECT_EXIT(ppm_writeppminit(out, 2, 2, 0, 0), ExitedWithCode(1), "^brevlin: maxval out of range\n$");
    std::fclose(out);
}

void write_plain(std::FILE* out, bool header) {
    const rgb_pixel pixel[1] = {{1, 2, 3}};
    if (header)
        ppm_writeppminit(out, 1, 1, 255, 1);
    else
        ppm_writeppmrow(out, pixel, 1, 255, 1);
}

// Only the raw form is written; a plain flag fails before a byte goes out.
TEST(ppm_writers, refuse_the_plain_form_and_write_nothing) {
    for (bool header : {true, false}) {
        SCOPED_TRACE(header ? "header" : "row");
        std::FILE* out = std::tmpfile();
        ASSERT_NE(out, nullptr);
        EXPECT_EXIT(write_plain(out, header), ExitedWithCode(1), "^brevlin: plain PPM is not supported\n$");
        // Parent and child share the open file, so bytes the child flushed while exiting would be
        // seen here.
        EXPECT_EQ(contents(out), "") << "the dying child's exit flushed what it wrote";
        std::fclose(out);
    }
}

TEST(ppm_writeppmrow, packs_raw_rows_of_any_width) {
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    const rgb_pixel wide[3] = {{255, 0, 10}, {1, 2, 3}, {0, 0, 255}};
    const rgb_pixel narrow[1] = {{7, 8, 9}};
    // Narrowing to one pixel, then none, then widening again shows that no bytes of an earlier row
    // leak into a later one. The empty row adds nothing, so 21 bytes are expected.
    ppm_writeppmrow(out, wide, 3, 255, 0);
    ppm_writeppmrow(out, narrow, 1, 255, 0);
    ppm_writeppmrow(out, narrow, 0, 255, 0);
    ppm_writeppmrow(out, wide, 3, 255, 0);
    // The length is given because the row contains zero bytes, at which a plain C string would
    // end.
    const std::string row = std::string("\xFF\x00\x0A\x01\x02\x03\x00\x00\xFF", 9);
    EXPECT_EQ(contents(out), row + "\x07\x08\x09" + row);
    std::fclose(out);
}

#if SIZE_MAX <= UINT32_MAX
// With 32-bit sizes, a row whose bytes overflow is refused before the
// writer reads a pixel of it.
TEST(ppm_writeppmrow, a_row_too_large_for_32_bits_is_reported) {
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    const rgb_pixel pixel[1] = {{1, 2, 3}};
    // 1431655766 * 3 is 4294967298, which wraps to 2 in 32 bits.
    EXPECT_EXIT(ppm_writeppmrow(out, pixel, 1431655766, 255, 0), ExitedWithCode(1), "^brevlin: row size too large\n$");
    std::fclose(out);
}
#endif

bool have_dev_full() {
    std::FILE* full = std::fopen("/dev/full", "w");
    if (full == nullptr)
        return false;
    std::fclose(full);
    return true;
}

void write_a_row_to_a_full_disk() {
    std::FILE* full = std::fopen("/dev/full", "w");
    // Without a buffer the write fails inside ppm_writeppmrow; with one, three bytes would be held
    // back and the error would surface only at a later flush.
    std::setvbuf(full, nullptr, _IONBF, 0);
    const rgb_pixel pixel[1] = {{1, 2, 3}};
    ppm_writeppmrow(full, pixel, 1, 255, 0);
}

TEST(ppm_writeppmrow, a_short_write_is_reported) {
    if (!have_dev_full())
        GTEST_SKIP() << "no /dev/full here";
    EXPECT_EXIT(write_a_row_to_a_full_disk(), ExitedWithCode(1), "^brevlin: write error: No space left on device\n$");
}

}  // namespace
