/* The guest agent's side of the display app's pointer socket, for tests:
   connects to the abstract socket "tarvel-display" as a guest process does,
   sends every line it reads from the FIFO client-in of its folder, and
   appends what the display app answers to client-log.txt (after a first
   line "connected"). The line "x-close" closes the connection and ends it.
   Usage: guest_display_client <folder> */
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

static int log_fd = -1;

static void log_bytes(const char *b, size_t n) {
    if (log_fd >= 0 && write(log_fd, b, n) < 0) perror("guest_display_client: log");
}

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: guest_display_client <folder>\n");
        return 2;
    }
    char p[512];
    snprintf(p, sizeof p, "%s/client-log.txt", argv[1]);
    log_fd = open(p, O_WRONLY | O_CREAT | O_APPEND, 0644);
    snprintf(p, sizeof p, "%s/client-in", argv[1]);
    int in = open(p, O_RDWR);
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un a;
    memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    memcpy(a.sun_path + 1, "tarvel-display", 14);
    if (in < 0 || s < 0 || connect(s, (struct sockaddr *)&a, sizeof a.sun_family + 1 + 14) != 0) {
        perror("guest_display_client: connect");
        return 1;
    }
    log_bytes("connected\n", 10);
    char line[65536];
    size_t have = 0;
    for (;;) {
        struct pollfd f[2] = {{in, POLLIN, 0}, {s, POLLIN, 0}};
        if (poll(f, 2, -1) < 0) return 1;
        if (f[1].revents) {
            char buf[4096];
            ssize_t n = read(s, buf, sizeof buf);
            if (n <= 0) {
                log_bytes("x-closed\n", 9);
                return 0;
            }
            log_bytes(buf, (size_t)n);
        }
        if (f[0].revents & POLLIN) {
            ssize_t n = read(in, line + have, sizeof line - 1 - have);
            if (n <= 0) return 1;
            have += (size_t)n;
            char *start = line, *nl;
            while ((nl = memchr(start, '\n', line + have - start))) {
                size_t len = (size_t)(nl - start) + 1;
                if (len == 8 && !memcmp(start, "x-close\n", 8)) {
                    close(s);
                    return 0;
                }
                if (write(s, start, len) != (ssize_t)len) return 1;
                start = nl + 1;
            }
            have = (size_t)(line + have - start);
            memmove(line, start, have);
        }
    }
}
