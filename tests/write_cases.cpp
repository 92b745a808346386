// Writes the input of every conversion case as DIR/NAME.xv (the fuzzer's
// seeds are these), and on standard output a line "NAME stdin" or "NAME
// file" for each case that the Windows build must convert as the Linux
// build does, from standard input or from the file named.
//   write_cases DIR
#include <cstdio>
#include <fstream>
#include <string>

#include "cases.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: write_cases DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    for (const run_case& c : conversion_cases()) {
        std::ofstream input(dir + "/" + c.name + ".xv", std::ios::binary);
        input << c.input;
        if (!input.flush()) {
            std::fprintf(stderr, "write_cases: cannot write %s/%s.xv\n", dir.c_str(), c.name.c_str());
            return 1;
        }
        if (c.windows)
            std::printf("%s %s\n", c.name.c_str(), c.args.empty() ? "stdin" : "file");
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}
