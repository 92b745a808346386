// Linked into a build of brevlin with --wrap=fclose: a close that fails with
// EIO after closing, as one on a lost network mount can. By default every
// stream but standard output and standard error fails so; with
// BREVLIN_FAILING_CLOSE=output in the environment, standard output alone.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
int __real_fclose(std::FILE* file);
int __wrap_fclose(std::FILE* file);
}

int __wrap_fclose(std::FILE* file) {
    const char* which = std::getenv("BREVLIN_FAILING_CLOSE");
    bool output = which != nullptr && std::strcmp(which, "output") == 0;
    int result = __real_fclose(file);
    if (file == stderr || (file == stdout) != output)
        return result;
    errno = EIO;
    return EOF;
}
