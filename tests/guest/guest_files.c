// File figures: "stat DIR N" stats DIR/f00000 .. DIR/f<N-1>; "read FILE"
// reads FILE to its end in 128 KiB reads. Each prints its count and the time
// the loop took, "... in S s".
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

int main(int argc, char **argv) {
    if (argc >= 4 && strcmp(argv[1], "stat") == 0) {
        int n = atoi(argv[3]), found = 0;
        char path[4096];
        double t0 = now();
        for (int i = 0; i < n; i++) {
            struct stat st;
            snprintf(path, sizeof path, "%s/f%05d", argv[2], i);
            found += stat(path, &st) == 0 && st.st_size == 1;
        }
        printf("stat %d of %d in %.4f s\n", found, n, now() - t0);
        return found == n ? 0 : 1;
    }
    if (argc >= 3 && strcmp(argv[1], "read") == 0) {
        static char buf[128 * 1024];
        int fd = open(argv[2], O_RDONLY);
        if (fd < 0) return 1;
        long long total = 0;
        ssize_t r;
        double t0 = now();
        while ((r = read(fd, buf, sizeof buf)) > 0) total += r;
        printf("read %lld bytes in %.4f s\n", total, now() - t0);
        return r < 0;
    }
    fprintf(stderr, "usage: %s stat DIR N | read FILE\n", argv[0]);
    return 2;
}
