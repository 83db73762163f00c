/* Preloaded into a tool under test: when the tool maps the file named by
   TARVEL_TEST_CHANGE_FILE executable, the file is changed at that moment,
   touched (TARVEL_TEST_CHANGE=touch) or cut to nothing (=cut), as another
   writer could do while the tool works on it. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

void *mmap(void *addr, size_t len, int prot, int flags, int fd, off_t off) {
    static void *(*real)(void *, size_t, int, int, int, off_t);
    if (!real) real = (void *(*)(void *, size_t, int, int, int, off_t))dlsym(RTLD_NEXT, "mmap");
    void *p = real(addr, len, prot, flags, fd, off);
    const char *file = getenv("TARVEL_TEST_CHANGE_FILE"), *how = getenv("TARVEL_TEST_CHANGE");
    char link[64], path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = fd >= 0 && (prot & PROT_EXEC) && file && how ? readlink(link, path, sizeof path - 1) : -1;
    if (n > 0) {
        path[n] = 0;
        if (strcmp(path, file) == 0) {
            if (strcmp(how, "cut") == 0)
                (void)!truncate(path, 0);
            else
                utimensat(AT_FDCWD, path, NULL, 0);
        }
    }
    return p;
}
