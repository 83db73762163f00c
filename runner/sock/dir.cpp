// The socket directory of this process, the id files that tell runners of
// one guest from other processes, the signal post files, and the connection
// to the host hardware service.
#include "common/sockdir.h"
#include "platform/proc.h"
#include "runner/linux/fsview.h"
#include "runner/linux/process.h"
#include "runner/linux/state.h"
#include "runner/sock/sock.h"
#include "runner/sock/sockint.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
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

// "uid gid ruid suid\n", written without stdio: a fork child writes it
// first thing, and every piece of code that only a child runs is translated
// anew in each child; a signal handler writes it again when it is gone.
bool write_ids_to(int fd, const tarvel_sig_ids &ids) {
    char text[96], *e = text;
    for (int64_t v : {ids.uid, ids.gid, ids.ruid, ids.suid}) {
        e = put_decimal(e, v);
        *e++ = ' ';
    }
    e[-1] = '\n';
    return write(fd, text, (size_t)(e - text)) == e - text;
}

tarvel_sig_ids own_ids() {
    tarvel_ids_fill();
    return {g_guest_uid, g_guest_gid, g_ids[0], g_ids[2]};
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
    bool ok = write_ids_to(fd, own_ids());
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

bool read_sig_ids(const char *dir, int pid, tarvel_sig_ids *out) {
    long v[4];
    if (!tarvel_sockdir_read_id_line(dir, pid, tarvel_proc_start_us(pid), v)) return false;
    *out = {v[0], v[1], v[2], v[3]};
    return true;
}

bool read_link(const char *path, char *out, size_t n) {
    ssize_t len = readlink(path, out, n - 1);
    if (len <= 0 || (size_t)len >= n - 1) return false;
    out[len] = 0;
    return true;
}

const char *base_of(const char *p) {
    const char *s = strrchr(p, '/');
    return s ? s + 1 : p;
}

// A runner of this guest by what the host shows of it: the runner's program
// (under the emulator, the first argument after the emulator's own) working
// in this root, which every runner makes its working directory.
bool runner_of_root(int pid) {
    char path[64], link[TARVEL_PATH_MAX];
    snprintf(path, sizeof path, "/proc/%d/cwd", pid);
    if (!read_link(path, link, sizeof link) || strcmp(link, g_view.root) != 0) return false;
    snprintf(path, sizeof path, "/proc/%d/exe", pid);
    if (!read_link(path, link, sizeof link)) return false;
    if (strcmp(base_of(link), "tarvel_run") == 0) return true;
    if (strncmp(base_of(link), "qemu-", 5) != 0) return false;
    snprintf(path, sizeof path, "/proc/%d/cmdline", pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char args[1024];
    ssize_t n = read(fd, args, sizeof args - 1);
    close(fd);
    if (n <= 0) return false;
    args[n] = 0;
    size_t first = strlen(args);
    return (ssize_t)first + 1 < n && strcmp(base_of(args + first + 1), "tarvel_run") == 0;
}

// Whether pid lives. A runner in a sibling host sandbox (one started by
// another starter) may not be signalled, not even with 0: the kernel's
// refusal says it is there.
bool alive(int pid) {
    return kill(pid, 0) == 0 || errno == EPERM;
}

// Asks pid to write its id file again: a post of signal 0, unless a post
// waits there already, which asks the same without being replaced.
void ask_for_ids(const char *dir, int pid) {
    char path[128];
    if (tarvel_sockdir_sig_file(dir, pid, path, sizeof path) != 0) return;
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
        (void)!write(fd, "0", 1);
        close(fd);
    } else if (errno != EEXIST) {
        return;
    }
    kill(pid, SIGUSR1);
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
    if (tarvel_sockdir_make(g_view.root, dir, sizeof dir) != 0) {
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
    tarvel_sig_ids ids = own_ids();
    ids.uid = uid, ids.gid = gid;
    write_ids_to(fd, ids);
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

int tarvel_guest_peer(int pid, tarvel_sig_ids *ids) {
    const char *dir = tarvel_sock_dir();
    if (!dir || pid <= 0) return -1;
    if (read_sig_ids(dir, pid, ids)) return 1;
    if (!runner_of_root(pid)) return -1;
    // Its id file is gone (a cleaner of temporary files took it, say): it
    // writes it again when asked, and the ids are then known.
    ask_for_ids(dir, pid);
    for (int i = 0; i < 100; i++) {
        timespec ms2 = {0, 2000000};
        nanosleep(&ms2, nullptr);
        if (read_sig_ids(dir, pid, ids)) return 1;
        if (!alive(pid)) return -1;
    }
    return 0;
}

int tarvel_guest_pids(int *out, int max) {
    const char *dir = tarvel_sock_dir();
    int n = 0;
    auto add = [&](int pid, bool known) {
        if (pid <= 0 || pid == getpid() || n >= max) return;
        for (int i = 0; i < n; i++)
            if (out[i] == pid) return;
        tarvel_sig_ids ids;
        if (known ? read_sig_ids(dir, pid, &ids) : runner_of_root(pid)) out[n++] = pid;
    };
    if (!dir) return 0;
    if (DIR *d = opendir(dir)) {
        while (struct dirent *e = readdir(d)) {
            const char *p = e->d_name;
            if (strncmp(p, "id.", 3) != 0 || !p[3] || strspn(p + 3, "0123456789") != strlen(p + 3)) continue;
            add(atoi(p + 3), true);
        }
        closedir(d);
    }
    // Children of this process are its guest's even when their files are gone.
    if (DIR *d = opendir("/proc/self/task")) {
        while (struct dirent *e = readdir(d)) {
            if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
            char path[96], list[4096];
            snprintf(path, sizeof path, "/proc/self/task/%.16s/children", e->d_name);
            int fd = open(path, O_RDONLY | O_CLOEXEC);
            ssize_t len = fd >= 0 ? read(fd, list, sizeof list - 1) : -1;
            if (fd >= 0) close(fd);
            if (len <= 0) continue;
            list[len] = 0;
            for (char *q = list; *q;) {
                char *end;
                long pid = strtol(q, &end, 10);
                if (end == q) break;
                add((int)pid, false);
                q = end;
            }
        }
        closedir(d);
    }
    return n;
}

bool tarvel_guest_ids_of(int pid, int64_t *uid, int64_t *gid) {
    const char *dir = tarvel_sock_dir();
    long u, g;
    if (!dir || !read_ids(dir, pid, &u, &g) || !alive(pid)) return false;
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
    // The sender's ids go with it: the target holds them to the rule again.
    tarvel_ids_fill();
    dprintf(fd, "%d %ld %ld %d %d", sig, (long)g_ids[0], (long)g_ids[1],
            (g_caps.eff & TARVEL_CAP_KILL) ? 1 : 0, (int)getsid(0));
    close(fd);
    if (rename(tmp, path) != 0) {
        unlink(tmp);
        return -1;
    }
    return kill(pid, SIGUSR1);
}

namespace {

// Decimal numbers separated by single spaces, at most n of them.
int read_numbers(const char *p, const char *end, int64_t *v, int n) {
    int got = 0;
    while (got < n && p < end && *p >= '0' && *p <= '9') {
        int64_t x = 0;
        while (p < end && *p >= '0' && *p <= '9') x = x * 10 + (*p++ - '0');
        v[got++] = x;
        if (p < end && *p == ' ') p++;
    }
    return got;
}

}  // namespace

int tarvel_take_posted_signal(tarvel_sig_from *from) {
    if (!dir_known()) return -1;
    int saved = errno;
    char path[128], taken[140];
    int sig = -1;
    from->known = false;
    // Renamed away first, so that a post arriving now makes a new file for
    // the next SIGUSR1 instead of being removed unread.
    if (sig_path(path, sizeof path, getpid(), "") && sig_path(taken, sizeof taken, getpid(), ".taken") &&
        rename(path, taken) == 0) {
        int fd = open(taken, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        char buf[96];
        ssize_t n = fd >= 0 ? read(fd, buf, sizeof buf) : -1;
        if (fd >= 0) close(fd);
        unlink(taken);
        int64_t v[5];
        int got = n > 0 ? read_numbers(buf, buf + n, v, 5) : 0;
        sig = got >= 1 && v[0] <= 64 ? (int)v[0] : 0;
        // A post without the sender's ids comes from a host program.
        if (got == 5) *from = {true, v[1], v[2], v[3] != 0, (int32_t)v[4]};
        // Whoever posts has not found the id file, or soon will not: a
        // process that lives keeps it.
        char id[128];
        struct stat st;
        if (tarvel_sockdir_id_file(g_dir, getpid(), id, sizeof id) == 0 && stat(id, &st) != 0) write_ids(id);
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
