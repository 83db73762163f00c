// Android log records to the log daemon's socket, as the platform's library
// writes them: a header, then the priority, the tag and the message, each its
// own piece of one datagram; on standard error when there is no such socket.
#include <android/log.h>

#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

struct __attribute__((packed)) log_header {
    uint8_t id; // the main log
    uint16_t tid;
    uint32_t sec, nsec;
};
static_assert(sizeof(log_header) == 11);

std::mutex g_lock;
int g_fd = -2; // -2: not tried yet

int log_socket() {
    std::lock_guard<std::mutex> l(g_lock);
    if (g_fd != -2) return g_fd;
    g_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    strcpy(a.sun_path, "/dev/socket/logdw");
    if (g_fd >= 0 && connect(g_fd, (sockaddr *)&a, sizeof a) != 0) {
        close(g_fd);
        g_fd = -1;
    }
    return g_fd;
}

} // namespace

extern "C" {

int __android_log_write(int prio, const char *tag, const char *text) {
    if (!tag) tag = "";
    if (!text) text = "";
    int fd = log_socket();
    if (fd < 0) {
        const char letters[] = "??VDIWEFS";
        return fprintf(stderr, "%c/%s: %s\n", prio >= 0 && prio <= 8 ? letters[prio] : '?', tag, text);
    }
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    log_header h{0, (uint16_t)syscall(SYS_gettid), (uint32_t)ts.tv_sec, (uint32_t)ts.tv_nsec};
    uint8_t p = (uint8_t)prio;
    iovec v[4] = {{&h, sizeof h}, {&p, 1}, {(void *)tag, strlen(tag) + 1}, {(void *)text, strlen(text) + 1}};
    return (int)writev(fd, v, 4);
}

int __android_log_vprint(int prio, const char *tag, const char *fmt, va_list ap) {
    char line[1024];
    vsnprintf(line, sizeof line, fmt, ap);
    return __android_log_write(prio, tag, line);
}

int __android_log_print(int prio, const char *tag, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int r = __android_log_vprint(prio, tag, fmt, ap);
    va_end(ap);
    return r;
}

} // extern "C"
