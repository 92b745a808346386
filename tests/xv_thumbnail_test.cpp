#include "xv_thumbnail.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace {

// An input stream over bytes; the bytes live as long as the test.
std::FILE* stream_of(std::string& bytes) {
    return fmemopen(bytes.data(), bytes.size(), "rb");
}

TEST(rgb332_table, every_code_decodes_to_the_format_levels) {
    const std::uint32_t level8[8] = {0, 36, 72, 109, 145, 182, 218, 255};
    const std::uint32_t level4[4] = {0, 85, 170, 255};
    fill_rgb332_table();
    for (int code = 0; code < 256; ++code) {
        SCOPED_TRACE(code);
        EXPECT_EQ(rgb332_table.red[code], level8[code >> 5]);
        EXPECT_EQ(rgb332_table.green[code], level8[(code >> 2) & 7]);
        EXPECT_EQ(rgb332_table.blue[code], level4[code & 3]);
    }
}

TEST(read_header_line, long_lines_come_in_pieces_of_255_bytes) {
    std::string bytes = std::string(300, 'a') + "\nlast\r";
    std::FILE* in = stream_of(bytes);
    char line[256];

    read_header_line(in, line);
    EXPECT_EQ(std::string(line), std::string(255, 'a'));
    read_header_line(in, line);
    EXPECT_EQ(std::string(line), std::string(45, 'a') + "\n");
    read_header_line(in, line);  // the last line needs no newline; CR is a byte like any other
    EXPECT_EQ(std::string(line), "last\r");
    EXPECT_EXIT(read_header_line(in, line), testing::ExitedWithCode(1), "^brevlin: unexpected EOF\n$");
    std::fclose(in);
}

// A directory opens but cannot be read. Not every C library sets errno when
// a stream refuses to read (musl sets none for a write-only stream), so only
// the shape of the report is fixed.
TEST(read_header_line, a_failing_stream_is_a_read_error) {
    std::FILE* directory = std::fopen(".", "r");
    ASSERT_NE(directory, nullptr);
    char line[256];
    EXPECT_EXIT((errno = 0, read_header_line(directory, line)), testing::ExitedWithCode(1),
                "^brevlin: read error: [^\n]+\n$");
    std::fclose(directory);
}

TEST(read_thumbnail_header, returns_the_dimensions_and_stops_at_the_first_pixel) {
    std::string bytes = "P7 332\n#IMGINFO:80x60 Colour JPEG\n#END_OF_COMMENTS\n-5 60 255\n\nrest";
    std::FILE* in = stream_of(bytes);
    thumbnail_header header = read_thumbnail_header(in);
    EXPECT_EQ(header.width, -5);  // width and height pass unchecked
    EXPECT_EQ(header.height, 60);
    EXPECT_EQ(header.maxval, 255);
    EXPECT_EQ(std::fgetc(in), '\n');  // a newline right after the header is a pixel
    EXPECT_EQ(std::fgetc(in), 'r');
    std::fclose(in);
}

// A caller's stale errno (ERANGE from an earlier conversion in the same
// process, say) does not make a good dimension line out of range.
TEST(read_thumbnail_header, ignores_a_stale_errno) {
    std::string bytes = "P7 332\n#END_OF_COMMENTS\n2147483647 -2147483648 255\n";
    std::FILE* in = stream_of(bytes);
    errno = ERANGE;
    thumbnail_header header = read_thumbnail_header(in);
    EXPECT_EQ(header.width, 2147483647);
    EXPECT_EQ(header.height, -2147483647 - 1);
    EXPECT_EQ(header.maxval, 255);
    std::fclose(in);
}

// The first IMGINFO line, without its line end, LF or CR LF; a CR within
// the text is kept, and a later IMGINFO line is not taken.
TEST(read_thumbnail_header, gives_the_first_imginfo_line_without_its_end) {
    const struct {
        const char* comments;
        const char* imginfo;
    } cases[] = {
        {"#IMGINFO:80x60 Colour JPEG\n", "80x60 Colour JPEG"},
        {"#IMGINFO:80x60 Colour JPEG\r\n", "80x60 Colour JPEG"},
        {"#IMGINFO:a\rb\r\n#IMGINFO:second\n", "a\rb"},
        {"#IMGINFO:\r\n", ""},
        {"#other\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.comments);
        std::string bytes = std::string("P7 332\n") + c.comments + "#END_OF_COMMENTS\n1 1 255\nx";
        std::FILE* in = stream_of(bytes);
        char imginfo[256];
        read_thumbnail_header(in, imginfo);
        EXPECT_EQ(std::string(imginfo), c.imginfo);
        std::fclose(in);
    }
}

// A built-in icon is refused, unless the caller asks to be told: then the
// reader stops at its line and returns.
TEST(read_thumbnail_header, tells_of_a_built_in_icon_where_asked) {
    std::string bytes = "P7 332\n#BUILTIN:folder\n#END_OF_COMMENTS\n1 1 255\nx";
    std::FILE* in = stream_of(bytes);
    bool builtin = false;
    read_thumbnail_header(in, nullptr, &builtin);
    EXPECT_TRUE(builtin);
    std::fclose(in);
    in = stream_of(bytes);
    EXPECT_EXIT(read_thumbnail_header(in), testing::ExitedWithCode(1),
                "^brevlin: cannot convert builtin XV thumbnail pictures\n$");
    std::fclose(in);
    std::string plain = "P7 332\n#END_OF_COMMENTS\n1 1 255\nx";
    in = stream_of(plain);
    builtin = true;
    EXPECT_EQ(read_thumbnail_header(in, nullptr, &builtin).width, 1);
    EXPECT_FALSE(builtin);
    std::fclose(in);
}

}  // namespace
