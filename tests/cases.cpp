// The conversion cases, one row each, named field by field.
#include "cases.h"

#include "version.h"

#include <cstdint>
#include <fstream>
#include <sstream>

namespace {

// The sample levels as the format defines them: 3-bit red and green, 2-bit blue.
const std::uint8_t level8[8] = {0, 36, 72, 109, 145, 182, 218, 255};
const std::uint8_t level4[4] = {0, 85, 170, 255};

// A literal's bytes, NULs included.
template <std::size_t N>
std::string bytes(const char (&literal)[N]) {
    return std::string(literal, N - 1);
}

std::string all_codes() {
    std::string codes;
    for (int code = 0; code < 256; ++code)
        codes += static_cast<char>(code);
    return codes;
}

const std::string usage = "usage: brevlin [xvminipic]\n";
const std::string magic_piece = "P7 332" + std::string(249, 'x');  // 255 bytes, no newline
// Names in directories that do not exist, with no component over 255 bytes.
const std::string long_name = std::string(150, 'n') + "/" + std::string(149, 'm');
std::string make_control_name() {
    std::string name;
    for (int i = 0; i < 6; ++i)
        name += std::string(200, '\x01') + "/";
    return name + "x";
}
const std::string control_name = make_control_name();
const std::string utf8_edges =
    "\xC2\xA0-\xC3\x80-\xDF\xBF-\xE0\xA0\x80-\xE1\x80\x80-\xE2\x80\x99-\xEC\xBF\xBF-\xED\x9F\xBF-\xEE\x80\x80-"
    "\xEF\xBF\xBD-\xF0\x90\x80\x80-\xF1\x80\x80\x80-\xF3\xBF\xBF\xBF-\xF4\x8F\xBF\xBF";
const char* const hostile_argv0 = "brev\033[31mlin\nFAKE: ok";
const std::string escaped_argv0 = "brev\\033[31mlin\\nFAKE: ok";
const std::string testcard = SOURCE_DIR "/examples/testcard.xv";
// Bytes that a text-mode stream would change (0A, 0D, 1A), behind a
// header whose lines end in CR LF.
const std::string text_mode_bytes = "P7 332\r\n#END_OF_COMMENTS\r\n3 2 255\r\n\n\r\x1A\x1A\r\n";

}  // namespace

namespace {

// The test card cut five pixels into its eleventh row.
std::string testcard_cut() {
    const std::string card = read_file(testcard);
    return card.substr(0, card.find("80 60 255\n") + 10 + 80 * 10 + 5);
}

}  // namespace

std::string header(const std::string& comments) {
    return "P7 332\n" + comments + "#END_OF_COMMENTS\n";
}

std::string ppm_header(int width, int height) {
    return "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
}

std::string samples(const std::string& codes) {
    std::string out;
    for (unsigned char code : codes) {
        out += static_cast<char>(level8[code >> 5]);
        out += static_cast<char>(level8[(code >> 2) & 7]);
        out += static_cast<char>(level4[code & 3]);
    }
    return out;
}

