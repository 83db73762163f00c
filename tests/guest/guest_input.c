/* The input devices as a Linux client sees them: the evdev ioctls of both
   devices printed as key=value lines, then (with "read") records written into
   the FIFOs by the test, taken through epoll on the touch screen and poll on
   the keyboard. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

static void ioctls(const char *dev, int fd) {
    int v = 0;
    printf("%s.version=%#x\n", dev, ioctl(fd, EVIOCGVERSION, &v) == 0 ? v : -1);
    struct input_id id;
    if (ioctl(fd, EVIOCGID, &id) == 0)
        printf("%s.id=%d %#x %d %d\n", dev, id.bustype, id.vendor, id.product, id.version);
    char name[64] = {0};
    int n = ioctl(fd, EVIOCGNAME(sizeof name), name);
    printf("%s.name=%d %s\n", dev, n, name);
    char four[8] = {'-', '-', '-', '-', '-', '-', 0, 0};
    n = ioctl(fd, EVIOCGNAME(4), four);
    printf("%s.name4=%d %s\n", dev, n, four);
    n = ioctl(fd, EVIOCGPHYS(sizeof name), name);
    printf("%s.phys=%d %d\n", dev, n, n < 0 ? errno : 0);
    unsigned char bits[96];
    memset(bits, 0xee, sizeof bits);
    n = ioctl(fd, EVIOCGPROP(sizeof bits), bits);
    printf("%s.prop=%d %#x\n", dev, n, bits[0]);
    memset(bits, 0xee, sizeof bits);
    n = ioctl(fd, EVIOCGBIT(0, sizeof bits), bits);
    printf("%s.types=%d %#x %#x\n", dev, n, bits[0], bits[1]);
    memset(bits, 0xee, sizeof bits);
    n = ioctl(fd, EVIOCGBIT(EV_KEY, sizeof bits), bits);
    int keys = 0;
    for (int k = 0; k < n * 8; k++) keys += bits[k / 8] >> (k % 8) & 1;
    printf("%s.keys=%d %d touch=%d\n", dev, n, keys, bits[BTN_TOUCH / 8] >> (BTN_TOUCH % 8) & 1);
    memset(bits, 0xee, sizeof bits);
    n = ioctl(fd, EVIOCGBIT(EV_ABS, 8), bits);
    printf("%s.abs=%d %#x%02x%02x%02x%02x%02x%02x%02x\n", dev, n, bits[7], bits[6], bits[5], bits[4], bits[3],
           bits[2], bits[1], bits[0]);
    n = ioctl(fd, EVIOCGBIT(EV_ABS, 6), bits);
    printf("%s.abs6=%d %#x %#x\n", dev, n, bits[5], bits[6]);
    int axes[] = {ABS_MT_SLOT, ABS_MT_POSITION_X, ABS_MT_POSITION_Y, ABS_MT_TRACKING_ID, ABS_X};
    for (unsigned i = 0; i < sizeof axes / sizeof axes[0]; i++) {
        struct input_absinfo a;
        n = ioctl(fd, EVIOCGABS(axes[i]), &a);
        if (n == 0)
            printf("%s.abs%#x=%d..%d\n", dev, axes[i], a.minimum, a.maximum);
        else
            printf("%s.abs%#x=errno %d\n", dev, axes[i], errno);
    }
    printf("%s.grab=%d\n", dev, ioctl(fd, EVIOCGRAB, 1));
    n = ioctl(fd, _IOR('X', 1, int), &v);
    printf("%s.other=%d\n", dev, n < 0 ? errno : 0);
    n = ioctl(fd, _IOR('E', 0xc0, int), &v);
    printf("%s.unknown=%d\n", dev, n < 0 ? errno : 0);
}

static long long mono_us(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000000ll + t.tv_nsec / 1000;
}

int main(int argc, char **argv) {
    int touch = open("/dev/input/event0", O_RDONLY);
    int keys = open("/dev/input/event1", O_RDONLY);
    if (touch < 0 || keys < 0) {
        printf("open: %s\n", strerror(errno));
        return 1;
    }
    ioctls("touch", touch);
    ioctls("keys", keys);
    if (argc < 2 || strcmp(argv[1], "read") != 0) return 0;
    printf("short=%d\n", read(touch, (char[8]){0}, 8) < 0 ? errno : 0);
    fflush(stdout);
    int ep = epoll_create1(0);
    struct epoll_event ev = {EPOLLIN, {.u64 = 7}};
    epoll_ctl(ep, EPOLL_CTL_ADD, touch, &ev);
    int n = epoll_wait(ep, &ev, 1, 60000);
    printf("epoll=%d %llu\n", n, (unsigned long long)ev.data.u64);
    long long before = mono_us();
    struct input_event e[3];
    memset(e, 0, sizeof e);
    ssize_t got = read(touch, e, 50);
    long long after = mono_us();
    long long t0 = e[0].time.tv_sec * 1000000ll + e[0].time.tv_usec;
    long long t1 = e[1].time.tv_sec * 1000000ll + e[1].time.tv_usec;
    printf("read=%zd same=%d fresh=%d\n", got, t0 == t1, t0 >= before - 1000 && t0 <= after + 1000);
    printf("rec=%d %d %d / %d %d %d\n", e[0].type, e[0].code, e[0].value, e[1].type, e[1].code, e[1].value);
    got = read(touch, e, sizeof e);
    printf("rest=%zd %d %d %d\n", got, e[0].type, e[0].code, e[0].value);
    printf("empty=%d\n", read(touch, e, sizeof e) < 0 ? errno : 0);
    struct pollfd p = {keys, POLLIN, 0};
    n = poll(&p, 1, 60000);
    got = read(keys, e, sizeof e);
    printf("poll=%d %#x key=%zd %d %d %d\n", n, p.revents, got, e[0].type, e[0].code, e[0].value);
    return 0;
}
