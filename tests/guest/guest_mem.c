/* glibc's own use of memory under the runner: large blocks are mapped and
   grow by mremap (realloc), the heap lives in mapped arenas, pages are
   protected and discarded, and the program maps its own file. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

/* Compares the first n bytes with the fill main writes, i * 31 + i / 4096 cut to a byte. 31 * 4096
   is a multiple of 256, so without the second term each page would look alike and a misplaced page
   would pass. */
static int pattern_kept(const unsigned char *p, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (p[i] != (unsigned char)(i * 31 + i / 4096)) return 0;
    return 1;
}

int main(int argc, char **argv) {
    (void)argc;
    printf("page=%ld\n", sysconf(_SC_PAGESIZE));

    size_t n = 1 << 20;
    unsigned char *p = malloc(n);
    for (size_t i = 0; i < n; i++) p[i] = (unsigned char)(i * 31 + i / 4096);
    int kept = 1;
    /* Six steps, 2 to 64 MiB. The new upper half starts at m / 2, never below n, so the pattern
       survives the fill. */
    for (size_t m = 2 * n; m <= (64u << 20); m *= 2) {
        p = realloc(p, m);
        kept &= p != NULL && pattern_kept(p, n);
        memset(p + m / 2, 0x5a, m / 2);
    }
    free(p);
    printf("realloc to 64 MiB kept=%d\n", kept);

    void *small[4000];
    long sum = 0;
    for (int i = 0; i < 4000; i++) {
        small[i] = malloc(16 + i % 500);
        memset(small[i], i & 0xff, 16);
    }
    for (int i = 0; i < 4000; i++) {
        /* Byte 7 is i & 0xff, so the sum is fixed: 15 * 32640 + 12720 = 502320. */
        sum += ((unsigned char *)small[i])[7];
        free(small[i]);
    }
    printf("small blocks sum=%ld\n", sum);

    unsigned char *a = mmap(NULL, 1 << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    memset(a, 7, 1 << 20);
    int ro = mprotect(a, 1 << 20, PROT_READ);
    int rw = mprotect(a, 1 << 20, PROT_READ | PROT_WRITE);
    a[0] = 8;
    int dn = madvise(a, 1 << 20, MADV_DONTNEED);
    /* Discarded private anonymous pages read back as zero, so both the 8 and the last 7 must be
       gone. */
    printf("protect=%d %d dontneed=%d zero=%d\n", ro, rw, dn, a[0] == 0 && a[(1 << 20) - 1] == 0);

    int fd = open(argv[0], O_RDONLY);
    off_t size = lseek(fd, 0, SEEK_END);
    unsigned char *f = mmap(NULL, (size_t)size, PROT_READ, MAP_PRIVATE, fd, 0);
    unsigned char head[4];
    int same = pread(fd, head, 4, 0) == 4 && f != MAP_FAILED && memcmp(f, head, 4) == 0 && f[1] == 'E';
    printf("own file mapped=%d\n", same);
    return 0;
}
