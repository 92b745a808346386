// The floor under a first run of xvpics-to-png -r: what it asks of the
// file systems, with no encoding. Every .xvpics below SOURCE_DIR is
// found, and then, by JOBS processes each taking every JOBS-th folder,
// each thumbnail is read whole, the folder of its PNG made as the first
// one goes there, and the thumbnail's bytes written to an unnamed file
// there, dated as the thumbnail and linked into place as NAME.png.
//   archive_floor JOBS SOURCE_DIR OUTPUT_DIR
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

[[noreturn]] void fail(const std::string& what) {
    perror(what.c_str());
    exit(1);
}

// The folders of thumbnails below top (relative to it), as -r finds them.
void find_folders(const std::string& top, const std::string& dir, std::vector<std::string>* folders) {
    DIR* listing = opendir((top + "/" + dir).c_str());
    if (listing == nullptr)
        fail(top + "/" + dir);
    while (const dirent* entry = readdir(listing)) {
        if (entry->d_type != DT_DIR || strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
            continue;
        std::string below = dir.empty() ? entry->d_name : dir + "/" + entry->d_name;
        if (strcmp(entry->d_name, ".xvpics") == 0)
            folders->push_back(below);
        else
            find_folders(top, below, folders);
    }
    closedir(listing);
}

// Makes each missing folder of path below out.
void make_folders(int out, const std::string& path) {
    for (size_t slash = path.find('/'); ; slash = path.find('/', slash + 1)) {
        std::string part = path.substr(0, slash);
        if (mkdirat(out, part.c_str(), 0777) != 0 && errno != EEXIST)
            fail(part);
        if (slash == std::string::npos)
            return;
    }
}

void copy_folder(int source_root, int out, const std::string& dir) {
    std::string below = dir.size() > 8 ? dir.substr(0, dir.size() - 8) : "";
    int source = openat(source_root, dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* listing = source >= 0 ? fdopendir(dup(source)) : nullptr;
    if (listing == nullptr)
        fail(dir);
    int target = -1;
    static unsigned char bytes[1 << 20];
    while (const dirent* entry = readdir(listing)) {
        if (entry->d_type != DT_REG)
            continue;
        int in = openat(source, entry->d_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        struct stat status;
        if (in < 0 || fstat(in, &status) != 0)
            fail(entry->d_name);
        ssize_t got = read(in, bytes, sizeof bytes);
        close(in);
        if (target < 0) {
            if (!below.empty())
                make_folders(out, below);
            target = below.empty() ? dup(out) : openat(out, below.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        }
        int file = openat(target, ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, 0666);
        const timespec times[2] = {{0, UTIME_NOW}, status.st_mtim};
        std::string png = std::string(entry->d_name) + ".png";
        if (file < 0 || got < 0 || write(file, bytes, static_cast<size_t>(got)) != got || futimens(file, times) != 0 ||
            linkat(file, "", target, png.c_str(), AT_EMPTY_PATH) != 0 || close(file) != 0)
            fail(png);
    }
    closedir(listing);
    close(source);
    if (target >= 0)
        close(target);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: archive_floor JOBS SOURCE_DIR OUTPUT_DIR\n");
        return 2;
    }
    int jobs = atoi(argv[1]);
    std::vector<std::string> folders;
    find_folders(argv[2], "", &folders);
    if (mkdir(argv[3], 0777) != 0 && errno != EEXIST)
        fail(argv[3]);
    int source_root = open(argv[2], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int out = open(argv[3], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (source_root < 0 || out < 0)
        fail("open");
    for (int k = 0; k < jobs; ++k) {
        pid_t pid = fork();
        if (pid < 0)
            fail("fork");
        if (pid == 0) {
            for (size_t i = static_cast<size_t>(k); i < folders.size(); i += static_cast<size_t>(jobs))
                copy_folder(source_root, out, folders[i]);
            _exit(0);
        }
    }
    int failed = 0, status;
    while (wait(&status) > 0)
        failed |= !WIFEXITED(status) || WEXITSTATUS(status) != 0;
    return failed;
}
