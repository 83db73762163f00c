/* Preloaded into a tool under test: appends one line "<file name> <bytes>"
   to the file TARVEL_TEST_WRITE_LOG names for every write to a FIFO above
   standard error, so that a test sees how the tool grouped its records. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

ssize_t write(int fd, const void *buf, size_t n) {
    static ssize_t (*real)(int, const void *, size_t);
    if (!real) real = (ssize_t(*)(int, const void *, size_t))dlsym(RTLD_NEXT, "write");
    ssize_t r = real(fd, buf, n);
    const char *log = getenv("TARVEL_TEST_WRITE_LOG");
    struct stat st;
    char link[64], path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t pl;
    if (log && fd > 2 && r > 0 && fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode) &&
        (pl = readlink(link, path, sizeof path - 1)) > 0) {
        path[pl] = 0;
        const char *base = strrchr(path, '/');
        char line[300];
        int ln = snprintf(line, sizeof line, "%s %zd\n", base ? base + 1 : path, r);
        int lf = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (lf >= 0) {
            real(lf, line, (size_t)ln);
            close(lf);
        }
    }
    return r;
}
