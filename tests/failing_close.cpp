// Linked into a build of brevlin with --wrap=fclose: every stream but
// standard output and standard error fails to close, as a file on a lost
// network mount can.
#include <cerrno>
#include <cstdio>

extern "C" {
int __real_fclose(std::FILE* file);
int __wrap_fclose(std::FILE* file);
}

int __wrap_fclose(std::FILE* file) {
    if (file == stdout || file == stderr)
        return __real_fclose(file);
    __real_fclose(file);
    errno = EIO;
    return EOF;
}
