// tarvel_codewarm: registers the stored code signatures of a tree of guest
// code files ahead of the guest, brings every page of each file in once, and
// marks each file warmed for the current boot, so that runners in warm mode
// map its code straight from the file.
#include "common/codesig.h"
#include "common/logline.h"
#include "platform/below.h"
#include "platform/clock.h"
#include "platform/codesig.h"
#include "platform/xattr.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int MAX_JOBS = 64;
constexpr size_t PATH_MAX_LEN = 4095;
constexpr unsigned long SLOW_MS = 50;

// A found file: its path as the reports show it, and where in that path the
// part below its tree's descriptor begins. Every tree is held as a
// descriptor, taken once from the command line; each file is opened below it
// without a link on the way, so that a folder swapped for a link during the
// run leads to no other tree's files.
struct found {
    char *path;
    unsigned tree;
    unsigned rel; // offset of the part below the tree
};
found *g_paths;
size_t g_n, g_cap;
int *g_trees;
size_t g_ntrees;
std::atomic<size_t> g_next, g_done;
std::atomic<unsigned long> g_mapped, g_failed, g_slowest_ms;
char g_boot[32];
bool g_verbose;
int g_progress_dir = -1;       // the progress file's folder
char g_progress_name[256];     // and its name in it
pthread_mutex_t g_progress_lock = PTHREAD_MUTEX_INITIALIZER;

int64_t now_ns() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

bool add_path(const char *p, unsigned tree, size_t rel) {
    if (g_n == g_cap) {
        size_t cap = g_cap ? 2 * g_cap : 4096;
        auto *v = (found *)realloc(g_paths, cap * sizeof(found));
        if (!v) return false;
        g_paths = v;
        g_cap = cap;
    }
    char *copy = strdup(p);
    if (!copy) return false;
    g_paths[g_n++] = {copy, tree, (unsigned)rel};
    return true;
}

// A verbose report: the path in it is the guest's text (any byte but "/"
// and NUL), written with its control characters escaped.
__attribute__((format(printf, 1, 2))) void report(const char *fmt, ...) {
    char text[PATH_MAX_LEN + 128], line[4 * (PATH_MAX_LEN + 128) + 2];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    size_t len = n < 0 ? 0 : (size_t)n < sizeof text ? (size_t)n : sizeof text - 1;
    (void)!write(2, line, tarvel_log_line(line, sizeof line, "", text, len));
}

// Depth first below the tree's descriptor, never through a symbolic link: a
// link is neither followed nor taken, and a folder is opened below the tree
// with no link on its way, so the walk stays inside the trees it was given.
// path holds up to PATH_MAX_LEN characters (the tree's own path, then the
// part below it from rel on) and is restored on return.
void walk(unsigned tree, char *path, size_t rel) {
    int dfd = tarvel_open_below(g_trees[tree], path[rel] ? path + rel : ".", O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0,
                                TARVEL_BELOW_NO_LINKS);
    if (dfd < 0) return;
    DIR *d = fdopendir(dfd);
    if (!d) {
        close(dfd);
        return;
    }
    // The names are gathered first, so that no folder stays open while its
    // subfolders are walked.
    char **names = nullptr;
    size_t nn = 0, cap = 0;
    while (dirent *e = readdir(d)) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        if (nn == cap) {
            cap = cap ? 2 * cap : 64;
            auto **v = (char **)realloc(names, cap * sizeof(char *));
            if (!v) break;
            names = v;
        }
        if (!(names[nn] = strdup(e->d_name))) break;
        nn++;
    }
    // The folder's descriptor names its entries while they are looked at:
    // none of them is a link that could lead out.
    size_t len = strlen(path);
    bool at_tree = !path[rel];
    unsigned char *dirs = (unsigned char *)calloc(nn ? nn : 1, 1);
    for (size_t i = 0; i < nn && dirs; i++) {
        struct stat st;
        if (fstatat(dfd, names[i], &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) dirs[i] = 1;
        if (!S_ISREG(st.st_mode)) continue;
        ssize_t n = tarvel_xattr_get(dfd, names[i], true, "tarvel.codesig", nullptr, 0, S_IFREG);
        size_t el = strlen(names[i]);
        if (n < (ssize_t)TARVEL_CODESIG_MIN || len + 1 + el > PATH_MAX_LEN) continue;
        path[len] = '/';
        memcpy(path + len + 1, names[i], el + 1);
        // Below the tree the part is "a/b" (never "/a/b"), the path "tree/a/b".
        add_path(path, tree, at_tree ? len + 1 : rel);
        path[len] = 0;
    }
    closedir(d);
    for (size_t i = 0; i < nn; i++) {
        size_t el = strlen(names[i]);
        if (dirs && dirs[i] && len + 1 + el <= PATH_MAX_LEN) {
            path[len] = '/';
            memcpy(path + len + 1, names[i], el + 1);
            walk(tree, path, at_tree ? len + 1 : rel);
            path[len] = 0;
        }
        free(names[i]);
    }
    free(dirs);
    free(names);
}

