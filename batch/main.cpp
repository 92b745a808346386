// xvpics-to-png: every XV thumbnail in SOURCE_DIR (or with -r in every
// .xvpics directory below it) as an indexed PNG in OUTPUT_DIR.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include "pool.h"
#include "index.h"
#include "stale.h"
#include "tarvex.h"
#include "version.h"

const pm_program_info pm_program = {
    "xvpics-to-png",
    "[-r] [-n] [-j JOBS] [--force] [--strip] [--best] [--fsync] [--delete] [--index] [--max-pixels N] [--] SOURCE_DIR OUTPUT_DIR",
    "Converts every XV thumbnail in SOURCE_DIR (a .xvpics directory) to OUTPUT_DIR/NAME.png.\n"
    "\n"
    "  -r, --recursive  every .xvpics directory below SOURCE_DIR, into the same folders below OUTPUT_DIR\n"
    "  -j, --jobs JOBS, --jobs=JOBS\n"
    "                   convert JOBS thumbnails at a time (1 to 256; default: the processors it may use)\n"
    "  -n, --dry-run    list the PNG each thumbnail not up to date would become, with --index each page\n"
    "                   it would write, with --delete each PNG it would remove; write nothing\n"
    "      --fsync      sync each PNG's data to the disk before it is put in place\n"
    "      --delete     remove the PNGs (made by this program) of thumbnails that are gone\n"
    "      --index      write a contact sheet, index.html, in each folder of PNGs and in OUTPUT_DIR\n"
    "      --force      convert every thumbnail, also where its PNG is up to date\n"
    "      --strip      keep no text of the thumbnail's (its IMGINFO line) in the PNG\n"
    "      --best       make each PNG as small as this program can, taking far longer\n"
    "      --max-pixels N, --max-pixels=N\n"
    "                   refuse a thumbnail of more than N pixels (default: 4096 x 4096)\n"
    "  -h, --help       show this help\n"
    "      --version    show the version\n"
    "      --           end the options: what follows is SOURCE_DIR and OUTPUT_DIR\n"
    "\n"
    "Status 0: all converted; 1: some thumbnail failed; 2: nothing could be started.\n"
    "A run that succeeds is silent into a pipe or a file: its summary shows on a terminal,\n"
    "or after a failure.",
    BREVLIN_VERSION,
    2,
    true,
};

namespace {

constexpr int most_jobs = 256;
constexpr unsigned long long most_pixels = sizeof(size_t) >= 8 ? 1ULL << 40 : SIZE_MAX / 8;

struct batch_options {
    bool recursive;
    bool dry_run;
    bool force;
    bool strip;
    bool best;
    bool fsync;
    bool delete_stale;
    bool index;
    int jobs;
    size_t max_pixels;
    const char* source;
    const char* output;
};

int processors() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    int count = CPU_COUNT(&set);
    return count < 1 ? 1 : count > most_jobs ? most_jobs : count;
}

// The whole number of an option, 1 to most; missing and wrong are its
// usage errors, without a number and with one that is not.
unsigned long long parse_count(const char* text, unsigned long long most, const char* missing, const char* wrong) {
    char* end = nullptr;
    errno = 0;
    unsigned long long count = text != nullptr && *text >= '0' && *text <= '9' ? strtoull(text, &end, 10) : 0;
    if (end == nullptr || *end != '\0' || errno == ERANGE || count < 1 || count > most)
        pm_usageerror(text != nullptr ? wrong : missing, text);
    return count;
}

// The number of -j JOBS or --jobs JOBS (long: which was given).
int parse_jobs(const char* text, bool long_option) {
    if (long_option)
        return static_cast<int>(parse_count(text, most_jobs, "--jobs needs a whole number from 1 to 256",
                                            "--jobs needs a whole number from 1 to 256, not"));
    return static_cast<int>(
        parse_count(text, most_jobs, "-j needs a whole number from 1 to 256", "-j needs a whole number from 1 to 256, not"));
}

size_t parse_max_pixels(const char* text) {
    return static_cast<size_t>(parse_count(text, most_pixels, "--max-pixels needs a whole number from 1 to 2^40",
                                           "--max-pixels needs a whole number from 1 to 2^40, not"));
}