std::string ppm(int width, int height, const std::string& codes) {
    return ppm_header(width, height) + samples(codes);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

const std::string help = usage + "Converts an XV thumbnail picture (P7 332) to a raw PPM image on standard output.\n";

std::string text::in(const std::string& input_path, const std::string& dir) const {
    std::string whole;
    for (const piece& p : pieces)
        whole += p.kind == piece::input_file ? input_path : p.kind == piece::run_dir ? dir : p.text;
    return whole;
}

const std::vector<run_case>& conversion_cases() {
    // Widths whose row cannot be had. With 32-bit sizes the row's size
    // itself overflows (357913942 x 12 is just over 2^32); with 64-bit sizes
    // it is asked of malloc, from a run allowed 2 GiB, so that the refusal is
    // the same on every machine. (An emulator for a 32-bit target reserves
    // the whole 4 GiB up front, so the limit would stop it before the
    // program runs.)
    const bool wide = SIZE_MAX > UINT32_MAX;
    const std::size_t two_gib = wide ? std::size_t{2} << 30 : 0;
    const std::string no_row = wide ? "out of memory\n" : "row size too large\n";

    // One statement a case, so that each row's temporaries end with it.
    static const std::vector<run_case> cases = [&] {
        std::vector<run_case> all;
        auto add = [&all](run_case c) { all.push_back(std::move(c)); };
        // The road of one picture, and the decode values the format lists.
        add(row("file_four_by_two")
                .on_windows()
                .args({input_file})
                .input(header() + "4 2 255\n" + bytes("\x00\x49\x92\xE0\x1C\x03\xFF\xB6"))
                .out("P6\n4 2\n255\n" + bytes("\x00\x00\x00"
                                              "\x48\x48\x55"
                                              "\x91\x91\xAA"
                                              "\xFF\x00\x00"
                                              "\x00\xFF\x00"
                                              "\x00\x00\xFF"
                                              "\xFF\xFF\xFF"
                                              "\xB6\xB6\xAA")));
        add(row("stdin_all_256_codes")
                .on_windows()
                .input(header() + "16 16 255\n" + all_codes())
                .out(ppm(16, 16, all_codes())));
        add(row("dash_is_stdin").args({"-"}).input(header() + "2 1 255\n\x1C\x03").out(ppm(2, 1, "\x1C\x03")));
        add(row("double_dash_ends_options")
                .args({"--", input_file})
                .input(header() + "1 1 255\n\xE0")
                .out(ppm(1, 1, "\xE0")));
        // Command line.
        add(row("two_arguments").args({input_file, input_file}).input(header() + "1 1 255\n\xE0").fails(usage));
        add(row("help").args({"--help"}).out(help));
        add(row("version").args({"--version"}).out("brevlin " BREVLIN_VERSION "\n"));
        add(row("help_to_full_output")
                .args({"--help"})
                .fails("brevlin: write error: No space left on device\n")
                .stdout_to(sink::full));
        add(row("double_dash_then_help_is_a_file")
                .args({"--", "--help"})
                .fails("brevlin: cannot open '--help': No such file or directory\n"));
        add(row("missing_file")
                .args({{run_dir, "/missing.xv"}})
                .fails({"brevlin: cannot open '", run_dir, "/missing.xv': No such file or directory\n"}));
        add(row("double_dash_then_version_is_a_file")
                .args({"--", "--version"})
                .fails("brevlin: cannot open '--version': No such file or directory\n"));
        add(row("directory").args({run_dir}).fails({"brevlin: '", run_dir, "': read error: Is a directory\n"}));
        add(row("closed_input")
                .input(header() + "2 1 255\n\x1C\x03")
                .fails("brevlin: read error: Bad file descriptor\n")
                .stdin_from(source::closed));
        add(row("full_output")
                .args({input_file})
                .input(header() + "2 1 255\n\x1C\x03")
                .fails("brevlin: write error: No space left on device\n")
                .stdout_to(sink::full));
        add(row("closed_output")
                .input(header() + "2 1 255\n\x1C\x03")
                .fails("brevlin: write error: Bad file descriptor\n")
                .stdout_to(sink::closed));
        add(row("closed_output_with_a_file")
                .args({input_file})
                .input(header() + "2 1 255\n\x1C\x03")
                .fails("brevlin: write error: Bad file descriptor\n")
                .stdout_to(sink::closed));
        // A failure that wrote nothing says only what failed, whether or not
        // standard output was open; one cut inside its pixels lost output too.
        add(row("failure_with_output_closed")
                .input("junk\n")
                .fails("brevlin: bad magic number - not a XV thumbnail picture\n")
                .stdout_to(sink::closed));
        add(row("usage_with_output_closed").args({input_file, input_file}).fails(usage).stdout_to(sink::closed));
        add(row("missing_file_with_output_closed")
                .args({{run_dir, "/missing.xv"}})
                .fails({"brevlin: cannot open '", run_dir, "/missing.xv': No such file or directory\n"})
                .stdout_to(sink::closed));
        add(row("cut_picture_to_full_output")
                .args({input_file})
                .input(header() + "2 2 255\n\x1C\x03\xE0")
                .fails({"brevlin: '", input_file, "': unexpected EOF\nbrevlin: write error: No space left on device\n"})
                .stdout_to(sink::full));
        // A failure to write found in the middle of a picture is reported once,
        // not again when standard output is closed at exit.
        add(row("big_picture_to_full_output")
                .args({input_file})
                .input(header() + "200 200 255\n" + std::string(200 * 200, '\x49'))
                .fails("brevlin: write error: No space left on device\n")
                .stdout_to(sink::full));
        // After a named file is open, a report about the input names it; one
        // about standard output does not.
        add(row("header_failure_names_the_file")
                .args({input_file})
                .input("junk\n")
                .fails({"brevlin: '", input_file, "': bad magic number - not a XV thumbnail picture\n"}));
        add(row("cut_pixels_name_the_file")
                .args({input_file})
                .input(header() + "2 1 255\n\x1C")
                .out(ppm_header(2, 1))
                .fails({"brevlin: '", input_file, "': unexpected EOF\n"}));
        add(row("dash_is_not_a_name")
                .args({"-"})
                .input("junk\n")
                .fails("brevlin: bad magic number - not a XV thumbnail picture\n"));
        add(row("negative_width_names_the_file")
                .args({input_file})
                .input(header() + "-5 2 255\n")
                .fails({"brevlin: '", input_file, "': negative row width\n"}));
        // A name is shown inside its quotes on one line, control bytes and
        // backslashes escaped; UTF-8 stands as it is.
        add(row("name_with_control_bytes")
                .args({{run_dir, "/a\033[31m\nb\\c\td\x7F\x01"}})
                .fails({"brevlin: cannot open '", run_dir,
                        "/a\\033[31m\\nb\\\\c\\td\\177\\001': No such file or directory\n"}));
        add(row("name_with_carriage_return")
                .args({"a\rb"})
                .fails("brevlin: cannot open 'a\\rb': No such file or directory\n"));
        add(row("name_in_utf8")
                .args({{run_dir, "/caf\xC3\xA9 gr\xC3\xBC\xC3\x9F \xE2\x82\xAC\xF0\x9F\x98\x80.xv"}})
                .fails({"brevlin: cannot open '", run_dir,
                        "/caf\xC3\xA9 gr\xC3\xBC\xC3\x9F \xE2\x82\xAC\xF0\x9F\x98\x80.xv': No such file or "
                        "directory\n"}));
        // A quote inside the name cannot end the quotes around it.
        add(row("name_with_quotes")
                .args({"it's \"x\"'"})
                .fails("brevlin: cannot open 'it\\'s \"x\"\\'': No such file or directory\n"));
        // The edges of well-formed UTF-8: the first and last code point of each
        // length, the code points around the surrogates and the end of the C1
        // controls stand as they are; one step past each edge is escaped, a byte
        // at a time.
        add(row("utf8_edges_stand")
                .args({utf8_edges})
                .fails("brevlin: cannot open '" + utf8_edges + "': No such file or directory\n"));
        add(row("utf8_past_the_edges_escaped")
                .args({"\xC1\xBF-\xDF\x7F-\xDF\xC0-\xE0\x9F\xBF-\xE2\x7F\x80-\xE2\xC0\x80-\xE2\x80\x7F-\xE2\x80\xC0-"
                       "\xF0\x8F\xBF\xBF-\xF1\x7F\x80\x80-\xF1\xC0\x80\x80-\xF1\x80\x80\xC0-\xF4\x90\x80\x80-"
                       "\xF5\x80\x80\x80-"
                       "\x1F-\xC2\x9F-\xED\xA0\x80-\xEF\xBF"})
                .fails(
                    "brevlin: cannot open "
                    "'\\301\\277-\\337\\177-\\337\\300-\\340\\237\\277-\\342\\177\\200-\\342\\300\\200-"
                    "\\342\\200\\177-\\342\\200\\300-\\360\\217\\277\\277-\\361\\177\\200\\200-\\361\\300\\200\\200-"
                    "\\361\\200\\200\\300-\\364\\220\\200\\200-\\365\\200\\200\\200-\\037-\\302\\237-\\355\\240\\200-"
                    "\\357\\277': No such file or directory\n"));
        // C1 controls (CSI is U+009B) and bytes that are not UTF-8: a stray
        // byte, an overlong slash, a surrogate, a sequence cut at the end.
        add(row("name_with_c1_and_bad_utf8")
                .args({"x\xC2\x9B"
                       "2J\xC2\x80\xC2\xA0y\xFFz\xC0\xAF\xED\xA0\x80\xE2\x82"})
                .fails("brevlin: cannot open "
                       "'x\\302\\2332J\\302\\200\xC2\xA0y\\377z\\300\\257\\355\\240\\200\\342\\202': No "
                       "such file or directory\n"));
        // The bidirectional controls, which would draw a name out of its
        // order (rtl<U+202E>gpj.exe reads as rtlexe.jpg), the first and
        // last of each range; their neighbours stand as they are.
        add(row("name_with_bidi_controls")
                .args({"rtl\xE2\x80\xAEgpj.exe-\xE2\x80\xAA\xE2\x81\xA6\xE2\x81\xA9-\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA"})
                .fails("brevlin: cannot open "
                       "'rtl\\342\\200\\256gpj.exe-\\342\\200\\252\\342\\201\\246\\342\\201\\251-"
                       "\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA': No such file or directory\n"));
        // Names longer than a buffer, plain and escaped, come whole.
        add(row("name_of_300_bytes")
                .args({long_name})
                .fails("brevlin: cannot open '" + long_name + "': No such file or directory\n"));
        add(row("name_of_255_bytes_and_a_control_byte")
                .args({long_name.substr(0, 255) + "\x01"})
                .fails("brevlin: cannot open '" + long_name.substr(0, 255) + "\\001': No such file or directory\n"));
        add(row("name_of_many_escapes")
                .args({control_name})
                .fails("brevlin: cannot open '" + replace_all(control_name, "\x01", "\\001") +
                       "': No such file or directory\n"));
        // Magic line.
        add(row("empty_input").fails("brevlin: unexpected EOF\n"));
        add(row("magic_cut_short")
                .input("P7 33\n#END_OF_COMMENTS\n1 1 255\n\x03")
                .fails("brevlin: bad magic number - not a XV thumbnail picture\n"));
        add(row("magic_with_more_text").input("P7 3321 extra\n#END_OF_COMMENTS\n1 1 255\n\x03").out(ppm(1, 1, "\x03")));
        add(row("magic_piece_runs_into_end")
                .input(magic_piece + "#END_OF_COMMENTS\n1 1 255\n\x03")
                .out(ppm(1, 1, "\x03")));
        add(row("magic_piece_runs_into_builtin")
                .input(magic_piece + "#BUILTIN\n#END_OF_COMMENTS\n1 1 255\n\x03")
                .fails("brevlin: cannot convert builtin XV thumbnail pictures\n"));
        // Comment block.
        add(row("no_end_of_comments").input("P7 332\n#a comment\n").fails("brevlin: unexpected EOF\n"));
        add(row("end_of_comments_with_suffix")
                .input("P7 332\n#END_OF_COMMENTS and more\n1 1 255\n\x03")
                .out(ppm(1, 1, "\x03")));
        add(row("near_misses_are_comments")
                .input(header("#builtin\n#END_OF_COMMENT\n#BUILTI\nBUILTIN\n") + "1 1 255\n\x03")
                .out(ppm(1, 1, "\x03")));
        add(row("builtin_refused_before_more_comments")
                .input(header("#BUILTIN:xv\n#later comment\n") + "1 1 255\n\x03")
                .fails("brevlin: cannot convert builtin XV thumbnail pictures\n"));
        add(row("long_comment_second_piece_ends_block")
                .input("P7 332\n#" + std::string(254, 'c') + "#END_OF_COMMENTS\n1 1 255\n\x03")
                .out(ppm(1, 1, "\x03")));
        // Dimension line.
        add(row("dimensions_with_trailing_text")
                .input(header() + "2 1 255 and more\n\x1C\x03")
                .out(ppm(2, 1, "\x1C\x03")));
        add(row("dimensions_with_tabs_and_plus")
                .input(header() + "\t+2 \t+1\t 255\n\x1C\x03")
                .out(ppm(2, 1, "\x1C\x03")));
        add(row("dimensions_two_numbers")
                .input(header() + "2 1\n\x1C\x03")
                .fails("brevlin: error parsing dimension info\n"));
        add(row("dimensions_empty").input(header() + "\n\x1C\x03").fails("brevlin: error parsing dimension info\n"));
        add(row("dimension_beyond_32_bits")
                .input(header() + "4294967297 1 255\n\x1C")
                .fails("brevlin: error parsing dimension info\n"));
        add(row("maxval_beyond_32_bits")
                .input(header() + "1 1 4294967551\n\x1C")
                .fails("brevlin: error parsing dimension info\n"));
        add(row("maxval_254").input(header() + "2 1 254\n\x1C\x03").fails("brevlin: bogus XV thumbnail maxval\n"));
        add(row("maxval_256").input(header() + "2 1 256\n\x1C\x03").fails("brevlin: bogus XV thumbnail maxval\n"));
        add(row("ten_thousand_byte_comment")
                .input(header("#" + std::string(9999, 'c') + "\n") + "2 1 255\n\x1C\x03")
                .out(ppm(2, 1, "\x1C\x03")));
        add(row("ten_thousand_byte_dimension_line")
                .input(header() + "2 1 255" + std::string(9992, 'x') + "\n")
                .out(ppm(2, 1, "xx")));
        add(row("long_dimension_line_rest_is_pixels")
                .input(header() + "2 1 255" + std::string(248, ' ') + "\xE0\n")
                .out(ppm(2, 1, "\xE0\n")));
        add(row("no_dimension_line").input(header()).fails("brevlin: unexpected EOF\n"));
        // The number grammar of "%d": any C white space, decimal only, 32 bits.
        add(row("dimensions_after_vt_ff_cr").input(header() + "\v\f\r2 1 255\n\x1C\x03").out(ppm(2, 1, "\x1C\x03")));
        add(row("leading_zero_is_decimal")
                .input(header() + "010 1 255\n" + all_codes().substr(0, 10))
                .out(ppm(10, 1, all_codes().substr(0, 10))));
        add(row("hexadecimal_width")
                .input(header() + "0x10 1 255\n" + all_codes().substr(0, 16))
                .fails("brevlin: error parsing dimension info\n"));
        add(row("width_int32_min").input(header() + "-2147483648 1 255\n\x1C").fails("brevlin: negative row width\n"));
        add(row("width_below_int32_min")
                .input(header() + "-2147483649 1 255\n\x1C")
                .fails("brevlin: error parsing dimension info\n"));
        add(row("width_above_int32_max")
                .input(header() + "2147483648 1 255\n\x1C")
                .fails("brevlin: error parsing dimension info\n"));
        // A header line is a C string: what follows a NUL byte is read but not seen.
        add(row("nul_after_magic")
                .input(bytes("P7 332\0junk\n") + "#END_OF_COMMENTS\n1 1 255\n\x03")
                .out(ppm(1, 1, "\x03")));
        add(row("nul_first_byte")
                .input(bytes("\0P7 332\n") + "#END_OF_COMMENTS\n1 1 255\n\x03")
                .fails("brevlin: bad magic number - not a XV thumbnail picture\n"));
        add(row("nul_hides_end_of_comments")
                .input(bytes("P7 332\n#c\0#END_OF_COMMENTS\n") + "1 1 255\n\x03")
                .fails("brevlin: unexpected EOF\n"));
        add(row("nul_after_end_of_comments")
                .input(bytes("P7 332\n#END_OF_COMMENTS\0x\n") + "1 1 255\n\x03")
                .out(ppm(1, 1, "\x03")));
        add(row("nul_hides_builtin").input(header(bytes("#\0#BUILTIN\n")) + "1 1 255\n\x03").out(ppm(1, 1, "\x03")));
        add(row("nul_in_dimension_line")
                .input(header() + bytes("2\0 1 255\n") + "\x1C\x03")
                .fails("brevlin: error parsing dimension info\n"));
        // Pixel data.
        add(row("height_zero").input(header() + "3 0 255\n\x01\x02").out("P6\n3 0\n255\n"));
        add(row("width_zero").input(header() + "0 3 255\n").out("P6\n0 3\n255\n"));
        add(row("negative_width").input(header() + "-5 2 255\n\x01\x02").fails("brevlin: negative row width\n"));
        add(row("negative_height").input(header() + "2 -1 255\n\x01\x02").fails("brevlin: negative image height\n"));
        add(row("negative_height_names_the_file")
                .args({input_file})
                .input(header() + "2 -1 255\n")
                .fails({"brevlin: '", input_file, "': negative image height\n"}));
        add(row("negative_width_and_no_rows").input(header() + "-5 0 255\n").fails("brevlin: negative image width\n"));
        add(row("trailing_bytes_unread")
                .input(header() + "2 1 255\n\x1C\x03 trailing bytes")
                .out(ppm(2, 1, "\x1C\x03")));
        add(row("one_byte_short_keeps_complete_rows")
                .input(header() + "3 2 255\n\xFF\xFF\xFF\xFF\xFF")
                .out(ppm_header(3, 2) + samples("\xFF\xFF\xFF"))
                .fails("brevlin: unexpected EOF\n"));
        // The bundled test card converts to the golden PPM, made apart from brevlin.
        add(row("testcard_to_golden")
                .args({input_file})
                .input(read_file(testcard))
                .out(read_file(SOURCE_DIR "/tests/golden/testcard.ppm"))
                .on_windows());
        add(row("testcard_on_stdin_to_golden")
                .input(read_file(testcard))
                .out(read_file(SOURCE_DIR "/tests/golden/testcard.ppm"))
                .on_windows());
        add(row("text_mode_bytes_pass_untranslated")
                .args({input_file})
                .input(text_mode_bytes)
                .out(ppm(3, 2, "\n\r\x1A\x1A\r\n"))
                .on_windows());
        add(row("text_mode_bytes_on_stdin").input(text_mode_bytes).out(ppm(3, 2, "\n\r\x1A\x1A\r\n")).on_windows());
        add(row("testcard_cut_in_its_eleventh_row")
                .input(testcard_cut())
                .out(read_file(SOURCE_DIR "/tests/golden/testcard.ppm").substr(0, 13 + 80 * 3 * 10))
                .fails("brevlin: unexpected EOF\n")
                .on_windows());
        // A row that cannot be had: one clear message, status 1, nothing written.
        add(row("huge_width")
                .input(header() + "2147483647 1 255\n\x1C\x03\xE0")
                .memory_limit(two_gib)
                .fails("brevlin: " + no_row));
        add(row("huge_width_names_the_file")
                .args({input_file})
                .input(header() + "2147483647 1 255\n\x1C\x03\xE0")
                .memory_limit(two_gib)
                .fails({"brevlin: '", input_file, "': " + no_row}));
        add(row("row_just_over_4_gib")
                .input(header() + "357913942 1 255\n\x1C\x03\xE0")
                .memory_limit(two_gib)
                .fails("brevlin: " + no_row));
        add(row("row_just_over_4_gib_names_the_file")
                .args({input_file})
                .input(header() + "357913942 1 255\n\x1C\x03\xE0")
                .memory_limit(two_gib)
                .fails({"brevlin: '", input_file, "': " + no_row}));
        // A picture of no rows is its header, whatever its width, and a negative
        // height is judged before any row is asked for.
        add(row("no_rows_of_the_widest")
                .input(header() + "2147483647 0 255\n\x1C")
                .memory_limit(two_gib)
                .out("P6\n2147483647 0\n255\n"));
        add(row("no_rows_of_200000000")
                .input(header() + "200000000 0 255\n\x1C")
                .memory_limit(two_gib)
                .out("P6\n200000000 0\n255\n"));
        add(row("negative_height_of_the_widest")
                .input(header() + "2147483647 -1 255\n\x1C")
                .memory_limit(two_gib)
                .fails("brevlin: negative image height\n"));
        // A picture of no columns is its header at once however many rows it
        // claims: the time goes with the input, not with the height.
        add(row("tall_empty_picture_at_once")
                .input(header("") + "0 2147483647 255\n")
                .cpu_seconds(2)
                .out("P6\n0 2147483647\n255\n"));
        // Reports carry the last component of argv[0], escaped as a name is, so
        // that a hostile one can neither drive the terminal nor forge a second
        // line; an empty one gives the program's own name.
        add(row("empty_argv0").argv0("").fails("brevlin: unexpected EOF\n"));
        add(row("argv0_path").argv0("/usr/bin/xv2ppm").fails("xv2ppm: unexpected EOF\n"));
        add(row("hostile_argv0").argv0(hostile_argv0).fails(escaped_argv0 + ": unexpected EOF\n"));
        add(row("argv0_with_quote_and_c1").argv0("it's\xC2\x9B").fails("it\\'s\\302\\233: unexpected EOF\n"));
        // Only a slash separates: a backslash is a byte of the name (but on
        // Windows), and bytes over 0x7F are neither an end nor a separator.
        add(row("argv0_with_backslash").argv0("back\\slash").fails("back\\\\slash: unexpected EOF\n"));
        add(row("argv0_through_a_folder_of_utf8").argv0("/tmp/caf\xC3\xA9/brevlin").fails("brevlin: unexpected EOF\n"));
        add(row("argv0_starting_with_utf8").argv0("\xC3\xA9lan").fails("\xC3\xA9lan: unexpected EOF\n"));
        add(row("hostile_argv0_in_usage")
                .argv0(hostile_argv0)
                .args({"a", "b"})
                .fails("usage: " + escaped_argv0 + " [xvminipic]\n"));
        add(row("hostile_argv0_in_version")
                .argv0(hostile_argv0)
                .args({"--version"})
                .out(escaped_argv0 + " " BREVLIN_VERSION "\n"));
        add(row("hostile_argv0_in_help")
                .argv0(hostile_argv0)
                .args({"--help"})
                .out(replace_all(help, "brevlin", escaped_argv0)));
        // The input is closed at the end of a complete conversion, and standard
        // output after it, and a close that fails (as one on a lost network
        // mount can) fails the run: builds of brevlin whose close fails.
        add(row("input_close_fails")
                .args({input_file})
                .input(header() + "2 1 255\n\x1C\x03")
                .out(ppm(2, 1, "\x1C\x03"))
                .close_fails(failing_close::input)
                .fails({"brevlin: '", input_file, "': close error: Input/output error\n"}));
        add(row("input_close_fails_on_stdin")
                .input(header() + "2 1 255\n\x1C\x03")
                .out(ppm(2, 1, "\x1C\x03"))
                .close_fails(failing_close::input)
                .fails("brevlin: close error: Input/output error\n"));
        add(row("output_close_fails")
                .args({input_file})
                .input(header() + "2 1 255\n\x1C\x03")
                .out(ppm(2, 1, "\x1C\x03"))
                .close_fails(failing_close::output)
                .fails("brevlin: write error: Input/output error\n"));
        add(row("output_close_fails_on_stdin")
                .input(header() + "2 1 255\n\x1C\x03")
                .out(ppm(2, 1, "\x1C\x03"))
                .close_fails(failing_close::output)
                .fails("brevlin: write error: Input/output error\n"));
        // Whatever the error of that close: a full disk shows there on NFS.
        add(row("output_close_fails_with_no_space")
                .input(header() + "2 1 255\n\x1C\x03")
                .out(ppm(2, 1, "\x1C\x03"))
                .close_fails(failing_close::output_no_space)
                .fails("brevlin: write error: No space left on device\n"));
        // A report is built in time linear in its length, however long the
        // names in it: a program name of 130,000 bytes within a second.
        static const std::string long_argv0(130000, 'b');
        add(row("long_report_in_linear_time").argv0(long_argv0.c_str()).cpu_seconds(1).fails(long_argv0 + ": unexpected EOF\n"));
        return all;
    }();
    return cases;
}
