/* bpf maps as a Linux client uses them: hash and array maps, their errors,
   a ring buffer in an epoll set, a map passed to another process, program
   loads, and a map file the guest damages. Prints key=value lines. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

/* The raw call gives -1 and leaves the reason in errno. Folding both into one negative number lets
   a caller print the outcome directly, and a result of zero or more is still the call's own value,
   such as a new descriptor. */
static long bpf(int cmd, void *attr, unsigned size) {
    long r = syscall(SYS_bpf, cmd, attr, size);
    return r < 0 ? -errno : r;
}

/* The words are type, key size, value size, capacity and flags. Capacity counts entries for hash
   and array maps, but bytes for the ring buffer. */
static long create(uint32_t type, uint32_t key, uint32_t value, uint32_t max) {
    uint32_t a[5] = {type, key, value, max, 0};
    return bpf(0, a, sizeof a);
}

/* pad puts key at offset 8, where the kernel expects the first 64-bit field. For command 4, value
   is where the following key is written, so it must point to room for a key. */
static long elem(int cmd, int fd, const void *key, void *value, uint64_t flags) {
    struct {
        uint32_t fd, pad;
        uint64_t key, value, flags;
    } a = {(uint32_t)fd, 0, (uint64_t)(uintptr_t)key, (uint64_t)(uintptr_t)value, flags};
    return bpf(cmd, &a, sizeof a);
}

/* One ordinary byte goes along because a stream socket needs real data to carry a descriptor.
   CMSG_SPACE includes the trailing padding that the buffer needs, while cmsg_len must leave it
   out. */
static void send_fd(int s, int fd) {
    char c = 0;
    struct iovec v = {&c, 1};
    char ctl[CMSG_SPACE(sizeof fd)];
    struct msghdr m = {.msg_iov = &v, .msg_iovlen = 1, .msg_control = ctl, .msg_controllen = sizeof ctl};
    struct cmsghdr *h = CMSG_FIRSTHDR(&m);
    h->cmsg_level = SOL_SOCKET;
    h->cmsg_type = SCM_RIGHTS;
    h->cmsg_len = CMSG_LEN(sizeof fd);
    memcpy(CMSG_DATA(h), &fd, sizeof fd);
    sendmsg(s, &m, 0);
}

/* Blocks until the sender's byte arrives. The number returned belongs to this process and may
   differ from the sender's, though both refer to the same map. */
static int recv_fd(int s) {
    char c;
    struct iovec v = {&c, 1};
    char ctl[CMSG_SPACE(sizeof(int))];
    struct msghdr m = {.msg_iov = &v, .msg_iovlen = 1, .msg_control = ctl, .msg_controllen = sizeof ctl};
    if (recvmsg(s, &m, 0) < 1) return -1;
    int fd;
    memcpy(&fd, CMSG_DATA(CMSG_FIRSTHDR(&m)), sizeof fd);
    return fd;
}

