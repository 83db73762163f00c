/* Surfaces from the runner's private calls, one role per run:
     create W H BPE ALLOC PITCH   one create request: "fd=%d pitch=%ld id=%s size=%ld same_id=%d"
                                  or "err=%ld next_fd_same=%d"
     calls                        0xfff2 with a bad pointer, 0xfff3 and 0xfff4 on an ordinary file,
                                  0xfff5 with 0 and with a value 0xfff3 never gave
     maps                         mappings of one surface: shared views, a fixed mapping, unmaps
     share-serve DIR | share-call DIR
                                  a surface made by the first, its descriptor passed to the
                                  second over a socket, each writing what the other reads
     fork-keeper DIR              a surface made and given up in a forked child
     orphan DIR                   a descriptor whose surface died with its creator
   Roles that meet the test through files write and wait for them in DIR. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

struct request {
    uint32_t width, height, bpe, format;
    uint64_t alloc_size;
    int64_t bytes_per_row;
    uint32_t id, reserved;
};

static long priv(long nr, long a) {
    register long x8 __asm__("x8") = nr;
    register long x0 __asm__("x0") = a;
    __asm__ volatile("svc #0" : "+r"(x0) : "r"(x8) : "memory");
    return x0;
}

static void nap_ms(long ms) {
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000};
    nanosleep(&t, NULL);
}

static void put(const char *dir, const char *name, const char *text) {
    char path[512], tmp[520];
    snprintf(path, sizeof path, "%s/%s", dir, name);
    snprintf(tmp, sizeof tmp, "%s.new", path);
    FILE *f = fopen(tmp, "w");
    if (!f) return;
    fputs(text, f);
    fclose(f);
    rename(tmp, path);
}

// Waits up to 120 s for the test's file DIR/name.
static int await(const char *dir, const char *name) {
    char path[512];
    snprintf(path, sizeof path, "%s/%s", dir, name);
    for (int i = 0; i < 12000; i++) {
        if (access(path, F_OK) == 0) return 1;
        nap_ms(10);
    }
    return 0;
}

static long make(uint32_t w, uint32_t h, uint32_t bpe, uint64_t alloc, int64_t pitch, struct request *r) {
    memset(r, 0, sizeof *r);
    r->width = w, r->height = h, r->bpe = bpe, r->format = 0x42475241;
    r->alloc_size = alloc, r->bytes_per_row = pitch;
    return priv(0xfff2, (long)r);
}

static int create(char **argv) {
    struct request r;
    int probe = dup(0); // the lowest free descriptor before the call
    close(probe);
    long fd = make(atol(argv[2]), atol(argv[3]), atol(argv[4]), atoll(argv[5]), atoll(argv[6]), &r);
    if (fd < 0) {
        int after = dup(0);
        close(after);
        printf("err=%ld next_fd_same=%d\n", fd, after == probe);
        return 0;
    }
    struct stat st;
    fstat((int)fd, &st);
    printf("fd=%d pitch=%ld id=%s size=%ld same_id=%d\n", fd == probe, (long)r.bytes_per_row,
           r.id ? "set" : "0", (long)st.st_size, priv(0xfff4, fd) == (long)r.id);
    return 0;
}

static int calls(void) {
    printf("bad pointer: %ld\n", priv(0xfff2, 0x10));
    int fd = open("/proc/self/cmdline", O_RDONLY);
    printf("ref of a file: %ld, id of a file: %ld\n", priv(0xfff3, fd), priv(0xfff4, fd));
    printf("unref 0: %ld, unref 0x1234: %ld\n", priv(0xfff5, 0), priv(0xfff5, 0x1234));
    struct request r;
    long s = make(16, 16, 4, 0, 0, &r);
    long ref = priv(0xfff3, s);
    printf("ref of a surface: %s, unref: %ld\n", ref > 0xffffffffl ? "host" : "none", priv(0xfff5, ref));
    return 0;
}

static int maps(void) {
    struct request r;
    long fd = make(64, 256, 4, 0, 0, &r);
    long size = (long)r.bytes_per_row * 256;
    uint8_t *a = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    uint8_t *b = mmap(NULL, 4096, PROT_READ, MAP_SHARED, fd, 4096);
    memset(a, 0x5a, size);
    printf("second view: %s %x\n", b == a + 4096 ? "same memory" : "elsewhere", b[10]);
    printf("past the end: %d\n",
           mmap(NULL, 4096, PROT_READ, MAP_SHARED, fd, 1 << 20) == MAP_FAILED ? -errno : 0);
    uint8_t *fix = mmap(NULL, 16384, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    uint8_t *f = mmap(fix, 16384, PROT_READ, MAP_SHARED | MAP_FIXED, fd, 0);
    printf("fixed: %s %x\n", f == fix ? "in place" : "moved", f[0]);
    printf("unmap inside: %d, unmap around: %d\n", munmap(a + 16384, 16384), munmap(a - 16384, size + 32768));
    printf("still there: %x\n", a[20000]);
    printf("unmap start: %d, again: %d\n", munmap(a, size), munmap(a, size));
    printf("still held: %x %x\n", a[0], b[0]);
    void *over = mmap(a, 16384, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    printf("fixed over it: %d\n", over == MAP_FAILED ? -errno : 0);
    return 0;
}

static int unix_socket(const char *dir, int serve) {
    struct sockaddr_un sa = {.sun_family = AF_UNIX};
    snprintf(sa.sun_path, sizeof sa.sun_path, "%s/sock", dir);
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    if (serve) {
        unlink(sa.sun_path);
        if (bind(s, (struct sockaddr *)&sa, sizeof sa) || listen(s, 1)) return -1;
        return accept(s, NULL, NULL);
    }
    for (int i = 0; i < 6000; i++) {
        if (connect(s, (struct sockaddr *)&sa, sizeof sa) == 0) return s;
        nap_ms(20);
    }
    return -1;
}

static int share_serve(const char *dir) {
    struct request r;
    long fd = make(64, 64, 4, 0, 0, &r);
    uint8_t *px = mmap(NULL, 16384, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (fd < 0 || px == MAP_FAILED) return 1;
    memset(px, 0x11, 16384);
    char text[32];
    snprintf(text, sizeof text, "%u\n", r.id);
    put(dir, "id", text);
    int c = unix_socket(dir, 1);
    char byte = 'f';
    struct iovec iov = {&byte, 1};
    union {
        char buf[CMSG_SPACE(sizeof(int))];
        struct cmsghdr align;
    } u;
    struct msghdr m = {
        .msg_iov = &iov, .msg_iovlen = 1, .msg_control = u.buf, .msg_controllen = sizeof u.buf};
    struct cmsghdr *cm = CMSG_FIRSTHDR(&m);
    cm->cmsg_level = SOL_SOCKET, cm->cmsg_type = SCM_RIGHTS, cm->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(cm), &(int){(int)fd}, sizeof(int));
    if (c < 0 || sendmsg(c, &m, 0) != 1 || read(c, &byte, 1) != 1) return 1;
    printf("the other wrote: %x\n", px[100]);
    munmap(px, 16384);
    close((int)fd);
    close(c);
    put(dir, "closed", "");
    return await(dir, "end") ? 0 : 1;
}

static int share_call(const char *dir) {
    int c = unix_socket(dir, 0);
    char byte;
    struct iovec iov = {&byte, 1};
    union {
        char buf[CMSG_SPACE(sizeof(int))];
        struct cmsghdr align;
    } u;
    struct msghdr m = {
        .msg_iov = &iov, .msg_iovlen = 1, .msg_control = u.buf, .msg_controllen = sizeof u.buf};
    if (c < 0 || recvmsg(c, &m, 0) != 1) return 1;
    int fd;
    memcpy(&fd, CMSG_DATA(CMSG_FIRSTHDR(&m)), sizeof fd);
    uint8_t *px = mmap(NULL, 16384, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (px == MAP_FAILED) return 1;
    printf("id %ld, first wrote: %x\n", priv(0xfff4, fd), px[100]);
    memset(px, 0x22, 16384);
    if (write(c, "k", 1) != 1) return 1;
    // Holds the descriptor until the test lets go.
    int ok = await(dir, "release");
    munmap(px, 16384);
    close(fd);
    return ok ? 0 : 1;
}

static int fork_keeper(const char *dir) {
    struct request r;
    long parent_fd = make(16, 16, 4, 0, 0, &r); // the parent's keeper runs
    pid_t pid = fork();
    if (pid == 0) {
        long fd = make(16, 16, 4, 0, 0, &r);
        char text[32];
        snprintf(text, sizeof text, "%u\n", r.id);
        close((int)fd);
        put(dir, "child-id", text);
        _exit(await(dir, "end") ? 0 : 1);
    }
    int st;
    waitpid(pid, &st, 0);
    close((int)parent_fd);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 1;
}

static int orphan(const char *dir) {
    struct request r;
    long fd = make(16, 16, 4, 0, 0, &r);
    pid_t parent = getpid();
    if (fork() != 0) return 0; // the creator goes at once
    while (getppid() == parent) nap_ms(10);
    // Its keeper's hold goes with its host process, which may still be on
    // its way out; a lookup after that finds no holder and gives the id up.
    void *p = MAP_FAILED;
    for (int i = 0; i < 1000; i++) {
        p = mmap(NULL, 16384, PROT_READ, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED) break;
        munmap(p, 16384);
        nap_ms(10);
    }
    char text[128];
    snprintf(text, sizeof text, "map: %d, ref: %ld, id kept: %d\n", p == MAP_FAILED ? -errno : 0,
             priv(0xfff3, fd), priv(0xfff4, fd) == (long)r.id);
    put(dir, "orphan", text);
    return 0;
}

int main(int argc, char **argv) {
    setvbuf(stdout, NULL, _IONBF, 0);
    if (argc > 6 && !strcmp(argv[1], "create")) return create(argv);
    if (argc > 1 && !strcmp(argv[1], "calls")) return calls();
    if (argc > 1 && !strcmp(argv[1], "maps")) return maps();
    if (argc > 2 && !strcmp(argv[1], "share-serve")) return share_serve(argv[2]);
    if (argc > 2 && !strcmp(argv[1], "share-call")) return share_call(argv[2]);
    if (argc > 2 && !strcmp(argv[1], "fork-keeper")) return fork_keeper(argv[2]);
    if (argc > 2 && !strcmp(argv[1], "orphan")) return orphan(argv[2]);
    fprintf(stderr, "usage: %s create W H BPE ALLOC PITCH | calls | maps | share-serve DIR | ...\n", argv[0]);
    return 2;
}
