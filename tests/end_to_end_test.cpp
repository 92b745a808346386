// Runs the built brevlin as a user does and checks standard output byte for
// byte, standard error and the exit status.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "program_under_test.h"

namespace {

// The sample levels as the format defines them: 3-bit red and green, 2-bit blue.
const std::uint8_t level8[8] = {0, 36, 72, 109, 145, 182, 218, 255};
const std::uint8_t level4[4] = {0, 85, 170, 255};

// A literal's bytes, NULs included.
template <std::size_t N>
std::string bytes(const char (&literal)[N]) {
    return std::string(literal, N - 1);
}

std::string header(const std::string& comments = "#IMGINFO:made by the tests\n") {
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

std::string all_codes() {
    std::string codes;
    for (int code = 0; code < 256; ++code)
        codes += static_cast<char>(code);
    return codes;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

struct run_result {
    std::string out;
    std::string err;
    int status;
};

// Where a run's standard streams come from and go to: a path, or "closed"
// for a descriptor the program starts without. With shared_in set, standard
// input is that descriptor of the test's own, shared with the program. With
// memory_limit set, the program may allocate no more than that many bytes,
// and with cpu_seconds set, it is killed after that much processor time.
// With argv0 set, the program is started under that name. With
// failing_close other than none, the program is the build of brevlin whose
// input, or standard output, cannot be closed. With shared_err set,
// standard error is that descriptor of the test's own.
enum class failing_close { none, input, output };
struct run_streams {
    std::string in;
    std::string out;
    int shared_in = -1;
    std::size_t memory_limit = 0;
    unsigned cpu_seconds = 0;
    const char* argv0 = nullptr;
    failing_close close = failing_close::none;
    int shared_err = -1;
};

// The program may run under an emulator (qemu-user), which takes the
// program's argv[0] as its option -0.
const char* const brevlin_command[] = {BREVLIN_COMMAND};
constexpr bool emulated = sizeof brevlin_command / sizeof brevlin_command[0] > 1;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool address_sanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool address_sanitizer = true;
#else
constexpr bool address_sanitizer = false;
#endif
#else
constexpr bool address_sanitizer = false;
#endif

// In the child: a limit on what the program may allocate. AddressSanitizer
// needs far more address space than it allocates, so there the limit is
// its own option, and a refused allocation returns null as malloc's does.
bool limit_memory(std::size_t bytes) {
    if (address_sanitizer) {
        const char* options = std::getenv("ASAN_OPTIONS");
        std::string limited = std::string(options != nullptr ? options : "") +
                              ":allocator_may_return_null=1:max_allocation_size_mb=" + std::to_string(bytes >> 20);
        return setenv("ASAN_OPTIONS", limited.c_str(), 1) == 0;
    }
    // qemu-user keeps an address-space limit to itself instead of passing it
    // on to the program it emulates; its own reserve bounds the program.
    const rlimit limit{bytes, bytes};
    return setrlimit(RLIMIT_AS, &limit) == 0 && setenv("QEMU_RESERVED_VA", std::to_string(bytes).c_str(), 1) == 0;
}

// In the child: standard input, output and error opened from their paths,
// or closed, and standard input from the shared descriptor where there is
// one. Every path is opened before any descriptor is closed, so that no
// opened file lands on a descriptor meant to stay closed.
bool set_up_streams(const run_streams& streams, const std::string& err) {
    const std::string* paths[3] = {&streams.in, &streams.out, &err};
    const int flags[3] = {O_RDONLY, O_WRONLY | O_CREAT | O_TRUNC, O_WRONLY | O_CREAT | O_TRUNC};
    int opened[3] = {streams.shared_in, -1, streams.shared_err};
    for (int fd = 0; fd < 3; ++fd) {
        if (opened[fd] >= 0 || *paths[fd] == "closed")
            continue;
        int any = open(paths[fd]->c_str(), flags[fd], 0644);
        opened[fd] = any >= 0 ? fcntl(any, F_DUPFD, 3) : -1;  // above the three, whatever was free
        if (opened[fd] < 0)
            return false;
        if (any != opened[fd])
            close(any);
    }
    for (int fd = 0; fd < 3; ++fd)
        if (opened[fd] >= 0 && dup2(opened[fd], fd) < 0)
            return false;
    for (int fd = 0; fd < 3; ++fd) {
        if (opened[fd] >= 0)
            close(opened[fd]);
        else
            close(fd);
    }
    return true;
}

// Runs brevlin in dir with its standard input and output as streams say;
// standard output is read back only from a regular file.
run_result run(const std::string& dir, const std::vector<std::string>& args, const run_streams& streams,
               bool read_output = true) {
    const std::string err_path = dir + "/stderr";
    static const char* const failing_close_command[] = {BREVLIN_FAILING_CLOSE_COMMAND};
    std::vector<char*> argv;
    if (streams.close != failing_close::none) {
        for (const char* word : failing_close_command)
            argv.push_back(const_cast<char*>(word));
    } else {
        for (const char* word : brevlin_command)
            argv.push_back(const_cast<char*>(word));
    }
    const std::string program = argv[0];
    static char emulator_argv0_option[] = "-0";
    if (streams.argv0 != nullptr && emulated)
        argv.insert(argv.end() - 1, {emulator_argv0_option, const_cast<char*>(streams.argv0)});
    else if (streams.argv0 != nullptr)
        argv[0] = const_cast<char*>(streams.argv0);
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    pid_t child = fork();
    if (child == 0) {
        if (streams.memory_limit != 0 && !limit_memory(streams.memory_limit))
            _exit(127);
        const rlimit cpu{streams.cpu_seconds, streams.cpu_seconds};
        if (streams.cpu_seconds != 0 && setrlimit(RLIMIT_CPU, &cpu) != 0)
            _exit(127);
        if (streams.close == failing_close::output && setenv("BREVLIN_FAILING_CLOSE", "output", 1) != 0)
            _exit(127);
        if (!set_up_streams(streams, err_path) || chdir(dir.c_str()) != 0)
            _exit(127);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return {read_output ? read_file(streams.out) : "", streams.shared_err < 0 ? read_file(err_path) : "",
            WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// A directory of the test's own under TMPDIR, removed with all it holds
// when the test ends.
struct scratch_dir {
    std::string path = testing::TempDir() + "brevlin-XXXXXX";
    scratch_dir() { EXPECT_NE(mkdtemp(path.data()), nullptr); }
    ~scratch_dir() { std::filesystem::remove_all(path); }
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;
};

// In args and err, "@in" is a file holding input and "@dir" the directory
// the program runs in. Without "@in" among the arguments, input comes on
// standard input; with it, standard input is empty.
struct run_case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    std::string out;
    std::string err;
    int status;
    const char* stdout_path = nullptr;  // when set, standard output goes there ("closed": none) unchecked
    bool stdin_closed = false;
};

std::ostream& operator<<(std::ostream& os, const run_case& c) {
    return os << c.name;
}

const std::string usage = "usage: brevlin [xvminipic]\n";
const std::string help = usage + "Converts an XV thumbnail picture (P7 332) to a raw PPM image on standard output.\n";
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

const run_case cases[] = {
    // The road of one picture, and the decode values the format lists.
    {"file_four_by_two", {"@in"}, header() + "4 2 255\n" + bytes("\x00\x49\x92\xE0\x1C\x03\xFF\xB6"),
     "P6\n4 2\n255\n" +
         bytes("\x00\x00\x00" "\x48\x48\x55" "\x91\x91\xAA" "\xFF\x00\x00"
                     "\x00\xFF\x00" "\x00\x00\xFF" "\xFF\xFF\xFF" "\xB6\xB6\xAA"),
     "", 0, nullptr},
    {"stdin_all_256_codes", {}, header() + "16 16 255\n" + all_codes(), ppm(16, 16, all_codes()), "", 0, nullptr},
    {"dash_is_stdin", {"-"}, header() + "2 1 255\n\x1C\x03", ppm(2, 1, "\x1C\x03"), "", 0, nullptr},
    {"double_dash_ends_options", {"--", "@in"}, header() + "1 1 255\n\xE0", ppm(1, 1, "\xE0"), "", 0, nullptr},

    // Command line.
    {"two_arguments", {"@in", "@in"}, header() + "1 1 255\n\xE0", "", usage, 1, nullptr},
    {"help", {"--help"}, "", help, "", 0, nullptr},
    {"version", {"--version"}, "", "brevlin " BREVLIN_VERSION "\n", "", 0, nullptr},
    {"help_to_full_output", {"--help"}, "", "", "brevlin: write error: No space left on device\n", 1, "/dev/full"},
    {"double_dash_then_help_is_a_file", {"--", "--help"}, "", "",
     "brevlin: cannot open '--help': No such file or directory\n", 1, nullptr},
    {"missing_file", {"@dir/missing.xv"}, "", "", "brevlin: cannot open '@dir/missing.xv': No such file or directory\n",
     1, nullptr},
    {"double_dash_then_version_is_a_file", {"--", "--version"}, "", "",
     "brevlin: cannot open '--version': No such file or directory\n", 1, nullptr},
    {"directory", {"@dir"}, "", "", "brevlin: '@dir': read error: Is a directory\n", 1, nullptr},
    {"closed_input", {}, header() + "2 1 255\n\x1C\x03", "", "brevlin: read error: Bad file descriptor\n", 1, nullptr,
     true},
    {"full_output", {"@in"}, header() + "2 1 255\n\x1C\x03", "", "brevlin: write error: No space left on device\n", 1,
     "/dev/full"},
    {"closed_output", {}, header() + "2 1 255\n\x1C\x03", "", "brevlin: write error: Bad file descriptor\n", 1,
     "closed"},
    {"closed_output_with_a_file", {"@in"}, header() + "2 1 255\n\x1C\x03", "",
     "brevlin: write error: Bad file descriptor\n", 1, "closed"},
    // A failure that wrote nothing says only what failed, whether or not
    // standard output was open; one cut inside its pixels lost output too.
    {"failure_with_output_closed", {}, "junk\n", "", "brevlin: bad magic number - not a XV thumbnail picture\n", 1,
     "closed"},
    {"usage_with_output_closed", {"@in", "@in"}, "", "", usage, 1, "closed"},
    {"missing_file_with_output_closed", {"@dir/missing.xv"}, "", "",
     "brevlin: cannot open '@dir/missing.xv': No such file or directory\n", 1, "closed"},
    {"cut_picture_to_full_output", {"@in"}, header() + "2 2 255\n\x1C\x03\xE0", "",
     "brevlin: '@in': unexpected EOF\nbrevlin: write error: No space left on device\n", 1, "/dev/full"},
    // A failure to write found in the middle of a picture is reported once,
    // not again when standard output is closed at exit.
    {"big_picture_to_full_output", {"@in"}, header() + "200 200 255\n" + std::string(200 * 200, '\x49'), "",
     "brevlin: write error: No space left on device\n", 1, "/dev/full"},
    // After a named file is open, a report about the input names it; one
    // about standard output does not.
    {"header_failure_names_the_file", {"@in"}, "junk\n", "",
     "brevlin: '@in': bad magic number - not a XV thumbnail picture\n", 1, nullptr},
    {"cut_pixels_name_the_file", {"@in"}, header() + "2 1 255\n\x1C", ppm_header(2, 1),
     "brevlin: '@in': unexpected EOF\n", 1, nullptr},
    {"dash_is_not_a_name", {"-"}, "junk\n", "", "brevlin: bad magic number - not a XV thumbnail picture\n", 1,
     nullptr},
    {"negative_width_names_the_file", {"@in"}, header() + "-5 2 255\n", "", "brevlin: '@in': negative row width\n",
     1, nullptr},
    // A name is shown inside its quotes on one line, control bytes and
    // backslashes escaped; UTF-8 stands as it is.
    {"name_with_control_bytes", {"@dir/a\033[31m\nb\\c\td\x7F\x01"}, "", "",
     "brevlin: cannot open '@dir/a\\033[31m\\nb\\\\c\\td\\177\\001': No such file or directory\n", 1, nullptr},
    {"name_with_carriage_return", {"a\rb"}, "", "", "brevlin: cannot open 'a\\rb': No such file or directory\n", 1,
     nullptr},
    {"name_in_utf8", {"@dir/caf\xC3\xA9 gr\xC3\xBC\xC3\x9F \xE2\x82\xAC\xF0\x9F\x98\x80.xv"}, "", "",
     "brevlin: cannot open '@dir/caf\xC3\xA9 gr\xC3\xBC\xC3\x9F \xE2\x82\xAC\xF0\x9F\x98\x80.xv': No such file or "
     "directory\n",
     1, nullptr},
    // A quote inside the name cannot end the quotes around it.
    {"name_with_quotes", {"it's \"x\"'"}, "", "", "brevlin: cannot open 'it\\'s \"x\"\\'': No such file or directory\n",
     1, nullptr},
    // The edges of well-formed UTF-8: the first and last code point of each
    // length, the code points around the surrogates and the end of the C1
    // controls stand as they are; one step past each edge is escaped, a byte
    // at a time.
    {"utf8_edges_stand", {utf8_edges}, "", "", "brevlin: cannot open '" + utf8_edges + "': No such file or directory\n",
     1, nullptr},
    {"utf8_past_the_edges_escaped",
     {"\xC1\xBF-\xDF\x7F-\xDF\xC0-\xE0\x9F\xBF-\xE2\x7F\x80-\xE2\xC0\x80-\xE2\x80\x7F-\xE2\x80\xC0-"
      "\xF0\x8F\xBF\xBF-\xF1\x7F\x80\x80-\xF1\xC0\x80\x80-\xF1\x80\x80\xC0-\xF4\x90\x80\x80-\xF5\x80\x80\x80-"
      "\x1F-\xC2\x9F-\xED\xA0\x80-\xEF\xBF"},
     "", "",
     "brevlin: cannot open '\\301\\277-\\337\\177-\\337\\300-\\340\\237\\277-\\342\\177\\200-\\342\\300\\200-"
     "\\342\\200\\177-\\342\\200\\300-\\360\\217\\277\\277-\\361\\177\\200\\200-\\361\\300\\200\\200-"
     "\\361\\200\\200\\300-\\364\\220\\200\\200-\\365\\200\\200\\200-\\037-\\302\\237-\\355\\240\\200-"
     "\\357\\277': No such file or directory\n",
     1, nullptr},
    // C1 controls (CSI is U+009B) and bytes that are not UTF-8: a stray
    // byte, an overlong slash, a surrogate, a sequence cut at the end.
    {"name_with_c1_and_bad_utf8", {"x\xC2\x9B" "2J\xC2\x80\xC2\xA0y\xFFz\xC0\xAF\xED\xA0\x80\xE2\x82"}, "", "",
     "brevlin: cannot open 'x\\302\\2332J\\302\\200\xC2\xA0y\\377z\\300\\257\\355\\240\\200\\342\\202': No "
     "such file or directory\n",
     1, nullptr},
    // Names longer than a buffer, plain and escaped, come whole.
    {"name_of_300_bytes", {long_name}, "", "", "brevlin: cannot open '" + long_name + "': No such file or directory\n", 1,
     nullptr},
    {"name_of_255_bytes_and_a_control_byte", {long_name.substr(0, 255) + "\x01"}, "", "",
     "brevlin: cannot open '" + long_name.substr(0, 255) + "\\001': No such file or directory\n", 1, nullptr},
    {"name_of_many_escapes", {control_name}, "", "",
     "brevlin: cannot open '" + replace_all(control_name, "\x01", "\\001") + "': No such file or directory\n", 1,
     nullptr},

    // Magic line.
    {"empty_input", {}, "", "", "brevlin: unexpected EOF\n", 1, nullptr},
    {"magic_cut_short", {}, "P7 33\n#END_OF_COMMENTS\n1 1 255\n\x03", "",
     "brevlin: bad magic number - not a XV thumbnail picture\n", 1, nullptr},
    {"magic_with_more_text", {}, "P7 3321 extra\n#END_OF_COMMENTS\n1 1 255\n\x03", ppm(1, 1, "\x03"), "", 0, nullptr},
    {"magic_piece_runs_into_end", {}, magic_piece + "#END_OF_COMMENTS\n1 1 255\n\x03", ppm(1, 1, "\x03"), "", 0,
     nullptr},
    {"magic_piece_runs_into_builtin", {}, magic_piece + "#BUILTIN\n#END_OF_COMMENTS\n1 1 255\n\x03", "",
     "brevlin: cannot convert builtin XV thumbnail pictures\n", 1, nullptr},

    // Comment block.
    {"no_end_of_comments", {}, "P7 332\n#a comment\n", "", "brevlin: unexpected EOF\n", 1, nullptr},
    {"end_of_comments_with_suffix", {}, "P7 332\n#END_OF_COMMENTS and more\n1 1 255\n\x03", ppm(1, 1, "\x03"), "", 0,
     nullptr},
    {"near_misses_are_comments", {}, header("#builtin\n#END_OF_COMMENT\n#BUILTI\nBUILTIN\n") + "1 1 255\n\x03", ppm(1, 1, "\x03"), "", 0, nullptr},
    {"builtin_refused_before_more_comments", {}, header("#BUILTIN:xv\n#later comment\n") + "1 1 255\n\x03", "",
     "brevlin: cannot convert builtin XV thumbnail pictures\n", 1, nullptr},
    {"long_comment_second_piece_ends_block", {},
     "P7 332\n#" + std::string(254, 'c') + "#END_OF_COMMENTS\n1 1 255\n\x03", ppm(1, 1, "\x03"), "", 0, nullptr},

    // Dimension line.
    {"dimensions_with_trailing_text", {}, header() + "2 1 255 and more\n\x1C\x03", ppm(2, 1, "\x1C\x03"), "", 0,
     nullptr},
    {"dimensions_with_tabs_and_plus", {}, header() + "\t+2 \t+1\t 255\n\x1C\x03", ppm(2, 1, "\x1C\x03"), "", 0,
     nullptr},
    {"dimensions_two_numbers", {}, header() + "2 1\n\x1C\x03", "", "brevlin: error parsing dimension info\n", 1,
     nullptr},
    {"dimensions_empty", {}, header() + "\n\x1C\x03", "", "brevlin: error parsing dimension info\n", 1, nullptr},
    {"dimension_beyond_32_bits", {}, header() + "4294967297 1 255\n\x1C", "", "brevlin: error parsing dimension info\n",
     1, nullptr},
    {"maxval_beyond_32_bits", {}, header() + "1 1 4294967551\n\x1C", "", "brevlin: error parsing dimension info\n", 1,
     nullptr},
    {"maxval_254", {}, header() + "2 1 254\n\x1C\x03", "", "brevlin: bogus XV thumbnail maxval\n", 1, nullptr},
    {"maxval_256", {}, header() + "2 1 256\n\x1C\x03", "", "brevlin: bogus XV thumbnail maxval\n", 1, nullptr},
    {"ten_thousand_byte_comment", {}, header("#" + std::string(9999, 'c') + "\n") + "2 1 255\n\x1C\x03",
     ppm(2, 1, "\x1C\x03"), "", 0, nullptr},
    {"ten_thousand_byte_dimension_line", {}, header() + "2 1 255" + std::string(9992, 'x') + "\n", ppm(2, 1, "xx"), "",
     0, nullptr},
    {"long_dimension_line_rest_is_pixels", {}, header() + "2 1 255" + std::string(248, ' ') + "\xE0\n",
     ppm(2, 1, "\xE0\n"), "", 0, nullptr},
    {"no_dimension_line", {}, header(), "", "brevlin: unexpected EOF\n", 1, nullptr},
    // The number grammar of "%d": any C white space, decimal only, 32 bits.
    {"dimensions_after_vt_ff_cr", {}, header() + "\v\f\r2 1 255\n\x1C\x03", ppm(2, 1, "\x1C\x03"), "", 0, nullptr},
    {"leading_zero_is_decimal", {}, header() + "010 1 255\n" + all_codes().substr(0, 10),
     ppm(10, 1, all_codes().substr(0, 10)), "", 0, nullptr},
    {"hexadecimal_width", {}, header() + "0x10 1 255\n" + all_codes().substr(0, 16), "",
     "brevlin: error parsing dimension info\n", 1, nullptr},
    {"width_int32_min", {}, header() + "-2147483648 1 255\n\x1C", "", "brevlin: negative row width\n", 1, nullptr},
    {"width_below_int32_min", {}, header() + "-2147483649 1 255\n\x1C", "", "brevlin: error parsing dimension info\n",
     1, nullptr},
    {"width_above_int32_max", {}, header() + "2147483648 1 255\n\x1C", "", "brevlin: error parsing dimension info\n",
     1, nullptr},

    // A header line is a C string: what follows a NUL byte is read but not seen.
    {"nul_after_magic", {}, bytes("P7 332\0junk\n") + "#END_OF_COMMENTS\n1 1 255\n\x03", ppm(1, 1, "\x03"),
     "", 0, nullptr},
    {"nul_first_byte", {}, bytes("\0P7 332\n") + "#END_OF_COMMENTS\n1 1 255\n\x03", "",
     "brevlin: bad magic number - not a XV thumbnail picture\n", 1, nullptr},
    {"nul_hides_end_of_comments", {}, bytes("P7 332\n#c\0#END_OF_COMMENTS\n") + "1 1 255\n\x03", "",
     "brevlin: unexpected EOF\n", 1, nullptr},
    {"nul_after_end_of_comments", {}, bytes("P7 332\n#END_OF_COMMENTS\0x\n") + "1 1 255\n\x03",
     ppm(1, 1, "\x03"), "", 0, nullptr},
    {"nul_hides_builtin", {}, header(bytes("#\0#BUILTIN\n")) + "1 1 255\n\x03", ppm(1, 1, "\x03"), "", 0,
     nullptr},
    {"nul_in_dimension_line", {}, header() + bytes("2\0 1 255\n") + "\x1C\x03", "",
     "brevlin: error parsing dimension info\n", 1, nullptr},

    // Pixel data.
    {"height_zero", {}, header() + "3 0 255\n\x01\x02", "P6\n3 0\n255\n", "", 0, nullptr},
    {"width_zero", {}, header() + "0 3 255\n", "P6\n0 3\n255\n", "", 0, nullptr},
    {"negative_width", {}, header() + "-5 2 255\n\x01\x02", "", "brevlin: negative row width\n", 1, nullptr},
    {"negative_height", {}, header() + "2 -1 255\n\x01\x02", "", "brevlin: negative image height\n", 1, nullptr},
    {"negative_height_names_the_file", {"@in"}, header() + "2 -1 255\n", "", "brevlin: '@in': negative image height\n",
     1, nullptr},
    {"negative_width_and_no_rows", {}, header() + "-5 0 255\n", "", "brevlin: negative image width\n", 1, nullptr},
    {"trailing_bytes_unread", {}, header() + "2 1 255\n\x1C\x03 trailing bytes", ppm(2, 1, "\x1C\x03"), "", 0, nullptr},
    {"one_byte_short_keeps_complete_rows", {}, header() + "3 2 255\n\xFF\xFF\xFF\xFF\xFF",
     ppm_header(3, 2) + samples("\xFF\xFF\xFF"), "brevlin: unexpected EOF\n", 1, nullptr},
};

class conversion : public testing::TestWithParam<run_case> {};

TEST_P(conversion, output_message_and_status) {
    const run_case& c = GetParam();
    if (c.stdout_path != nullptr && std::string(c.stdout_path) == "/dev/full" && access("/dev/full", W_OK) != 0)
        GTEST_SKIP() << "no /dev/full here";
    const scratch_dir scratch;
    const std::string& dir = scratch.path;
    const std::string in = dir + "/in.xv";
    write_file(in, c.input);

    std::vector<std::string> args;
    bool named = false;
    for (const std::string& arg : c.args) {
        named = named || arg == "@in";
        args.push_back(replace_all(replace_all(arg, "@in", in), "@dir", dir));
    }
    run_streams streams{c.stdin_closed ? "closed" : named ? "/dev/null" : in,
                        c.stdout_path != nullptr ? c.stdout_path : dir + "/stdout"};
    run_result r = run(dir, args, streams, c.stdout_path == nullptr);

    if (c.stdout_path == nullptr) {
        EXPECT_EQ(r.out, c.out);
    }
    EXPECT_EQ(r.err, replace_all(replace_all(c.err, "@in", in), "@dir", dir));
    EXPECT_EQ(r.status, c.status);
}

INSTANTIATE_TEST_SUITE_P(brevlin, conversion, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<run_case>& info) { return std::string(info.param.name); });

// The bundled test card converts to the golden PPM, made apart from brevlin.
TEST(sample, converts_to_golden_ppm) {
    const scratch_dir scratch;
    const std::string& dir = scratch.path;
    run_result r = run(dir, {SOURCE_DIR "/examples/testcard.xv"}, {"/dev/null", dir + "/stdout"});
    const std::string golden = read_file(SOURCE_DIR "/tests/golden/testcard.ppm");
    ASSERT_EQ(golden.size(), 13 + 80 * 60 * 3u);
    ASSERT_EQ(golden.compare(0, 13, "P6\n80 60\n255\n"), 0);
    EXPECT_TRUE(r.out == golden) << "output differs from tests/golden/testcard.ppm";
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

const char* const header_messages[] = {
    "brevlin: unexpected EOF\n",
    "brevlin: bad magic number - not a XV thumbnail picture\n",
    "brevlin: error parsing dimension info\n",
    "brevlin: bogus XV thumbnail maxval\n",
};

bool is_header_message(const std::string& err) {
    for (const char* message : header_messages)
        if (err == message)
            return true;
    return false;
}

// Cut anywhere, a picture fails in its header with nothing written, or in
// its pixels with the PPM header and exactly the complete rows written.
TEST(cut_picture, every_cut_fails_cleanly) {
    const std::string dims = "3 2 255\n";
    const std::string head = header("#IMGINFO:3x2\n#another comment\n");
    const std::string pixels = "\xE0\x1C\x03\xFF\x49\x92";
    const std::string picture = head + dims + pixels;
    const std::string full = ppm(3, 2, pixels);
    const scratch_dir scratch;
    const std::string& dir = scratch.path;
    const std::string in = dir + "/in.xv";

    for (std::size_t cut = 0; cut < picture.size(); ++cut) {
        SCOPED_TRACE("cut at byte " + std::to_string(cut));
        write_file(in, picture.substr(0, cut));
        run_result r = run(dir, {}, {in, dir + "/stdout"});
        EXPECT_EQ(r.status, 1);
        if (cut < head.size()) {
            EXPECT_EQ(r.out, "");
        }
        if (r.out.empty()) {
            EXPECT_LT(cut, head.size() + dims.size());
            EXPECT_TRUE(is_header_message(r.err)) << r.err;
        } else {
            EXPECT_GE(cut, head.size() + dims.size() - 1);  // "3 2 255" without its newline is a line too
            std::size_t pixels_read = cut > head.size() + dims.size() ? cut - head.size() - dims.size() : 0;
            EXPECT_EQ(r.out, full.substr(0, ppm_header(3, 2).size() + pixels_read / 3 * 9));
            EXPECT_EQ(r.err, "brevlin: unexpected EOF\n");
        }
    }
}

// Standard error without the line in which AddressSanitizer, where the
// program is built with it, warns of an allocation it refused.
std::string without_sanitizer_warnings(const std::string& err) {
    if (!address_sanitizer)
        return err;
    std::string kept;
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);)
        if (line.find("AddressSanitizer failed to allocate") == std::string::npos)
            kept += line + "\n";
    return kept;
}

// Widths whose row cannot be had: one clear message, status 1, and nothing
// written. With 32-bit sizes the row's size itself overflows (357913942 x 12
// is just over 2^32); with 64-bit sizes it is asked of malloc, from a run
// allowed 2 GiB, so that the refusal is the same on every machine. (An
// emulator for a 32-bit target reserves the whole 4 GiB up front, so the
// limit would stop it before the program runs.)
TEST(huge_width, fails_with_a_message_and_no_samples) {
    const std::string widths[] = {"2147483647", "357913942"};
    const std::string expected = SIZE_MAX > UINT32_MAX ? "brevlin: out of memory\n" : "brevlin: row size too large\n";
    const scratch_dir scratch;
    const std::string& dir = scratch.path;
    const std::string in = dir + "/in.xv";
    for (const std::string& width : widths) {
        for (bool named : {false, true}) {
            SCOPED_TRACE(width + (named ? " from a named file" : " on standard input"));
            write_file(in, header() + width + " 1 255\n\x1C\x03\xE0");
            run_streams streams{named ? "/dev/null" : in, dir + "/stdout"};
            if (SIZE_MAX > UINT32_MAX)
                streams.memory_limit = std::size_t{2} << 30;
            run_result r = run(dir, named ? std::vector<std::string>{in} : std::vector<std::string>{}, streams);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(without_sanitizer_warnings(r.err), named ? replace_all(expected, ": ", ": '" + in + "': ") : expected);
            EXPECT_EQ(r.status, 1);
        }
    }
}

std::string read_rest(int fd) {
    std::string rest;
    char buffer[256];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
        rest.append(buffer, static_cast<std::size_t>(n));
    return rest;
}

// Pictures one after another on one descriptor, as a shell loop hands
// them out: each run takes its own picture and leaves the rest in place.
TEST(shared_input, each_run_converts_its_own_picture_and_leaves_the_rest) {
    const std::string first = header() + "2 1 255\n\x1C\x03";
    const std::string second = header("") + "1 2 255\n\xE0\xFF";
    const scratch_dir scratch;
    const std::string& dir = scratch.path;
    const std::string path = dir + "/two.xv";
    write_file(path, first + second + "tail");
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{"-"}}) {
        SCOPED_TRACE(args.empty() ? "standard input" : "named -");
        int fd = open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        run_result a = run(dir, args, {"", dir + "/a.ppm", fd});
        run_result b = run(dir, args, {"", dir + "/b.ppm", fd});
        EXPECT_EQ(a.out, ppm(2, 1, "\x1C\x03"));
        EXPECT_EQ(a.err, "");
        EXPECT_EQ(a.status, 0);
        EXPECT_EQ(b.out, ppm(1, 2, "\xE0\xFF"));
        EXPECT_EQ(b.err, "");
        EXPECT_EQ(b.status, 0);
        EXPECT_EQ(read_rest(fd), "tail");
        close(fd);
    }
}

// A pipe cannot take bytes back; the run still succeeds.
TEST(shared_input, a_pipe_is_read_as_it_comes) {
    const std::string picture = header() + "2 1 255\n\x1C\x03" + "tail";
    const scratch_dir scratch;
    const std::string& dir = scratch.path;
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    ASSERT_EQ(write(ends[1], picture.data(), picture.size()), static_cast<ssize_t>(picture.size()));
    close(ends[1]);
    run_result r = run(dir, {}, {"", dir + "/out.ppm", ends[0]});
    close(ends[0]);
    EXPECT_EQ(r.out, ppm(2, 1, "\x1C\x03"));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

// Files of 2 GiB and more open on 32-bit systems too: a picture at the head
// of a sparse file that size.
TEST(large_file, a_picture_at_the_start_of_a_file_of_2_gib_converts) {
    const scratch_dir scratch;
    const std::string& dir = scratch.path;
    const std::string path = dir + "/large.xv";
    write_file(path, header() + "2 1 255\n\x1C\x03");
    if (truncate(path.c_str(), (off_t{1} << 31) + 16) != 0)
        GTEST_SKIP() << "cannot make a sparse file of 2 GiB here";
    run_result r = run(dir, {path}, {"/dev/null", dir + "/out.ppm"});
    unlink(path.c_str());
    EXPECT_EQ(r.out, ppm(2, 1, "\x1C\x03"));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

// A header line cut short because a non-blocking input ran dry is a read
// error, not a line to judge: the writer holds the pipe open and silent.
TEST(read_error, a_header_line_cut_by_a_dry_non_blocking_input) {
    const char* const inputs[] = {"P7 332\n#END_OF_COMMENTS\n4 2 25", "P7 3"};
    const scratch_dir scratch;
    const std::string& dir = scratch.path;
    for (const std::string input : inputs) {
        SCOPED_TRACE(input);
        int ends[2];
        ASSERT_EQ(pipe(ends), 0);
        ASSERT_EQ(fcntl(ends[0], F_SETFL, O_NONBLOCK), 0);
        ASSERT_EQ(write(ends[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
        run_result r = run(dir, {}, {"", dir + "/out.ppm", ends[0]});
        close(ends[0]);
        close(ends[1]);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "brevlin: read error: Resource temporarily unavailable\n");
        EXPECT_EQ(r.status, 1);
    }
}

// A picture of no columns is its PPM header, at once however many rows it
// claims: the time goes with the input, not with the height.
TEST(tall_empty_picture, is_written_at_once) {
    const scratch_dir scratch;
    const std::string& dir = scratch.path;
    write_file(dir + "/in.xv", header("") + "0 2147483647 255\n");
    run_streams streams{dir + "/in.xv", dir + "/out.ppm"};
    streams.cpu_seconds = 2;
    run_result r = run(dir, {}, streams);
    EXPECT_EQ(r.out, "P6\n0 2147483647\n255\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0) << "killed (-1) when it ran out of its processor time";
}

// Reports carry the last component of argv[0], escaped as a name is, so
// that a hostile one can neither drive the terminal nor forge a second
// line; an empty one gives the program's own name.
TEST(program_name, is_escaped_or_falls_back_to_brevlin) {
    const char* const hostile = "brev\033[31mlin\nFAKE: ok";
    const std::string escaped = "brev\\033[31mlin\\nFAKE: ok";
    const struct {
        const char* argv0;
        std::vector<std::string> args;
        std::string out;
        std::string err;
        int status;
    } cases[] = {
        {"", {}, "", "brevlin: unexpected EOF\n", 1},
        {"/usr/bin/xv2ppm", {}, "", "xv2ppm: unexpected EOF\n", 1},
        {hostile, {}, "", escaped + ": unexpected EOF\n", 1},
        {"it's\xC2\x9B", {}, "", "it\\'s\\302\\233: unexpected EOF\n", 1},
        {hostile, {"a", "b"}, "", "usage: " + escaped + " [xvminipic]\n", 1},
        {hostile, {"--version"}, escaped + " " BREVLIN_VERSION "\n", "", 0},
        {hostile, {"--help"}, replace_all(help, "brevlin", escaped), "", 0},
    };
    const scratch_dir scratch;
    const std::string& dir = scratch.path;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.argv0) + (c.args.empty() ? "" : " " + c.args[0]));
        run_streams streams{"/dev/null", dir + "/out.ppm"};
        streams.argv0 = c.argv0;
        run_result r = run(dir, c.args, streams);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, c.status);
    }
}

// A picture of no rows is its header, whatever its width, and a negative
// height is judged before any row is asked for: from a run allowed 2 GiB,
// so that a row of the width would be refused. (32-bit targets: see
// huge_width.)
TEST(no_rows, needs_no_row_and_a_negative_height_comes_first) {
    const struct {
        std::string dimensions;
        std::string out;
        std::string err;
        int status;
    } cases[] = {
        {"2147483647 0 255", "P6\n2147483647 0\n255\n", "", 0},
        {"200000000 0 255", "P6\n200000000 0\n255\n", "", 0},
        {"2147483647 -1 255", "", "brevlin: negative image height\n", 1},
    };
    const scratch_dir scratch;
    const std::string& dir = scratch.path;
    const std::string in = dir + "/in.xv";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dimensions);
        write_file(in, header() + c.dimensions + "\n\x1C");
        run_streams streams{in, dir + "/stdout"};
        if (SIZE_MAX > UINT32_MAX)
            streams.memory_limit = std::size_t{2} << 30;
        run_result r = run(dir, {}, streams);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(without_sanitizer_warnings(r.err), c.err);
        EXPECT_EQ(r.status, c.status);
    }
}