// The progress line is written aside and renamed over the file, so that a
// reader only ever sees a whole line. Both names are in the folder held
// since the start, and the aside file is made afresh (never a link or a
// file someone left there).
void write_progress() {
    if (g_progress_dir < 0) return;
    pthread_mutex_lock(&g_progress_lock);
    char tmp[sizeof g_progress_name + 8], line[96];
    int n = snprintf(line, sizeof line, "%zu %zu %d\n", g_done.load(), g_n, (int)getpid());
    snprintf(tmp, sizeof tmp, "%s.new", g_progress_name);
    unlinkat(g_progress_dir, tmp, 0);
    int fd = openat(g_progress_dir, tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
        bool whole = write(fd, line, (size_t)n) == n;
        if (close(fd) == 0 && whole)
            renameat(g_progress_dir, tmp, g_progress_dir, g_progress_name);
        else
            unlinkat(g_progress_dir, tmp, 0);
    }
    pthread_mutex_unlock(&g_progress_lock);
}

// The progress file's folder, held from the start: a path of the trusted
// side, but one that may lie in a guest's /data/local/tmp, where the guest
// could put a link. There, as everywhere in a guest root, the part from
// data/local/tmp on is opened below the root with no link.
bool open_progress(const char *path) {
    const char *slash = strrchr(path, '/');
    const char *name = slash ? slash + 1 : path;
    if (!*name || strlen(name) + 5 > sizeof g_progress_name || !strcmp(name, ".") || !strcmp(name, ".."))
        return false;
    snprintf(g_progress_name, sizeof g_progress_name, "%s", name);
    std::string dir = slash ? std::string(path, (size_t)(slash - path)) : ".";
    if (dir.empty()) dir.assign(1, '/');
    // The last "/data/local/tmp" that ends the folder or is followed by "/".
    const std::string tmp = "/data/local/tmp";
    size_t at = std::string::npos;
    for (size_t from = dir.size(); from != std::string::npos && from > 0;) {
        size_t f = dir.rfind(tmp, from - 1);
        if (f == std::string::npos) break;
        size_t end = f + tmp.size();
        if (end == dir.size() || dir[end] == '/') {
            at = f;
            break;
        }
        from = f;
    }
    if (at == std::string::npos) {
        g_progress_dir = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    } else {
        std::string root = at ? dir.substr(0, at) : "/";
        int rfd = open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (rfd >= 0) {
            g_progress_dir =
                tarvel_open_below(rfd, dir.c_str() + at + 1, O_PATH | O_DIRECTORY, 0, TARVEL_BELOW_NO_LINKS);
            close(rfd);
        }
    }
    return g_progress_dir >= 0;
}

thread_local sigjmp_buf *volatile t_read_guard;

// A file cut short while it is mapped turns the read of a page past its new
// end into SIGBUS: that file changed during the run, and the run goes on.
void on_sigbus(int sig) {
    if (t_read_guard) siglongjmp(*t_read_guard, 1);
    signal(sig, SIG_DFL);
    raise(sig);
}