// The switch of options that the long option argument sets, or null.
bool* long_flag(batch_options* options, const char* argument) {
    static const struct {
        const char* name;
        bool batch_options::*member;
    } flags[] = {
        {"--recursive", &batch_options::recursive}, {"--dry-run", &batch_options::dry_run},
        {"--force", &batch_options::force},         {"--strip", &batch_options::strip},
        {"--fsync", &batch_options::fsync},         {"--delete", &batch_options::delete_stale},
        {"--index", &batch_options::index},         {"--best", &batch_options::best},
    };
    for (const auto& flag : flags)
        if (strcmp(argument, flag.name) == 0)
            return &(options->*flag.member);
    return nullptr;
}

batch_options parse_options(int argc, char** argv) {
    batch_options options = {false, false, false, false, false, false, false, false, processors(), default_max_pixels, nullptr, nullptr};
    const char* operands[2];
    int count = 0;
    bool only_operands = false;
    for (int i = 1; i < argc; ++i) {
        const char* argument = argv[i];
        bool* flag = only_operands ? nullptr : long_flag(&options, argument);
        if (!only_operands && strcmp(argument, "--") == 0) {
            only_operands = true;
        } else if (flag != nullptr) {
            *flag = true;
        } else if (!only_operands && strcmp(argument, "--jobs") == 0) {
            options.jobs = parse_jobs(i + 1 < argc ? argv[++i] : nullptr, true);
        } else if (!only_operands && strncmp(argument, "--jobs=", 7) == 0) {
            options.jobs = parse_jobs(argument + 7, true);
        } else if (!only_operands && strcmp(argument, "--max-pixels") == 0) {
            options.max_pixels = parse_max_pixels(i + 1 < argc ? argv[++i] : nullptr);
        } else if (!only_operands && strncmp(argument, "--max-pixels=", 13) == 0) {
            options.max_pixels = parse_max_pixels(argument + 13);
        } else if (!only_operands && argument[0] == '-' && argument[1] == '-') {
            pm_usageerror("unknown option", argument);
        } else if (!only_operands && argument[0] == '-' && argument[1] != '\0') {
            // A cluster of short options: -rj4, -r -j 4.
            for (const char* p = argument + 1; *p != '\0'; ++p) {
                if (*p == 'r') {
                    options.recursive = true;
                } else if (*p == 'n') {
                    options.dry_run = true;
                } else if (*p == 'h') {
                    pm_help();
                } else if (*p == 'j') {
                    options.jobs = parse_jobs(p[1] != '\0' ? p + 1 : i + 1 < argc ? argv[++i] : nullptr, false);
                    break;
                } else {
                    char option[3] = {'-', *p, '\0'};
                    pm_usageerror("unknown option", option);
                }
            }
        } else {
            if (count == 2)
                pm_usageerror("takes one SOURCE_DIR and one OUTPUT_DIR, and then", argument);
            operands[count++] = argument;
        }
    }
    if (count < 2)
        pm_usageerror(count == 0 ? "needs SOURCE_DIR and OUTPUT_DIR" : "needs OUTPUT_DIR after", count == 0 ? nullptr : operands[0]);
    options.source = operands[0];
    options.output = operands[1];
    return options;
}

// A directory as reports show it, in shown: without the slashes that end it.
const char* shown_dir(pm_buffer* shown, const char* name) {
    size_t length = strlen(name);
    while (length > 1 && name[length - 1] == '/')
        --length;
    auto* text = static_cast<char*>(pm_reserve(shown, length + 1, 1));
    memcpy(text, name, length);
    text[length] = '\0';
    return text;
}

// Whether the directory name is a .xvpics: by its name as written, or by
// its own name where it was given as "." or through a link.
bool is_xvpics(const char* name) {
    if (is_xvpics_path(name))
        return true;
    static char resolved[PATH_MAX];
    return realpath(name, resolved) != nullptr && is_xvpics_path(resolved);
}

