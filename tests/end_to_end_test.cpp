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

#include "cases.h"
#include "program_under_test.h"

// A case as GoogleTest names it in its reports.
std::ostream& operator<<(std::ostream& os, const run_case& c) {
    return os << c.name;
}

namespace {

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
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
        const char* failing = streams.close == failing_close::output            ? "output"
                              : streams.close == failing_close::output_no_space ? "output-no-space"
                                                                                 : nullptr;
        if (failing != nullptr && setenv("BREVLIN_FAILING_CLOSE", failing, 1) != 0)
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

// The three checks of a run: standard output byte for byte, standard error
// and the exit status.
void expect_run(const run_result& r, const std::string& out, const std::string& err, int status) {
    EXPECT_TRUE(r.out == out) << "standard output differs: " << r.out.size() << " bytes, not " << out.size()
                              << (r.out.size() < 200 ? "\n  got: " + r.out : "");
    EXPECT_EQ(without_sanitizer_warnings(r.err), err);
    EXPECT_EQ(r.status, status) << "(-1: killed by a signal, such as its processor time running out)";
}

class conversion : public testing::TestWithParam<run_case> {};

// Each case in its own directory: the input in a file, standard input from
// it unless the file is among the arguments (then /dev/null), standard
// output to a file that is read back unless it goes elsewhere.
TEST_P(conversion, output_message_and_status) {
    const run_case& c = GetParam();
    if (c.to == sink::full && access("/dev/full", W_OK) != 0)
        GTEST_SKIP() << "no /dev/full here";
    const scratch_dir scratch;
    const std::string& dir = scratch.path;
    const std::string in = dir + "/in.xv";
    write_file(in, c.input);

    std::vector<std::string> args;
    bool named = false;
    for (const text& arg : c.args) {
        named = named || (arg.pieces.size() == 1 && arg.pieces[0].kind == piece::input_file);
        args.push_back(arg.in(in, dir));
    }
    run_streams streams{c.in == source::closed ? "closed" : named ? "/dev/null" : in,
                        c.to == sink::file ? dir + "/stdout" : c.to == sink::full ? "/dev/full" : "closed"};
    streams.memory_limit = c.memory_limit;
    streams.cpu_seconds = c.cpu_seconds;
    streams.argv0 = c.argv0;
    streams.close = c.close;
    run_result r = run(dir, args, streams, c.to == sink::file);
    expect_run(r, c.to == sink::file ? c.out : "", c.err.in(in, dir), c.status);
}

INSTANTIATE_TEST_SUITE_P(brevlin, conversion, testing::ValuesIn(conversion_cases()),
                         [](const testing::TestParamInfo<run_case>& info) { return info.param.name; });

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

// The golden PPM that the test card's rows compare with is the test card:
// its header and every sample, so that neither can be empty or cut alike.
TEST(golden, is_the_whole_test_card) {
    const std::string golden = read_file(SOURCE_DIR "/tests/golden/testcard.ppm");
    ASSERT_EQ(golden.size(), 13 + 80 * 60 * 3u);
    EXPECT_EQ(golden.compare(0, 13, "P6\n80 60\n255\n"), 0);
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
        expect_run(a, ppm(2, 1, "\x1C\x03"), "", 0);
        expect_run(b, ppm(1, 2, "\xE0\xFF"), "", 0);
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
    expect_run(r, ppm(2, 1, "\x1C\x03"), "", 0);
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
    expect_run(r, ppm(2, 1, "\x1C\x03"), "", 0);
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
        expect_run(r, "", "brevlin: read error: Resource temporarily unavailable\n", 1);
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
    std::string many_escapes;
    for (int i = 0; i < 6; ++i)
        many_escapes += std::string(200, '\x01') + "/";
    names.push_back(many_escapes + "x");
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

}  // namespace
