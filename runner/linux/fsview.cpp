#include "runner/linux/fsview.h"

#include "platform/fd.h"
#include "runner/linux/process.h"
#include "runner/linux/state.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

char g_root[4096];
size_t g_root_len;
uint64_t g_argblock_lo, g_argblock_hi, g_envblock_lo, g_envblock_hi;

void tarvel_fs_init(const char *root, int, char **) {
    if (!realpath(root, g_root)) {
        fprintf(stderr, "tarvel: %s: %s\n", root, strerror(errno));
        exit(2);
    }
    g_root_len = strlen(g_root);
    if (g_root_len == 1) g_root_len = 0;  // the root is "/": guest paths are host paths
    g_main_tid = getpid();
    g_next_tid = getpid() + 1;
    g_main_port = tarvel_host_port();
    g_main_thread.host = pthread_self();
    tarvel_ids_init();
}

void tarvel_fs_enter_root() {
    if (chdir(g_root) != 0) fprintf(stderr, "tarvel: chdir %s: %s\n", g_root, strerror(errno));
    const char *u = getenv("TARVEL_UMASK");
    umask(u ? (mode_t)(strtoul(u, nullptr, 8) & 0777) : 077);
}

int tarvel_host_path(const char *guest, char *out, size_t outlen) {
    if (g_root_len + 1 >= outlen) return -1;
    memcpy(out, g_root, g_root_len);
    size_t n = g_root_len;
    const char *p = guest;
    while (*p) {
        while (*p == '/') p++;
        if (!*p) break;
        size_t len = strcspn(p, "/");
        if (len == 1 && p[0] == '.') {
        } else if (len == 2 && p[0] == '.' && p[1] == '.') {
            while (n > g_root_len && out[n - 1] != '/') n--;
            if (n > g_root_len) n--;
        } else {
            if (n + 1 + len >= outlen) return -1;
            out[n++] = '/';
            memcpy(out + n, p, len);
            n += len;
        }
        p += len;
    }
    if (n == 0) out[n++] = '/';
    out[n] = 0;
    return 0;
}

int tarvel_priv_fd(int fd) { return tarvel_fd_to_private(fd); }

bool tarvel_guest_fd(int fd) { return fd >= 0 && fd < tarvel_fd_private_base(); }

void tarvel_fs_argblock(uint64_t lo, uint64_t hi) {
    g_argblock_lo = lo;
    g_argblock_hi = hi;
}

void tarvel_fs_envblock(uint64_t lo, uint64_t hi) {
    g_envblock_lo = lo;
    g_envblock_hi = hi;
}
