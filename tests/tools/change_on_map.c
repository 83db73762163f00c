/* Preloaded into a tool under test: when the tool maps a file executable,
   - TARVEL_TEST_MAP_LOG names a file to which the mapped file's path is
     added, one a line (which files were ever mapped as code);
   - with TARVEL_TEST_CHANGE=touch or cut, the file named by
     TARVEL_TEST_CHANGE_FILE is touched or cut to nothing at that moment, as
     another writer could do while the tool works on it;
   - with TARVEL_TEST_CHANGE=swap, at the first such mapping the folder
     TARVEL_TEST_CHANGE_FILE is moved aside and a link to the folder
     TARVEL_TEST_SWAP_TO put in its place, as a guest could do. */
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
    static int swapped;
    if (!real) real = (void *(*)(void *, size_t, int, int, int, off_t))dlsym(RTLD_NEXT, "mmap");
    void *p = real(addr, len, prot, flags, fd, off);
    const char *file = getenv("TARVEL_TEST_CHANGE_FILE"), *how = getenv("TARVEL_TEST_CHANGE");
    const char *log = getenv("TARVEL_TEST_MAP_LOG");
    char link[64], path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = fd >= 0 && (prot & PROT_EXEC) ? readlink(link, path, sizeof path - 1) : -1;
    if (n <= 0) return p;
    path[n] = 0;
    if (log) {
        int l = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (l >= 0) {
            dprintf(l, "%s\n", path);
            close(l);
        }
    }
    if (!file || !how) return p;
    if (strcmp(how, "swap") == 0) {
        const char *to = getenv("TARVEL_TEST_SWAP_TO");
        char aside[4096];
        snprintf(aside, sizeof aside, "%s.aside", file);
        if (!swapped && to && rename(file, aside) == 0) (void)!symlink(to, file);
        swapped = 1;
    } else if (strcmp(path, file) == 0) {
        if (strcmp(how, "cut") == 0)
            (void)!truncate(path, 0);
        else
            utimensat(AT_FDCWD, path, NULL, 0);
    }
    return p;
}
