/* Code written through one shared mapping of a memory file and run through
   another, as libffi makes its closures when SELinux is on: a memfd named
   "libffi", grown with ftruncate a piece at a time, each piece mapped
   read+execute and read+write. The two views in libffi's order (execute
   first) and the other; more code written after the first ran; code that
   makes a system call; the file grown after the first views were mapped;
   a JIT's memory file the same way. One line a case. */
#define _GNU_SOURCE
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#define PIECE 16384

static int g_fd;
static off_t g_size;

/* The next piece of the file in two views, the executable one first when
   exec_first. */
static int piece(int exec_first, char **rx, char **rw) {
    off_t off = g_size;
    if (ftruncate(g_fd, off + PIECE) != 0) return -1;
    g_size += PIECE;
    for (int i = 0; i < 2; i++) {
        int exec = (i == 0) == exec_first;
        void *p = mmap(0, PIECE, exec ? PROT_READ | PROT_EXEC : PROT_READ | PROT_WRITE, MAP_SHARED, g_fd, off);
        if (p == MAP_FAILED) return -1;
        *(exec ? rx : rw) = p;
    }
    return 0;
}

/* Writes n words at byte offset at through rw and flushes both views as
   libffi does; the function at rx + at. */
static uint64_t (*put(char *rx, char *rw, size_t at, const uint32_t *w, int n))(void) {
    memcpy(rw + at, w, 4 * (size_t)n);
    __builtin___clear_cache(rw + at, rw + at + 4 * n);
    __builtin___clear_cache(rx + at, rx + at + 4 * n);
    return (uint64_t(*)(void))(rx + at);
}

static const uint32_t RET7[] = {0x528000e0, 0xd65f03c0};               /* mov w0, #7; ret */
static const uint32_t RET9[] = {0x52800120, 0xd65f03c0};               /* mov w0, #9; ret */
static const uint32_t GETUID[] = {0xd28015c8, 0xd4000001, 0xd65f03c0}; /* mov x8, #174; svc #0; ret */

static void order(const char *file, int exec_first) {
    char name[64];
    snprintf(name, sizeof name, "%s, %s", file, exec_first ? "execute first" : "write first");
    char *rx, *rw;
    if (piece(exec_first, &rx, &rw) != 0) {
        printf("%s: mmap failed\n", name);
        return;
    }
    uint64_t first = put(rx, rw, 64, RET7, 2)();
    /* Closures' code in the same page, written after the first ran. (Not
       the first's own words again: the emulator keeps running what it
       translated of them, since it never sees the write through the other
       view.) */
    uint64_t second = put(rx, rw, 128, RET9, 2)();
    uint64_t third = put(rx, rw, 4096, RET9, 2)();
    /* Code that asks the system for the user id. */
    uint64_t uid = put(rx, rw, 8192, GETUID, 3)();
    printf("%s: %lu %lu %lu uid %s\n", name, (unsigned long)first, (unsigned long)second, (unsigned long)third,
           uid == getuid() ? "same" : "differs");
}

int main(void) {
    setvbuf(stdout, 0, _IOLBF, 0);
    g_fd = memfd_create("libffi", MFD_CLOEXEC);
    if (g_fd < 0) {
        printf("memfd_create failed\n");
        return 1;
    }
    order("libffi", 1);
    order("libffi", 0);
    order("libffi", 1);
    /* The first piece mapped again shows the same memory. */
    char *rx = mmap(0, PIECE, PROT_READ | PROT_EXEC, MAP_SHARED, g_fd, 0);
    printf("first piece mapped again: %lu\n",
           rx == MAP_FAILED ? 0ul : (unsigned long)((uint64_t(*)(void))(rx + 64))());
    /* A JIT's memory file, one piece. */
    g_fd = memfd_create("jit-code", MFD_CLOEXEC);
    g_size = 0;
    order("jit-code", 1);
    return 0;
}