// A dry run: what a real run would do with each thumbnail, by the same
// checks, in the walk's order. The PNG it would make goes to standard
// output; a thumbnail it would fail before reading it (its PNG's name too
// long) and a PNG folder that stands but cannot be opened are reported as
// a real run reports them. Nothing is written or made; a thumbnail is read
// only where its checksum must be compared. What it finds goes to this
// run's catalogue, and the folders of the PNGs it would make are noted for
// their pages (never written). Returns the failures.
unsigned long list_pending(source_walk* walk, worker_state* state) {
    static batch_task task;
    pm_buffer shown{}, shown_other{};
    unsigned long failed = 0, failed_folder = 0;
    bool output_closed = false;
    while (next_task(walk, &task)) {
        char png[256];
        if (!png_name_of(task.name, png)) {
            pm_message(shown_name(&shown, state->source_shown, task.dir, task.name),
                       "its PNG name would be longer than 255 bytes", 0);
            ++failed;
            continue;
        }
        enter_task(state, &task);
        char below[4096];
        output_dir_of(task.dir, below);
        static thumbnail_facts facts;
        bool unchanged = false;
        if (!state->force && up_to_date(state, &task, &facts, &unchanged)) {
            add_entry(task.folder, task.dir, task.name, &facts, unchanged);
            continue;
        }
        if (output_closed)
            continue;
        // As a real run finds it on its first PNG: then it writes no more.
        bool missing = state->output_dir < 0 && state->output_error == ENOENT;
        if (state->output_root >= 0 && (missing || below[0] == '\0'))
            if (int refusal = output_refusal(state, missing)) {
                pm_message(state->output_shown, "cannot take the PNGs", refusal);
                output_closed = true;
                ++failed;
                continue;
            }
        if (state->output_dir < 0 && state->output_error != ENOENT) {
            if (task.folder != failed_folder) {
                report_output_folder(state, &shown, &shown_other, task.dir, "cannot open", state->output_error);
                failed_folder = task.folder;
                ++failed;
            }
            continue;
        }
        pm_listname("", shown_output(&shown, state->output_shown, task.dir, png));
        page_pending(below);
    }
    return failed;
}

void summarise(const source_walk* walk, const batch_counts* counts, const char* source, bool recursive,
               const stale_counts* stale) {
    unsigned long failed = counts->failed + walk->failed, skipped = counts->skipped + walk->skipped;
    if (walk->thumbnail_dirs == 0 && walk->failed == 0)
        pm_message(source, "holds no .xvpics directory", 0);
    else if (walk->entries == 0 && walk->failed == 0)
        pm_message(source, recursive ? "holds no files in its .xvpics directories" : "holds no files", 0);
    // In a pipe or a file, silence is success; on a terminal, the run ends
    // with what it did.
    if (failed > 0 || skipped > 0 || (stale != nullptr && stale->deleted > 0) || pm_terminal()) {
        char line[160];
        int length = snprintf(line, sizeof line, "%lu converted, %lu up to date, %lu failed, %lu skipped",
                              counts->converted, counts->up_to_date, failed, skipped);
        if (counts->not_attempted > 0)
            length += snprintf(line + length, sizeof line - static_cast<size_t>(length), ", %lu not attempted",
                               counts->not_attempted);
        if (stale != nullptr)
            snprintf(line + length, sizeof line - static_cast<size_t>(length), ", %lu deleted", stale->deleted);
        pm_message(nullptr, line, 0);
    }
}

}  // namespace