// Every report is one write, however long: standard error is a datagram
// socket here, where each write arrives as a datagram of its own. Names
// around the length at which a report outgrows its first buffer, and one of
// many escapes far beyond it.
TEST(report, is_one_write_whatever_its_length) {
    const std::string prefix = "brevlin: cannot open '";
    const std::string suffix = "': No such file or directory\n";
    std::vector<std::string> names;
    for (std::size_t length = 4090 - prefix.size() - suffix.size(); length < 4100 - prefix.size() - suffix.size();
         ++length) {
        std::string name;
        while (name.size() < length)
            name += name.size() % 200 == 199 ? '/' : 'n';
        names.push_back(name);
    }
    names.push_back(control_name);
    const scratch_dir scratch;
    const std::string& dir = scratch.path;
    for (const std::string& name : names) {
        SCOPED_TRACE("a name of " + std::to_string(name.size()) + " bytes");
        int ends[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, ends), 0);
        const int buffer = 1 << 20;
        setsockopt(ends[0], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
        setsockopt(ends[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
        run_streams streams{"/dev/null", dir + "/stdout"};
        streams.shared_err = ends[1];
        run_result r = run(dir, {name}, streams);
        close(ends[1]);
        std::vector<std::string> datagrams;
        std::vector<char> received(1 << 20);
        for (ssize_t n; (n = recv(ends[0], received.data(), received.size(), MSG_DONTWAIT)) > 0;)
            datagrams.emplace_back(received.data(), static_cast<std::size_t>(n));
        close(ends[0]);
        ASSERT_EQ(datagrams.size(), 1u);
        EXPECT_EQ(datagrams[0], prefix + replace_all(name, "\x01", "\\001") + suffix);
        EXPECT_EQ(r.status, 1);
    }
}

// A close of standard output that fails after every byte was flushed, as
// one on a lost network mount can, fails the run: brevlin built with a close
// of standard output that always fails.
TEST(close_error, of_standard_output_fails_the_run) {
    const scratch_dir scratch;
    const std::string& dir = scratch.path;
    const std::string in = dir + "/in.xv";
    write_file(in, header() + "2 1 255\n\x1C\x03");
    for (bool named : {true, false}) {
        SCOPED_TRACE(named ? "named file" : "standard input");
        run_streams streams{named ? "/dev/null" : in, dir + "/out.ppm"};
        streams.close = failing_close::output;
        run_result r = run(dir, named ? std::vector<std::string>{in} : std::vector<std::string>{}, streams);
        EXPECT_EQ(r.out, ppm(2, 1, "\x1C\x03"));
        EXPECT_EQ(r.err, "brevlin: write error: Input/output error\n");
        EXPECT_EQ(r.status, 1);
    }
}

// The input is closed at the end of a complete conversion, and a failure to
// close it fails the run: brevlin built with a close that always fails.
TEST(close_error, fails_the_run_after_the_whole_picture) {
    const scratch_dir scratch;
    const std::string& dir = scratch.path;
    const std::string in = dir + "/in.xv";
    write_file(in, header() + "2 1 255\n\x1C\x03");
    for (bool named : {true, false}) {
        SCOPED_TRACE(named ? "named file" : "standard input");
        run_streams streams{named ? "/dev/null" : in, dir + "/out.ppm"};
        streams.close = failing_close::input;
        run_result r = run(dir, named ? std::vector<std::string>{in} : std::vector<std::string>{}, streams);
        EXPECT_EQ(r.out, ppm(2, 1, "\x1C\x03"));
        EXPECT_EQ(r.err, "brevlin: " + (named ? "'" + in + "': " : std::string()) + "close error: Input/output error\n");
        EXPECT_EQ(r.status, 1);
    }
}

}  // namespace
