// Paths under the guest root that the daemon writes. The guest can make any
// of their components a symbolic link; these walks never follow one, so the
// daemon's writes stay inside the root.
#include "initd/initd.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

int root_dir(const char *rel, unsigned mode) {
    int fd = open(g_root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (const char *p = rel; fd >= 0 && *p;) {
        size_t n = strcspn(p, "/");
        char part[256];
        if (n == 0 || n >= sizeof part) {
            close(fd);
            errno = EINVAL;
            return -1;
        }
        memcpy(part, p, n);
        part[n] = 0;
        if (mode) mkdirat(fd, part, mode);
        int next = openat(fd, part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        int e = errno;
        close(fd);
        errno = e;
        fd = next;
        p += n;
        while (*p == '/') p++;
    }
    return fd;
}

int root_file(const char *rel, const char *name, int flags, unsigned mode) {
    int dir = root_dir(rel, 0);
    if (dir < 0) return -1;
    int fd = openat(dir, name, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
    int e = errno;
    close(dir);
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        close(fd);
        fd = -1;
        e = EINVAL;
    }
    errno = e;
    return fd;
}

int root_create_temp(int dirfd, const char *name, const char *suffix, unsigned mode, char *tmp,
                     size_t tmplen) {
    snprintf(tmp, tmplen, "%s%s", name, suffix);
    unlinkat(dirfd, tmp, 0);
    return openat(dirfd, tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
}