int main(int argc, char** argv) {
    pm_openstandard();
    // A closed report stream ends no conversion; a file-size limit is a
    // write error to report, not a signal that ends the worker silently.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
    ppm_init(&argc, argv);
    batch_options options = parse_options(argc, argv);

    pm_buffer source_shown{}, output_shown{};
    const char* source = shown_dir(&source_shown, options.source);
    const char* output = shown_dir(&output_shown, options.output);
    int source_dir = pm_opendir(options.source, false);
    bool source_is_xvpics = is_xvpics(options.source);
    // A folder of pictures, or the top of an archive, not a folder of
    // thumbnails: said before anything is made, instead of a report for
    // each picture or a run that converts nothing. A .xvpics is taken for
    // what it is named: its thumbnails are not opened for this.
    if (!options.recursive && !source_is_xvpics) {
        struct stat xvpics;
        if (fstatat(source_dir, ".xvpics", &xvpics, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(xvpics.st_mode)) {
            pm_buffer hint{};
            pm_errorabout(shown_name(&hint, source, ".xvpics", ""),
                          "holds this folder's thumbnails: convert it, or the whole tree with -r");
        }
        bool xvpics_below = false;
        source_kind kind = judge_source(source_dir, source, &xvpics_below);
        if (kind != source_kind::thumbnails && xvpics_below)
            pm_errorabout(source, "holds no thumbnails, but .xvpics directories below it do: convert the whole tree with -r");
        if (kind == source_kind::other_files)
            pm_errorabout(source, "holds no XV thumbnails, and no .xvpics directory below it");
    }
    if (pm_inside(options.output, source_dir))
        pm_errorabout(output, "is the source directory or inside it");
    // -r over a folder with nothing to convert below it is the same mistake
    // as without -r: nothing is made, and the status tells a script.
    if (options.recursive && !source_is_xvpics && !holds_xvpics(source_dir, source))
        pm_errorabout(source, "holds no .xvpics directory");
    // What the workers need is had before anything is made.
    static worker_state prototype;
    start_worker_state(&prototype, source_dir, source, -1, output);
    clock_gettime(CLOCK_REALTIME, &prototype.now);
    prototype.force = options.force;
    prototype.strip = options.strip;
    if (options.best)
        start_best(&prototype);
    prototype.max_pixels = options.max_pixels;
    prototype.fsync = options.fsync;
    if (!options.dry_run) {
        reserve_storage(&prototype);
        ready_pool(options.jobs);
    }
    source_walk walk;
    start_walk(&walk, source_dir, source, options.recursive, source_is_xvpics, false, options.index || options.delete_stale);
    // With --index, what was skipped is on the pages.
    static failure_log skips;
    walk.skips = options.index ? &skips : nullptr;
    // SOURCE_DIR itself cannot be listed (the walk has said why): nothing
    // can be started.
    if (walk.depth == 0)
        exit(pm_program.failure_status);
    prototype.output_root =
        options.dry_run ? pm_opendirsoon(options.output) : pm_opendir(options.output, true, &prototype.output_new);
    // One run at a time writes an OUTPUT_DIR: a second would convert the
    // same thumbnails again, and race it for every PNG.
    if (!options.dry_run && !pm_lockdir(prototype.output_root))
        pm_errorabout(output, "another run of xvpics-to-png is writing it");
    pass_over_output(&walk, prototype.output_root);
    // What the last runs found, read by the workers as it stands; what this
    // one finds replaces it at the end.
    static catalogue known;
    read_catalogue(&known, prototype.output_root, output);
    prototype.known = &known;
    static char source_real[PATH_MAX];
    if (realpath(options.source, source_real) == nullptr)
        snprintf(source_real, sizeof source_real, "%s", options.source);
    start_new_catalogue(&known, source_real);
    // OUTPUT_DIR's, made by now but in a dry run: then its parent's and its name.
    static char output_real[PATH_MAX];
    if (realpath(options.output, output_real) == nullptr) {
        char parent[PATH_MAX];
        snprintf(parent, sizeof parent, "%s", options.output);
        char* slash = strrchr(parent, '/');
        const char* base = slash != nullptr ? slash + 1 : parent;
        if (slash != nullptr)
            *slash = '\0';
        char resolved[PATH_MAX];
        if (realpath(slash == parent ? "/" : slash != nullptr ? parent : ".", resolved) == nullptr ||
            snprintf(output_real, sizeof output_real, "%s/%s", strcmp(resolved, "/") == 0 ? "" : resolved, base) >= PATH_MAX)
            output_real[0] = '\0';
    }
    prototype.source_real = source_real;
    prototype.output_real = output_real;
    if (options.dry_run) {
        unsigned long failed = list_pending(&walk, &prototype);
        if (options.delete_stale)
            failed += delete_stale(&prototype, &walk, options.recursive, source_real, true).failed;
        if (options.index) {
            static failure_log none;
            page_counts pages = write_indexes(&prototype, &walk, source_is_xvpics, &none, 1, true);
            failed += pages.failed + pages.foreign;
        }
        exit(failed + walk.failed > 0 ? 1 : 0);
    }
    batch_counts counts = {};
    if (pm_terminal())
        counts.total = count_tasks(source_dir, source, options.recursive, source_is_xvpics);
    static failure_log failures;
    run_pool(&walk, &prototype, &counts, options.index ? &failures : nullptr);
    stale_counts stale = {};
    if (options.delete_stale)
        stale = delete_stale(&prototype, &walk, options.recursive, source_real, false);
    counts.failed += stale.failed;
    if (options.index) {
        page_counts pages = write_indexes(&prototype, &walk, source_is_xvpics, &failures, options.jobs, false);
        if (pages.failed > 0)
            pm_message(output, "cannot write every index.html", 0);
        // A page left alone for another's index.html was asked for and not
        // written: it counts as failed, and was said by name.
        counts.failed += pages.failed + pages.foreign;
    }

    if (!counts.output_closed)
        write_catalogue(prototype.output_root, output);
    summarise(&walk, &counts, source, options.recursive, options.delete_stale ? &stale : nullptr);
    exit(counts.failed + walk.failed > 0 ? 1 : 0);
}
