// The conversion cases: each a run of brevlin, from its arguments and input
// to the output, message and status it must give. The end-to-end tests run
// them all; write_cases writes their inputs as the fuzzer's seeds and as the
// cases the Windows build is checked on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

// A piece of an argument or of an expected message: bytes, or the path of
// the run's input file or of the directory the run is in, which only the
// run knows.
struct piece {
    enum kind_type { bytes, input_file, run_dir };
    kind_type kind;
    std::string text;
    piece(const char* t) : kind(bytes), text(t) {}
    piece(std::string t) : kind(bytes), text(std::move(t)) {}
    explicit piece(kind_type k) : kind(k) {}
};
const piece input_file{piece::input_file};
const piece run_dir{piece::run_dir};

// An argument or a message made of pieces: "x", input_file or
// {"brevlin: '", input_file, "': unexpected EOF\n"}.
struct text {
    std::vector<piece> pieces;
    text(const char* t) : pieces{piece(t)} {}
    text(std::string t) : pieces{piece(std::move(t))} {}
    text(piece p) : pieces{std::move(p)} {}
    text(std::initializer_list<piece> p) : pieces(p) {}
    std::string in(const std::string& input_path, const std::string& dir) const;
};

// Where standard input comes from: the input (a file; /dev/null instead
// when the input file is among the arguments), or a descriptor left closed.
enum class source { input, closed };
// Where standard output goes: a file whose bytes are checked, /dev/full, or
// a descriptor left closed.
enum class sink { file, full, closed };
// Which close fails in the build of brevlin that is run: none (brevlin
// itself), the input's, or standard output's.
enum class failing_close { none, input, output, output_no_space };

struct run_case {
    std::string name;
    std::vector<text> args;
    std::string input;
    std::string out;
    text err = "";
    int status = 0;
    source in = source::input;
    sink to = sink::file;
    std::size_t memory_limit = 0;  // bytes the run may allocate; 0: no limit
    unsigned cpu_seconds = 0;      // processor time before the run is killed; 0: no limit
    const char* argv0 = nullptr;   // the name the program is started under
    failing_close close = failing_close::none;
    bool windows = false;  // the Windows build must give the same on it
};

// Builds a case by naming its fields: row("name").input(...).out(...),
// with .fails(message) for a run that must end with status 1.
class row {
public:
    explicit row(std::string name) { c_.name = std::move(name); }
    row& args(std::vector<text> a) { c_.args = std::move(a); return *this; }
    row& input(std::string bytes) { c_.input = std::move(bytes); return *this; }
    row& out(std::string bytes) { c_.out = std::move(bytes); return *this; }
    row& fails(text message) { c_.err = std::move(message); c_.status = 1; return *this; }
    row& stdin_from(source s) { c_.in = s; return *this; }
    row& stdout_to(sink s) { c_.to = s; return *this; }
    row& memory_limit(std::size_t bytes) { c_.memory_limit = bytes; return *this; }
    row& cpu_seconds(unsigned seconds) { c_.cpu_seconds = seconds; return *this; }
    row& argv0(const char* name) { c_.argv0 = name; return *this; }
    row& close_fails(failing_close which) { c_.close = which; return *this; }
    row& on_windows() { c_.windows = true; return *this; }
    operator run_case() const { return c_; }

private:
    run_case c_;
};

// Every case, in table order.
const std::vector<run_case>& conversion_cases();

// Inputs and outputs as the format gives them.
std::string header(const std::string& comments = "#IMGINFO:made by the tests\n");
std::string ppm_header(int width, int height);
std::string samples(const std::string& codes);
std::string ppm(int width, int height, const std::string& codes);
std::string read_file(const std::string& path);
std::string replace_all(std::string text, const std::string& from, const std::string& to);
extern const std::string help;
