/*
 * Reads /proc/stat into a stack buffer, ends it with a zero byte and tries each line start for
 * "btime ". A failed open or no such line gives -1.
 */
#include "platform/boottime.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

long tarvel_boot_time() {
    int fd = open("/proc/stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char buf[16384];
    size_t have = 0;
    for (;;) {
        ssize_t n = read(fd, buf + have, sizeof buf - 1 - have);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        have += (size_t)n;
        if (have == sizeof buf - 1) break;
    }
    close(fd);
    buf[have] = 0;
    for (char *p = buf; p && *p; p = strchr(p, '\n'), p = p ? p + 1 : nullptr)
        if (strncmp(p, "btime ", 6) == 0) return strtol(p + 6, nullptr, 10);
    return -1;
}
