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
