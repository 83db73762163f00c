// Sockets in flight: a socket descriptor sent to another process stays open
// here for about 5 s, so that a sender that closes it at once does not end
// the connection before the receiver has taken it. One background thread
// closes the held copies when their time has come.
#include "platform/fd.h"
#include "runner/linux/proc.h"
#include "runner/linux/thread.h"
#include "runner/sock/sock.h"
#include "runner/sock/sockint.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

namespace {

constexpr int HOLD_MAX = 512, HOLD_SECONDS = 5;

struct held {
    int32_t fd;  // a private duplicate
    int32_t dev;
    uint64_t ino;
    int64_t deadline;  // whole seconds of the wall clock
};

held g_hold[HOLD_MAX];
int g_nhold;
pthread_mutex_t g_hold_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_hold_cond = PTHREAD_COND_INITIALIZER;
bool g_hold_started;

void *hold_thread(void *) {
    pthread_mutex_lock(&g_hold_lock);
    for (;;) {
        int64_t now = time(nullptr), next = -1;
        for (int i = 0; i < g_nhold;) {
            held &h = g_hold[i];
            if (h.deadline > now) {
                if (next < 0 || h.deadline < next) next = h.deadline;
                i++;
                continue;
            }
            // The number may have been closed and reused since: only the
            // same file is closed.
            struct stat st;
            if (fstat(h.fd, &st) == 0 && (int32_t)st.st_dev == h.dev && st.st_ino == h.ino) close(h.fd);
            h = g_hold[--g_nhold];
        }
        if (next < 0) {
            pthread_cond_wait(&g_hold_cond, &g_hold_lock);
        } else {
            timespec until = {(time_t)next, 0};
            pthread_cond_timedwait(&g_hold_cond, &g_hold_lock, &until);
        }
    }
    return nullptr;
}

}  // namespace

void tarvel_sock_hold_sent(int fd) {
    // A synthesized file the receiver now shares may not be emptied for reuse.
    tarvel_synth_shared(fd);
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return;
    int d = fcntl(fd, F_DUPFD_CLOEXEC, tarvel_fd_private_base());
    if (d < 0) d = fcntl(fd, F_DUPFD_CLOEXEC, 3000);
    if (d < 0) d = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (d < 0) return;
    pthread_mutex_lock(&g_hold_lock);
    if (g_nhold == HOLD_MAX) {
        pthread_mutex_unlock(&g_hold_lock);
        close(d);
        return;
    }
    g_hold[g_nhold++] = {d, (int32_t)st.st_dev, (uint64_t)st.st_ino, (int64_t)time(nullptr) + HOLD_SECONDS};
    if (!g_hold_started) g_hold_started = tarvel_start_background(hold_thread, nullptr);
    pthread_cond_signal(&g_hold_cond);
    pthread_mutex_unlock(&g_hold_lock);
}

void sk_hold_reset() {
    pthread_mutex_init(&g_hold_lock, nullptr);
    pthread_cond_init(&g_hold_cond, nullptr);
    for (int i = 0; i < g_nhold; i++) close(g_hold[i].fd);
    g_nhold = 0;
    g_hold_started = false;
}
