// What the tests read back from a scratch stream they wrote.
#pragma once

#include <cstdio>
#include <string>

// Everything written to a scratch stream so far.
inline std::string contents(std::FILE* file) {
    std::fflush(file);
    std::rewind(file);
    std::string bytes;
    for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file))
        bytes += static_cast<char>(c);
    return bytes;
}