// Maps the file private, readable and executable, and reads one byte of
// every 16 KiB page through the mapping, which brings each page in. False
// when the mapping is refused, or when a page is no longer backed by the
// file (cut short since it was registered).
bool map_and_touch(int fd, uint64_t size, const char *path) {
    void *p = mmap(nullptr, (size_t)size, PROT_READ | PROT_EXEC, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) {
        if (g_verbose) report("mmap refused (%s): %s\n", strerror(errno), path);
        return false;
    }
    sigjmp_buf guard;
    bool whole = false;
    if (sigsetjmp(guard, 1) == 0) {
        t_read_guard = &guard;
        unsigned sum = 0;
        for (uint64_t at = 0; at < size; at += TARVEL_CODESIG_PAGE) sum += ((const volatile unsigned char *)p)[at];
        (void)sum;
        whole = true;
    }
    t_read_guard = nullptr;
    munmap(p, (size_t)size);
    return whole;
}

bool same_state(const tarvel_codesig_head &h, const struct stat &st) {
    return h.size == (uint64_t)st.st_size && h.mtime_sec == st.st_mtim.tv_sec &&
           h.mtime_nsec == st.st_mtim.tv_nsec;
}

// The signature attribute of the open file when its header names the file's
// present state; null otherwise. An attribute longer than any signature of
// the file is still read (up to the bound the runner takes) and offered: the
// registry's refusal is what the reports say.
unsigned char *read_signature(int fd, const struct stat &st, size_t *len) {
    ssize_t n = tarvel_xattr_get(fd, nullptr, false, "tarvel.codesig", nullptr, 0, S_IFREG);
    if (n < (ssize_t)TARVEL_CODESIG_MIN || (size_t)n > TARVEL_CODESIG_MAX) return nullptr;
    auto *attr = (unsigned char *)malloc((size_t)n);
    if (!attr) return nullptr;
    // A value that grew since its length was asked fails with ERANGE.
    if (tarvel_xattr_get(fd, nullptr, false, "tarvel.codesig", attr, (size_t)n, S_IFREG) != n) {
        free(attr);
        return nullptr;
    }
    tarvel_codesig_head h;
    memcpy(&h, attr, sizeof h);
    if (!same_state(h, st)) {
        free(attr);
        return nullptr;
    }
    *len = (size_t)n;
    return attr;
}

// Writes this boot into the file's warm mark unless it holds it already.
bool mark_warm(int fd) {
    char v[32];
    ssize_t n = tarvel_xattr_get(fd, nullptr, false, "tarvel.warm", v, 31, S_IFREG);
    size_t bl = strlen(g_boot);
    if (n == (ssize_t)bl && memcmp(v, g_boot, bl) == 0) return true;
    return tarvel_xattr_set(fd, nullptr, false, "tarvel.warm", g_boot, bl, 0) == 0;
}

// Registers, maps and marks one file; true when it was warmed. opened: the
// file could be opened as a regular file at all.
bool warm_file(const found &f, bool *opened) {
    const char *path = f.path;
    int fd = tarvel_open_below(g_trees[f.tree], f.path + f.rel, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0,
                               TARVEL_BELOW_NO_LINKS);
    struct stat st;
    *opened = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (!*opened) {
        if (fd >= 0) close(fd);
        return false;
    }
    size_t len = 0;
    unsigned char *attr = read_signature(fd, st, &len);
    bool ok = attr != nullptr;
    if (ok) {
        // The host takes a file's pages as code only once it knows their
        // signature: it is registered before the file is mapped executable.
        int err = tarvel_addsigs(fd, attr + sizeof(tarvel_codesig_head), len - sizeof(tarvel_codesig_head));
        if (err && g_verbose) report("F_ADDSIGS refused (%s): %s\n", strerror(err), path);
        ok = !err && map_and_touch(fd, (uint64_t)st.st_size, path);
    }
    // A file written while it was being warmed is not the file that was
    // registered: it keeps no mark.
    struct stat after;
    if (ok) {
        tarvel_codesig_head h;
        memcpy(&h, attr, sizeof h);
        ok = fstat(fd, &after) == 0 && same_state(h, after);
    }
    if (ok && g_boot[0]) ok = mark_warm(fd);
    free(attr);
    close(fd);
    return ok;
}

