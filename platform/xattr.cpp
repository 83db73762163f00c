#include "platform/xattr.h"

#include <sys/xattr.h>

#include <cerrno>
#include <cstdio>

ssize_t tarvel_fgetxattr(int fd, const char *name, void *buf, size_t size) {
    char host[256];
    if (snprintf(host, sizeof host, "user.%s", name) >= (int)sizeof host) {
        errno = ERANGE;
        return -1;
    }
    return fgetxattr(fd, host, buf, size);
}
