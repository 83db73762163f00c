/* Reads the touch screen until a touch has been lifted, waiting for records
   with poll, and prints each record with whether the device stamped it with
   a time near its read. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

int main(void) {
    int fd = open("/dev/input/event0", O_RDONLY | O_NONBLOCK);
    if (fd < 0) {
        printf("open: %s\n", strerror(errno));
        return 1;
    }
    printf("open\n");
    fflush(stdout);
    int lifted = 0;
    while (!lifted) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 120000) != 1) {
            printf("no records\n");
            return 1;
        }
        struct input_event e[16];
        ssize_t n = read(fd, e, sizeof e);
        if (n < 0 && errno == EAGAIN) continue;
        if (n <= 0 || n % (ssize_t)sizeof e[0]) {
            printf("read=%zd\n", n);
            return 1;
        }
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        for (int i = 0; i < n / (int)sizeof e[0]; i++) {
            long long at = e[i].time.tv_sec * 1000000ll + e[i].time.tv_usec,
                      us = now.tv_sec * 1000000ll + now.tv_nsec / 1000;
            printf("%d %d %d%s\n", e[i].type, e[i].code, e[i].value,
                   at > 0 && at <= us + 1000 && at > us - 10000000 ? "" : " unstamped");
            if (e[i].type == EV_KEY && e[i].code == BTN_TOUCH && e[i].value == 0) lifted = 1;
        }
    }
    return 0;
}