void *worker(void *) {
    for (;;) {
        size_t i = g_next.fetch_add(1);
        if (i >= g_n) return nullptr;
        int64_t t0 = now_ns();
        bool opened;
        bool ok = warm_file(g_paths[i], &opened);
        unsigned long ms = (unsigned long)((now_ns() - t0) / 1000000);
        if (opened) (ok ? g_mapped : g_failed).fetch_add(1);
        unsigned long slow = g_slowest_ms.load();
        while (ms > slow && !g_slowest_ms.compare_exchange_weak(slow, ms)) {
        }
        if (g_verbose && (!ok || ms >= SLOW_MS))
            report("%6lu ms %s %s\n", ms, ok ? "  " : "NO", g_paths[i].path);
        g_done.fetch_add(1);
        write_progress();
    }
}

} // namespace

int main(int argc, char **argv) {
    int jobs = 4, i = 1;
    const char *progress = nullptr;
    for (; i < argc && argv[i][0] == '-'; i++) {
        if (!strcmp(argv[i], "-v")) {
            g_verbose = true;
        } else if (!strcmp(argv[i], "-j") && i + 1 < argc) {
            jobs = atoi(argv[++i]);
            jobs = jobs < 2 ? 1 : jobs > MAX_JOBS ? MAX_JOBS : jobs;
        } else if (!strcmp(argv[i], "-p") && i + 1 < argc) {
            progress = argv[++i];
        }
    }
    if (i >= argc) {
        fprintf(stderr, "usage: %s [-j jobs] [-v] [-p progress file] <file or directory>...\n", argv[0]);
        return 2;
    }
    int64_t t0 = now_ns();
    int64_t boot = tarvel_boot_time_s();
    if (boot >= 0) snprintf(g_boot, sizeof g_boot, "%ld", (long)boot);

    if (progress) open_progress(progress);

    g_trees = (int *)malloc((size_t)(argc - i) * sizeof(int));
    static char path[PATH_MAX_LEN + 1];
    for (; g_trees && i < argc; i++) {
        size_t len = strlen(argv[i]);
        // "dir/" would follow a link named dir.
        while (len > 1 && argv[i][len - 1] == '/') len--;
        if (len > PATH_MAX_LEN) continue;
        memcpy(path, argv[i], len);
        path[len] = 0;
        // The path's own status: a link is neither followed nor taken. A
        // file is held as its folder and its name, a folder as itself.
        struct stat st;
        if (lstat(path, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) continue;
        if (S_ISDIR(st.st_mode)) {
            int fd = open(path, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) continue;
            g_trees[g_ntrees] = fd;
            walk((unsigned)g_ntrees++, path, len);
            continue;
        }
        char *slash = strrchr(path, '/');
        std::string dir = !slash ? "." : slash == path ? "/" : std::string(path, (size_t)(slash - path));
        size_t rel = slash ? (size_t)(slash - path) + 1 : 0;
        int fd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) continue;
        ssize_t n = tarvel_xattr_get(fd, path + rel, true, "tarvel.codesig", nullptr, 0, S_IFREG);
        if (n < (ssize_t)TARVEL_CODESIG_MIN) {
            close(fd);
            continue;
        }
        g_trees[g_ntrees] = fd;
        add_path(path, (unsigned)g_ntrees++, rel);
    }
    write_progress();

    struct sigaction sa {};
    sa.sa_handler = on_sigbus;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGBUS, &sa, nullptr);

    pthread_t threads[MAX_JOBS];
    int started = 0;
    for (; started < jobs; started++)
        if (pthread_create(&threads[started], nullptr, worker, nullptr) != 0) break;
    if (!started) worker(nullptr);
    for (int t = 0; t < started; t++) pthread_join(threads[t], nullptr);

    printf("codewarm: %zu signed files, %lu mapped, %lu not, %.1f s with %d jobs (slowest file %lu ms)\n",
           g_n, g_mapped.load(), g_failed.load(), (double)(now_ns() - t0) / 1e9, started ? started : 1,
           g_slowest_ms.load());
    return 0;
}
