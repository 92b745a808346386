// Linked into a build of brevlin with --wrap=fclose: a close that fails with
// EIO after closing, as one on a lost network mount can. By default every
// stream but standard output and standard error fails so; with
// BREVLIN_FAILING_CLOSE=output in the environment, standard output alone,
// and with output-no-space, standard output with ENOSPC, as on NFS or FUSE.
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
    bool no_space = which != nullptr && std::strcmp(which, "output-no-space") == 0;
    bool output = no_space || (which != nullptr && std::strcmp(which, "output") == 0);
    int result = __real_fclose(file);
    if (file == stderr || (file == stdout) != output)
        return result;
    errno = no_space ? ENOSPC : EIO;
    return EOF;
}
