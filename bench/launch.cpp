// Starts a program count times, one after another, with standard output
// on /dev/null, and waits for each: whole runs without a shell between.
//   launch COUNT PROGRAM [ARGUMENT...]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>

extern char** environ;

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: launch COUNT PROGRAM [ARGUMENT...]\n");
        return 2;
    }
    long count = std::strtol(argv[1], nullptr, 10);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    for (long i = 0; i < count; ++i) {
        pid_t child;
        int status;
        if (posix_spawn(&child, argv[2], &actions, nullptr, argv + 2, environ) != 0 ||
            waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "launch: %s did not run to success\n", argv[2]);
            return 1;
        }
    }
    return 0;
}
