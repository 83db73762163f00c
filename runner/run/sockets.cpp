// The listening sockets a launch spec hands to the guest.
#include "runner/run/run.h"

#include "common/sockdir.h"
#include "runner/linux/abi.h"
#include "runner/linux/fsview.h"
#include "runner/sock/sock.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

void make_sockets() {
    for (int i = 0; i < g_nsock; i++) {
        const char *gpath = g_sock_path[i];
        const char *dir = tarvel_sock_dir();
        struct sockaddr_un sa = {};
        sa.sun_family = AF_UNIX;
        if (!dir || tarvel_sockdir_entry(dir, 'p', gpath, strlen(gpath), sa.sun_path, sizeof sa.sun_path) != 0)
            die("cannot make the socket", gpath);
        unlink(sa.sun_path);
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0 || bind(fd, (struct sockaddr *)&sa, sizeof sa) != 0 || listen(fd, 64) != 0)
            die("cannot make the socket", gpath);
        tarvel_sock_named(fd, gpath);
        // The guest sees a file at the socket's path. It is made where the
        // path resolves inside the root, never through a link of the guest's.
        tarvel_loc L;
        if (tarvel_resolve(LX_AT_FDCWD, gpath, 0, &L) == 0) {
            int pf = openat(L.dir, L.name, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
            if (pf >= 0) close(pf);
            tarvel_loc_done(&L);
        }
        if (g_envc < TARVEL_VEC - 1) {
            char e[600];
            snprintf(e, sizeof e, "ANDROID_SOCKET_%s=%d", g_sock_name[i], fd);
            g_env[g_envc++] = strdup(e);
        }
    }
}
