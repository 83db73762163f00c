// Start-up pieces shared with the rest of the runner: the fatal exit, the
// per-thread host set-up and the log bookkeeping.
#include "runner/run/run.h"

#include "runner/linux/state.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Reads text files line by line through a caller-owned buffer, ends the process on fatal errors,
// gives each host thread its signal stack, and records which file stderr points to. A reader is
// opened, drained with tarvel_lines_next and closed. The stderr path, device and inode are set
// together and count only while the path is not empty.
char g_err_path[1024];
uint64_t g_err_dev, g_err_ino;
int32_t g_sp_emulate = 1;

bool tarvel_lines_open(tarvel_lines *r, const char *path) {
    r->fd = open(path, O_RDONLY | O_CLOEXEC);
    r->pos = r->len = 0;
    return r->fd >= 0;
}

// Keeps the newline and splits lines that do not fit: with cap 4, "abcdef\n" comes back as "abc",
// "def" and "\n". A last line without a newline is still returned; the call after it gives false,
// as a read error does.
bool tarvel_lines_next(tarvel_lines *r, char *line, size_t cap) {
    if (cap == 0) return false;
    size_t n = 0;
    while (n + 1 < cap) {
        if (r->pos == r->len) {
            ssize_t got = read(r->fd, r->buf, sizeof r->buf);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return false;
            if (got == 0) break;
            r->pos = 0;
            r->len = (size_t)got;
        }
        // One byte of cap stays free for the terminating NUL.
        size_t take = std::min(r->len - r->pos, cap - 1 - n);
        const char *from = r->buf + r->pos;
        const char *nl = static_cast<const char *>(memchr(from, '\n', take));
        if (nl) take = (size_t)(nl - from) + 1;
        memcpy(line + n, from, take);
        n += take;
        r->pos += take;
        if (nl) break;
    }
    line[n] = 0;
    return n > 0;
}

void tarvel_lines_close(tarvel_lines *r) {
    if (r->fd >= 0) close(r->fd);
    r->fd = -1;
}

void die(const char *msg, const char *detail) {
    fprintf(stderr, "tarvel: %s%s%s\n", msg, detail ? ": " : "", detail ? detail : "");
    exit(2);
}

void tarvel_host_thread_init() {
    constexpr size_t ALT = 128 * 1024;
    stack_t ss = {};
    ss.ss_sp = malloc(ALT);
    ss.ss_size = ALT;
    if (ss.ss_sp) sigaltstack(&ss, nullptr);
    // t_self must be set before this call, or SIGUSR1 stays unblocked. Once blocked here, a
    // SIGUSR1 sent to the process goes to a thread that still accepts it.
    if (t_self) {
        sigset_t s;
        sigemptyset(&s);
        sigaddset(&s, SIGUSR1);
        pthread_sigmask(SIG_BLOCK, &s, nullptr);
    }
}

void tarvel_host_thread_fini() {
    stack_t ss = {}, old;
    ss.ss_flags = SS_DISABLE;
    // The kernel hands back the old stack while disabling it, so the memory is freed only once no
    // handler can run on it.
    if (sigaltstack(&ss, &old) == 0 && !(old.ss_flags & SS_DISABLE)) free(old.ss_sp);
}

void err_remember() {
    struct stat st;
    g_err_path[0] = 0;
    if (fstat(2, &st) != 0 || !S_ISREG(st.st_mode)) return;
    ssize_t n = readlink("/proc/self/fd/2", g_err_path, sizeof g_err_path - 1);
    if (n <= 0) {
        g_err_path[0] = 0;
        return;
    }
    // readlink does not terminate its result, hence the byte held back above.
    g_err_path[n] = 0;
    g_err_dev = st.st_dev;
    g_err_ino = st.st_ino;
}

// Returns -1 only if nothing was written; an error after some bytes gives the short count.
ssize_t report_write(int fd, const char *buf, size_t len) {
    size_t done = 0;
    while (done < len) {
        ssize_t n = write(fd, buf + done, len - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return done ? (ssize_t)done : -1;
        done += (size_t)n;
    }
    return (ssize_t)done;
}

