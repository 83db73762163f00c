#include "runner/sock/sock.h"

#include "common/sockdir.h"
#include "runner/linux/fsview.h"
#include "runner/linux/state.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

static char g_dir[96];

const char *tarvel_sock_dir() {
    if (g_dir[0]) return g_dir;
    char dir[96];
    if (tarvel_sockdir_make(g_root, dir, sizeof dir) != 0) return nullptr;
    char id[128];
    if (tarvel_sockdir_id_file(dir, getpid(), id, sizeof id) == 0) {
        int fd = open(id, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0) {
            dprintf(fd, "%ld %ld\n", (long)g_guest_uid, (long)g_guest_gid);
            close(fd);
        }
    }
    memcpy(g_dir, dir, sizeof dir);
    return g_dir;
}

namespace {
struct named_socket {
    unsigned char named;
    unsigned short len;
    char addr[110];
};
named_socket g_sk[4096];
}  // namespace

void tarvel_sock_named(int fd, const char *guest_path) {
    size_t n = strlen(guest_path);
    if (fd < 0 || fd >= 4096 || n + 3 > 110) return;
    named_socket &e = g_sk[fd];
    memset(&e, 0, sizeof e);
    e.addr[0] = 1;  // AF_UNIX, little-endian family word
    memcpy(e.addr + 2, guest_path, n + 1);
    e.len = (unsigned short)(n + 3);
    e.named = 1;
}

bool tarvel_is_guest_pid(int pid) {
    const char *dir = tarvel_sock_dir();
    char id[128];
    if (pid <= 0 || !dir || tarvel_sockdir_id_file(dir, pid, id, sizeof id) != 0) return false;
    return access(id, F_OK) == 0 && kill(pid, 0) == 0;
}

// The id file of pid, written under a temporary name and renamed over the
// old one.
static void write_id_file(const char *dir, int pid) {
    char id[128], tmp[140];
    if (tarvel_sockdir_id_file(dir, pid, id, sizeof id) != 0) return;
    snprintf(tmp, sizeof tmp, "%s.new", id);
    int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    dprintf(fd, "%ld %ld\n", (long)g_guest_uid, (long)g_guest_gid);
    close(fd);
    rename(tmp, id);
}

void tarvel_sock_forked() {
    g_dir[0] = 0;
    tarvel_sock_dir();
}

void tarvel_sock_ids_changed() {
    if (const char *dir = tarvel_sock_dir()) write_id_file(dir, getpid());
}

void tarvel_sock_child_forked(int pid) {
    if (const char *dir = tarvel_sock_dir()) write_id_file(dir, pid);
}

int tarvel_post_signal_to(int pid, int sig) {
    const char *dir = tarvel_sock_dir();
    char path[128];
    if (!dir || tarvel_sockdir_sig_file(dir, pid, path, sizeof path) != 0) return -1;
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return -1;
    dprintf(fd, "%d", sig);
    close(fd);
    kill(pid, SIGUSR1);
    return 0;
}

// Runs in the SIGUSR1 handler. A runner started by execve finds its
// directory here first, since its id file outlived the old image.
int tarvel_take_posted_signal() {
    const char *dir = tarvel_sock_dir();
    char path[128], text[16];
    if (!dir || tarvel_sockdir_sig_file(dir, getpid(), path, sizeof path) != 0) return 0;
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return 0;
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    unlink(path);
    if (n <= 0) return 0;
    text[n] = 0;
    int sig = 0;
    for (ssize_t i = 0; i < n && text[i] >= '0' && text[i] <= '9'; i++) sig = sig * 10 + (text[i] - '0');
    return sig;
}
