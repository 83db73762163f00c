/*
 * Connects a stream socket to an abstract Unix name built from the pipe's name, then moves whole
 * buffers over it. Opening reports failure as a negative error number, while the transfer calls
 * return -1 and leave the cause in errno. Both transfers loop over short counts and retry after a
 * signal.
 */
#include <qemu_pipe_bionic.h>

#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

extern "C" {

int qemu_pipe_open_ns(const char *ns, const char *pipeName, int flags) {
    if (!pipeName || !*pipeName) return -EINVAL;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    int n = ns && *ns ? snprintf(a.sun_path + 1, sizeof a.sun_path - 1, "qemu_pipe:%s:%s", ns, pipeName)
                      : snprintf(a.sun_path + 1, sizeof a.sun_path - 1, "qemu_pipe:%s", pipeName);
    if (n < 0 || (size_t)n >= sizeof a.sun_path - 1) return -ENAMETOOLONG;
    int type = SOCK_STREAM | (flags & O_CLOEXEC ? SOCK_CLOEXEC : 0);
    int fd = socket(AF_UNIX, type, 0);
    if (fd < 0) return -errno;
    // Abstract names are compared over the full address length, so it stops after the leading zero
    // byte and n characters; pipe "x" gives n = 11.
    if (connect(fd, (sockaddr *)&a, (socklen_t)(offsetof(sockaddr_un, sun_path) + 1 + n)) != 0) {
        int e = errno == ECONNREFUSED ? ENOENT : errno;
        close(fd);
        return -e;
    }
    // Set only after connecting, so the connect itself still blocks.
    if ((flags & O_NONBLOCK) && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
        int e = errno;
        close(fd);
        return -e;
    }
    return fd;
}

int qemu_pipe_write_fully(int pipe, const void *buffer, size_t len) {
    const char *p = (const char *)buffer;
    while (len) {
        // MSG_NOSIGNAL turns a closed peer into EPIPE instead of a fatal SIGPIPE.
        ssize_t n = send(pipe, p, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        p += n, len -= (size_t)n;
    }
    return 0;
}

int qemu_pipe_read_fully(int pipe, void *buffer, size_t len) {
    char *p = (char *)buffer;
    while (len) {
        ssize_t n = read(pipe, p, len);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) errno = EPIPE;
        if (n <= 0) return -1;
        p += n, len -= (size_t)n;
    }
    return 0;
}

} // extern "C"
