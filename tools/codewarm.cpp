// tarvel_codewarm: registers the stored code signatures of a tree of guest
// code files ahead of the guest, brings every page of each file in once, and
// marks each file warmed for the current boot, so that runners in warm mode
// map its code straight from the file.
#include "common/codesig.h"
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
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int MAX_JOBS = 64;
constexpr size_t PATH_MAX_LEN = 4095;
constexpr unsigned long SLOW_MS = 50;

char **g_paths;
size_t g_n, g_cap;
std::atomic<size_t> g_next, g_done;
std::atomic<unsigned long> g_mapped, g_failed, g_slowest_ms;
char g_boot[32];
bool g_verbose;
const char *g_progress;
pthread_mutex_t g_progress_lock = PTHREAD_MUTEX_INITIALIZER;

int64_t now_ns() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

bool add_path(const char *p) {
    if (g_n == g_cap) {
        size_t cap = g_cap ? 2 * g_cap : 4096;
        auto **v = (char **)realloc(g_paths, cap * sizeof(char *));
        if (!v) return false;
        g_paths = v;
        g_cap = cap;
    }
    char *copy = strdup(p);
    if (!copy) return false;
    g_paths[g_n++] = copy;
    return true;
}

// Depth first, never through a symbolic link: a link is neither followed nor
// taken, so the walk stays inside the trees it was given. path holds up to
// PATH_MAX_LEN characters and is restored on return.
void walk(char *path) {
    struct stat st;
    if (lstat(path, &st) != 0) return;
    if (S_ISREG(st.st_mode)) {
        ssize_t n = tarvel_xattr_get(AT_FDCWD, path, true, "tarvel.codesig", nullptr, 0, S_IFREG);
        if (n >= (ssize_t)TARVEL_CODESIG_MIN) add_path(path);
        return;
    }
    if (!S_ISDIR(st.st_mode)) return;
    int dfd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0) return;
    DIR *d = fdopendir(dfd);
    if (!d) {
        close(dfd);
        return;
    }
    // The names are gathered first, so that no directory stays open while its
    // subdirectories are walked.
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
    closedir(d);
    size_t len = strlen(path);
    for (size_t i = 0; i < nn; i++) {
        size_t el = strlen(names[i]);
        if (len + 1 + el <= PATH_MAX_LEN) {
            path[len] = '/';
            memcpy(path + len + 1, names[i], el + 1);
            walk(path);
            path[len] = 0;
        }
        free(names[i]);
    }
    free(names);
}

// The progress line is written aside and renamed over the file, so that a
// reader only ever sees a whole line.
void write_progress() {
    if (!g_progress) return;
    pthread_mutex_lock(&g_progress_lock);
    char tmp[PATH_MAX_LEN + 8], line[96];
    int n = snprintf(line, sizeof line, "%zu %zu %d\n", g_done.load(), g_n, (int)getpid());
    if ((size_t)snprintf(tmp, sizeof tmp, "%s.new", g_progress) < sizeof tmp) {
        int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd >= 0) {
            bool whole = write(fd, line, (size_t)n) == n;
            if (close(fd) == 0 && whole)
                rename(tmp, g_progress);
            else
                unlink(tmp);
        }
    }
    pthread_mutex_unlock(&g_progress_lock);
}

thread_local sigjmp_buf *volatile t_read_guard;

// A file cut short while it is mapped turns the read of a page past its new
// end into SIGBUS: that file changed during the run, and the run goes on.
void on_sigbus(int sig) {
    if (t_read_guard) siglongjmp(*t_read_guard, 1);
    signal(sig, SIG_DFL);
    raise(sig);
}

// Registers the signature of the file mapped whole at p, its pages read
// through that mapping: that brings each of them in, once, for the check and
// the mapping together. False with *err 0 when a page is no longer backed by
// the file.
bool register_mapped(const void *p, uint64_t size, const unsigned char *blob, size_t len, int *err) {
    sigjmp_buf guard;
    *err = 0;
    if (sigsetjmp(guard, 1)) {
        t_read_guard = nullptr;
        return false;
    }
    t_read_guard = &guard;
    *err = tarvel_addsigs_mapped(p, size, blob, len);
    t_read_guard = nullptr;
    return *err == 0;
}

bool same_state(const tarvel_codesig_head &h, const struct stat &st) {
    return h.size == (uint64_t)st.st_size && h.mtime_sec == st.st_mtim.tv_sec &&
           h.mtime_nsec == st.st_mtim.tv_nsec;
}

// The signature attribute of the open file when its header names the file's
// present state; null otherwise. The attribute is read only when its length
// is one a signature of this file can have.
unsigned char *read_signature(int fd, const struct stat &st, size_t *len) {
    ssize_t n = tarvel_xattr_get(fd, nullptr, false, "tarvel.codesig", nullptr, 0, S_IFREG);
    if (n < (ssize_t)TARVEL_CODESIG_MIN || (size_t)n > tarvel_codesig_attr_limit((uint64_t)st.st_size))
        return nullptr;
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
bool warm_file(const char *path, bool *opened) {
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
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
        const unsigned char *blob = attr + sizeof(tarvel_codesig_head);
        size_t blob_len = len - sizeof(tarvel_codesig_head);
        void *p = mmap(nullptr, (size_t)st.st_size, PROT_READ | PROT_EXEC, MAP_PRIVATE, fd, 0);
        int err = 0;
        if (p == MAP_FAILED) {
            // The registry's own answer comes first, as when it is asked
            // before the file is mapped.
            int map_err = errno;
            err = tarvel_addsigs(fd, blob, blob_len);
            if (!err && g_verbose) fprintf(stderr, "mmap refused (%s): %s\n", strerror(map_err), path);
            ok = false;
        } else {
            ok = register_mapped(p, (uint64_t)st.st_size, blob, blob_len, &err);
            munmap(p, (size_t)st.st_size);
        }
        if (err && g_verbose) fprintf(stderr, "F_ADDSIGS refused (%s): %s\n", strerror(err), path);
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
            fprintf(stderr, "%6lu ms %s %s\n", ms, ok ? "  " : "NO", g_paths[i]);
        g_done.fetch_add(1);
        write_progress();
    }
}

} // namespace

int main(int argc, char **argv) {
    int jobs = 4, i = 1;
    for (; i < argc && argv[i][0] == '-'; i++) {
        if (!strcmp(argv[i], "-v")) {
            g_verbose = true;
        } else if (!strcmp(argv[i], "-j") && i + 1 < argc) {
            jobs = atoi(argv[++i]);
            jobs = jobs < 2 ? 1 : jobs > MAX_JOBS ? MAX_JOBS : jobs;
        } else if (!strcmp(argv[i], "-p") && i + 1 < argc) {
            g_progress = argv[++i];
        }
    }
    if (i >= argc) {
        fprintf(stderr, "usage: %s [-j jobs] [-v] [-p progress file] <file or directory>...\n", argv[0]);
        return 2;
    }
    int64_t t0 = now_ns();
    int64_t boot = tarvel_boot_time_s();
    if (boot >= 0) snprintf(g_boot, sizeof g_boot, "%ld", (long)boot);

    static char path[PATH_MAX_LEN + 1];
    for (; i < argc; i++) {
        size_t len = strlen(argv[i]);
        // "dir/" would have lstat follow a link named dir.
        while (len > 1 && argv[i][len - 1] == '/') len--;
        if (len > PATH_MAX_LEN) continue;
        memcpy(path, argv[i], len);
        path[len] = 0;
        walk(path);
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