int main(void) {
    /* Room for two entries, so k1 and k2 fill it and update3 meets a full map. */
    int h = (int)create(1, 4, 8, 2);
    printf("hash=%d\n", h >= 0);
    uint32_t k1 = 1, k2 = 2, k3 = 3;
    uint64_t v = 11, out = 0;
    printf("update1=%ld\n", elem(2, h, &k1, &v, 0));
    v = 22;
    printf("update2=%ld\n", elem(2, h, &k2, &v, 0));
    printf("update3=%ld\n", elem(2, h, &k3, &v, 0));
    /* Flag 1 only inserts and k1 is present; flag 2 on the next line only replaces and k3 is
       absent. Both must fail. */
    printf("noexist=%ld\n", elem(2, h, &k1, &v, 1));
    printf("exist-missing=%ld\n", elem(2, h, &k3, &v, 2));
    printf("lookup1=%ld %llu\n", elem(1, h, &k1, &out, 0), (unsigned long long)out);
    uint32_t next = 0;
    /* A null key starts the walk. */
    printf("first=%ld %u\n", elem(4, h, NULL, &next, 0), next);
    printf("next=%ld %u\n", elem(4, h, &k1, &next, 0), next);
    printf("last=%ld\n", elem(4, h, &k2, &next, 0));
    printf("delete1=%ld again=%ld\n", elem(3, h, &k1, NULL, 0), elem(3, h, &k1, NULL, 0));
    printf("lookup-deleted=%ld\n", elem(1, h, &k1, &out, 0));

    /* Four slots, so index 0 is valid and 9 is out of range; the paired results below show one of
       each. */
    int a = (int)create(2, 4, 8, 4);
    uint32_t i0 = 0, i9 = 9;
    v = 5;
    printf("array-update=%ld %ld\n", elem(2, a, &i0, &v, 0), elem(2, a, &i9, &v, 0));
    printf("array-lookup=%ld %ld\n", elem(1, a, &i0, &out, 0), elem(1, a, &i9, &out, 0));
    printf("array-delete=%ld %ld\n", elem(3, a, &i0, NULL, 0), elem(3, a, &i9, NULL, 0));
    printf("array-next=%ld %u\n", elem(4, a, &i0, &next, 0), next);
    /* The short case passes 12 bytes, which ends just before the capacity of 2. The kernel takes
       omitted fields as zero, so it matches bad-max. */
    printf("bad-key=%ld bad-value=%ld bad-max=%ld short=%ld\n", create(1, 0xfffffff0u, 8, 2),
           create(1, 4, 0xfffffff0u, 2), create(1, 4, 8, 0), bpf(0, (uint32_t[4]){1, 4, 8, 2}, 12));
    printf("not-a-map=%ld\n", elem(1, 1, &k1, &out, 0));

    int rb = (int)create(27, 0, 0, 4096);
    int ep = epoll_create1(0);
    struct epoll_event ev = {EPOLLIN, {0}};
    printf("ring-epoll=%d wait=%d ring-lookup=%ld\n", epoll_ctl(ep, EPOLL_CTL_ADD, rb, &ev),
           epoll_wait(ep, &ev, 1, 100), elem(1, rb, &k1, &out, 0));

    unsigned char info[200];
    /* The filler tells bytes the call wrote from those it left: cleared and kept check that
       writing stops after byte 87, although len says 1000. */
    memset(info, 0xee, sizeof info);
    struct {
        uint32_t fd, len;
        uint64_t info;
    } ia = {(uint32_t)h, 1000, (uint64_t)(uintptr_t)info};
    uint32_t w[6];
    memcpy(w, info, sizeof w);
    long ir = bpf(15, &ia, sizeof ia);
    memcpy(w, info, sizeof w);
    /* w[1] is the map's id, which can differ between runs, so it is not printed. */
    printf("info=%ld %u %u %u %u cleared=%d kept=%d\n", ir, w[0], w[2], w[3], w[4], info[87] == 0, info[88] == 0xee);

    /* Prints nothing when every load is refused with EINVAL. */
    for (int i = 0; i < 7; i++) {
        uint32_t load[12] = {1};
        if (bpf(5, load, sizeof load) != -EINVAL) printf("load %d not refused\n", i);
    }

    /* Another process makes a map and passes it over a socket; each sees
       the other's entries. */
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    pid_t pid = fork();
    if (pid == 0) {
        int m = (int)create(1, 4, 8, 8);
        uint64_t cv = 77;
        elem(2, m, &k3, &cv, 0);
        send_fd(sv[1], m);
        char c;
        /* Waits for the parent's byte, sent after it stored k2, so the lookup finds 88. */
        read(sv[1], &c, 1);
        printf("child-sees=%ld %llu\n", elem(1, m, &k2, &cv, 0), (unsigned long long)cv);
        /* _exit does not flush stdio. */
        fflush(stdout);
        _exit(0);
    }
    int got = recv_fd(sv[0]);
    printf("parent-sees=%ld %llu\n", elem(1, got, &k3, &out, 0), (unsigned long long)out);
    v = 88;
    elem(2, got, &k2, &v, 0);
    write(sv[0], "x", 1);
    waitpid(pid, NULL, 0);

    /* The map opened again for reading only: it is read as it stands, and
       changes through that descriptor are refused. */
    char self[40];
    snprintf(self, sizeof self, "/proc/self/fd/%d", h);
    /* Opening the /proc path gives a descriptor with its own access mode, which dup would not. k2
       still holds 22 here, as only k1 was deleted. */
    int ro = open(self, O_RDONLY);
    out = 0;
    long ro_lookup = elem(1, ro, &k2, &out, 0);
    printf("ro-lookup=%ld %llu ro-next=%ld ro-update=%ld ro-delete=%ld\n", ro_lookup, (unsigned long long)out,
           elem(4, ro, NULL, &next, 0), elem(2, ro, &k2, &v, 0), elem(3, ro, &k2, NULL, 0));

    /* The guest damages the map file: a header rewritten after first use is
       not trusted, a file cut short is refused. */
    uint32_t huge = 0x7fffffff;
    pwrite(h, &huge, 4, 12);
    printf("after-header=%ld\n", elem(1, h, &k2, &out, 0));
    ftruncate(h, 0);
    printf("after-truncate=%ld\n", elem(1, h, &k2, &out, 0));
    return 0;
}
