/* Android log records on logd's writer socket, as liblog writes them: a
   header, the priority, the tag and the message, one record per writev or
   sendmsg. Prints each call's result. */
#define _GNU_SOURCE
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

static int sock;

static void record(int n, unsigned char prio, const char *tag, size_t tag_len, const char *msg, size_t msg_len) {
    unsigned char hdr[11] = {0};
    struct iovec v[4] = {{hdr, sizeof hdr}, {&prio, 1}, {(void *)tag, tag_len}, {(void *)msg, msg_len}};
    struct iovec *from = v + 4 - n;
    printf("writev=%zd\n", writev(sock, from, n));
}

int main(void) {
    sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un sa = {AF_UNIX, "/dev/socket/logdw"};
    if (connect(sock, (struct sockaddr *)&sa, sizeof sa) != 0) {
        perror("connect");
        return 1;
    }
    static const char *names[] = {"verbose", "debug", "info", "warn", "error", "fatal"};
    for (int p = 2; p <= 7; p++) {
        char tag[16], msg[32];
        snprintf(tag, sizeof tag, "prio%d", p);
        snprintf(msg, sizeof msg, "a %s line", names[p - 2]);
        record(4, (unsigned char)p, tag, strlen(tag) + 1, msg, strlen(msg) + 1);
    }
    record(4, 4, "Tag", 4, "hello\n\0", 7);
    record(4, 4, "Ctl", 4, "bad\001byte", 10);
    record(4, 4, "Empty", 6, "\n", 2);
    record(4, 4, "Unended", 7, "the tag has no NUL", 18);
    record(3, 4, "Three", 6, "three entries", 14);
    record(1, 4, "", 0, "one entry", 10);
    record(4, 4, "Tabs", 5, "a\tb\nc", 6);
    unsigned char hdr[11] = {0}, prio = 6;
    struct iovec v[4] = {{hdr, 11}, {&prio, 1}, {"Msg", 4}, {"by sendmsg", 11}};
    struct msghdr m = {.msg_iov = v, .msg_iovlen = 4};
    printf("sendmsg=%zd\n", sendmsg(sock, &m, 0));
    int size = 65536;
    printf("setsockopt=%d\n", setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &size, sizeof size));
    /* A name that only begins with the log's is another socket. */
    int other = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un longer = {AF_UNIX, "/dev/socket/logdwx"};
    printf("longer-name=%d\n", connect(other, (struct sockaddr *)&longer, sizeof longer));
    return 0;
}
