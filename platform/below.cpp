#include "platform/below.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

int close_keeping_errno(int fd) {
    int err = errno;
    close(fd);
    errno = err;
    return -1;
}

// Without openat2: one component at a time, none of them a link, and no
// ".." (which could climb out while a folder above is swapped).
int open_by_components(int dir_fd, const char *rel, int flags, mode_t mode) {
    int at = fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
    for (const char *p = rel; at >= 0;) {
        while (*p == '/') p++;
        size_t len = strcspn(p, "/");
        const char *after = p + len;
        while (*after == '/') after++;
        char part[256];
        if (len >= sizeof part || (len == 2 && !memcmp(p, "..", 2))) {
            errno = len >= sizeof part ? ENAMETOOLONG : EXDEV;
            return close_keeping_errno(at);
        }
        memcpy(part, p, len);
        part[len] = 0;
        if (!*after) {
            int fd = openat(at, len ? part : ".", flags | O_NOFOLLOW | O_CLOEXEC, mode);
            if (fd < 0) return close_keeping_errno(at);
            close(at);
            return fd;
        }
        p = after;
        if (!strcmp(part, ".")) continue;
        int sub = openat(at, part, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) return close_keeping_errno(at);
        close(at);
        at = sub;
    }
    return -1;
}

} // namespace

int tarvel_open_below(int dir_fd, const char *rel, int flags, mode_t mode, tarvel_below_how how) {
    open_how h = {};
    h.flags = (unsigned)(flags | O_CLOEXEC);
    h.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
    h.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS | (how == TARVEL_BELOW_NO_LINKS ? RESOLVE_NO_SYMLINKS : 0);
    const char *path = *rel ? rel : ".";
    for (int tries = 0;; tries++) {
        int fd = (int)syscall(SYS_openat2, dir_fd, path, &h, sizeof h);
        if (fd >= 0) return fd;
        // EAGAIN: a rename or mount raced with the walk; it is safe to ask again.
        if (errno == EAGAIN && tries < 8) continue;
        if (errno != ENOSYS) return -1;
        return open_by_components(dir_fd, path, flags, mode);
    }
}
