// The socket directory of this process, the id files that tell runners of
// one guest from other processes, the signal post files, and the connection
// to the host hardware service.
#include "common/sockdir.h"
#include "platform/proc.h"
#include "runner/linux/fsview.h"
#include "runner/linux/state.h"
#include "runner/sock/sock.h"
#include "runner/sock/sockint.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

char g_dir[96];  // empty: not yet computed in this process
std::atomic<bool> g_dir_reported;

bool dir_known() { return __atomic_load_n(&g_dir[0], __ATOMIC_ACQUIRE) != 0; }

char *put_decimal(char *p, int64_t v) {
    char digits[24];
    int k = 0;
    uint64_t u = v < 0 ? -(uint64_t)v : (uint64_t)v;
    do digits[k++] = (char)('0' + u % 10);
    while (u /= 10);
    if (v < 0) *p++ = '-';
    while (k) *p++ = digits[--k];
    return p;
}

// "uid gid\n", written without stdio: a fork child writes it
// first thing, and every piece of code that only a child runs is translated
// anew in each child.
bool write_ids_to(int fd, int64_t uid, int64_t gid) {
    char text[48], *e = put_decimal(text, uid);
    *e++ = ' ';
    e = put_decimal(e, gid);
    *e++ = '\n';
    return write(fd, text, (size_t)(e - text)) == e - text;
}

// Writes the ids under a temporary name and renames them into place, so that
// a reader never finds a half-written file.
void write_ids(const char *path) {
    char tmp[160];
    size_t n = strlen(path);
    if (n + sizeof ".new" > sizeof tmp) return;
    memcpy(tmp, path, n);
    memcpy(tmp + n, ".new", sizeof ".new");
    int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    bool ok = write_ids_to(fd, g_guest_uid, g_guest_gid);
    close(fd);
    if (!ok || rename(tmp, path) != 0) unlink(tmp);
}

void write_own_ids(const char *dir) {
    char path[128];
    if (tarvel_sockdir_id_file(dir, getpid(), path, sizeof path) == 0) write_ids(path);
}

// The ids in pid's id file, when it was written after the process started.
bool read_ids(const char *dir, int pid, long *uid, long *gid) {
    return tarvel_sockdir_read_ids(dir, pid, tarvel_proc_start_us(pid), uid, gid);
}

// "<dir>/sig.<pid><suffix>" without stdio, for the signal handler.
bool sig_path(char *out, size_t n, int pid, const char *suffix) {
    char digits[16];
    int k = 0;
    for (unsigned v = (unsigned)pid; k == 0 || v; v /= 10) digits[k++] = (char)('0' + v % 10);
    size_t len = strlen(g_dir), slen = strlen(suffix);
    if (len + 5 + k + slen + 1 > n) return false;
    memcpy(out, g_dir, len);
    memcpy(out + len, "/sig.", 5);
    len += 5;
    while (k) out[len++] = digits[--k];
    memcpy(out + len, suffix, slen + 1);
    return true;
}

}  // namespace

const char *tarvel_sock_dir() {
    if (dir_known()) return g_dir;
    char dir[96];
    if (tarvel_sockdir_make(g_root, dir, sizeof dir) != 0) {
        if (errno == EACCES && !g_dir_reported.exchange(true))
            fprintf(stderr, "tarvel: the socket directory %s is not this user's with mode 0700: not used\n", dir);
        return nullptr;
    }
    write_own_ids(dir);
    // The first byte goes last: a reader that sees it sees the whole string.
    memcpy(g_dir + 1, dir + 1, sizeof g_dir - 1);
    __atomic_store_n(&g_dir[0], dir[0], __ATOMIC_RELEASE);
    return g_dir;
}

void tarvel_sock_forked() {
    sk_hold_reset();
    sk_opt_forked();
    // The rule gives the child the parent's directory (the same root, host
    // user and settings): only the child's own id file is new.
    if (dir_known()) write_own_ids(g_dir);
    else tarvel_sock_dir();
}

void tarvel_sock_child_started(int pid, int64_t uid, int64_t gid) {
    const char *dir = tarvel_sock_dir();
    char path[128];
    long had_uid, had_gid;
    if (!dir || read_ids(dir, pid, &had_uid, &had_gid)) return;  // the child was first
    if (tarvel_sockdir_id_file(dir, pid, path, sizeof path) != 0) return;
    // Exclusive creation: a child that writes its own file meanwhile wins.
    unlink(path);
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    write_ids_to(fd, uid, gid);
    close(fd);
}

void tarvel_sock_ids_changed() {
    if (dir_known()) write_own_ids(g_dir);
    else tarvel_sock_dir();
}

bool tarvel_is_guest_pid(int pid) {
    const char *dir = tarvel_sock_dir();
    long uid, gid;
    return dir && read_ids(dir, pid, &uid, &gid);
}

bool tarvel_guest_ids_of(int pid, int64_t *uid, int64_t *gid) {
    const char *dir = tarvel_sock_dir();
    long u, g;
    if (!dir || !read_ids(dir, pid, &u, &g) || kill(pid, 0) != 0) return false;
    *uid = u, *gid = g;
    return true;
}

int tarvel_post_signal_to(int pid, int sig) {
    if (!tarvel_sock_dir()) return -1;
    // Written aside and renamed into place: the target never reads a file
    // half written, and a second post replaces the first whole.
    char path[128], tmp[160];
    if (!sig_path(path, sizeof path, pid, "")) return -1;
    snprintf(tmp, sizeof tmp, "%s.new.%d", path, (int)gettid());
    int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return -1;
    dprintf(fd, "%d", sig);
    close(fd);
    if (rename(tmp, path) != 0) {
        unlink(tmp);
        return -1;
    }
    return kill(pid, SIGUSR1);
}

int tarvel_take_posted_signal() {
    if (!dir_known()) return 0;
    int saved = errno;
    char path[128], taken[140];
    int sig = 0;
    // Renamed away first, so that a post arriving now makes a new file for
    // the next SIGUSR1 instead of being removed unread.
    if (sig_path(path, sizeof path, getpid(), "") && sig_path(taken, sizeof taken, getpid(), ".taken") &&
        rename(path, taken) == 0) {
        int fd = open(taken, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        char buf[16];
        ssize_t n = fd >= 0 ? read(fd, buf, 15) : -1;
        if (fd >= 0) close(fd);
        unlink(taken);
        for (ssize_t i = 0; i < n && buf[i] >= '0' && buf[i] <= '9'; i++) sig = sig * 10 + (buf[i] - '0');
    }
    errno = saved;
    return sig;
}

int tarvel_hw_connect(const char *request_line) {
    const char *dir = tarvel_sock_dir();
    sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    if (!dir || tarvel_sockdir_entry(dir, 'a', "tarvel-hw", 9, sa.sun_path, sizeof sa.sun_path) != 0) return -1;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int size = 262144;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    bool ok = connect(fd, (sockaddr *)&sa, sizeof sa) == 0;
    for (size_t done = 0, n = strlen(request_line); ok && done < n;) {
        ssize_t w = send(fd, request_line + done, n - done, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        ok = w > 0;
        if (ok) done += (size_t)w;
    }
    int p = ok && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) == 0 ? tarvel_priv_fd(fd) : -1;
    if (p < 0) close(fd);
    return p;
}
