// tarvel_binderd <socket path> [-v]: start-up and the poll loop.
#include "binderd/binderd.h"

#include "platform/fd.h"

#include <sys/epoll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

long g_stats_every; // seconds; 0 = no statistics
long g_stats_next;
uint64_t g_stats_last; // nothing to say until a counter moved
constexpr int ACCEPT_PAUSE_MS = 100;

// Runs once per pass of the poll loop and prints at most once in g_stats_every seconds. An
// unchanged sum moves the deadline on but prints nothing.
void statistics() {
    long now = (long)time(nullptr);
    if (!g_stats_every || now < g_stats_next) return;
    g_stats_next = now + g_stats_every;
    uint64_t sum = g_nnodes + g_nrefs + g_releases + g_nodes_freed + g_refs_freed + g_ref_errors;
    if (sum == g_stats_last) return;
    g_stats_last = sum;
    LOG("references%s: %lu nodes, %lu handles, %lu held by buffers; so far %lu BR_RELEASE sent, %lu nodes "
        "and %lu "
        "handles gone, %lu refused\n",
        g_refs_frozen ? " (never released: TARVEL_BINDER_REFS=0)" : "", (unsigned long)g_nnodes,
        (unsigned long)g_nrefs, (unsigned long)g_nheld, (unsigned long)g_releases,
        (unsigned long)g_nodes_freed, (unsigned long)g_refs_freed, (unsigned long)g_ref_errors);
}

// Monotonic time, so that setting the wall clock can neither stretch nor cut short the accept
// pause.
long now_ms() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000L + t.tv_nsec / 1000000;
}

int listen_at(const char *path) {
    // sun_path holds 108 bytes on Linux, so a path of at most 103 characters fits the strcpy below
    // with its terminator.
    if (strlen(path) >= 104) {
        fprintf(stderr, "socket path too long\n");
        exit(2);
    }
    // Only an old socket is replaced; any other file at the path stays.
    struct stat st;
    // bind fails with EADDRINUSE while the path exists, so the socket of an earlier run must go
    // first. lstat looks at the path itself, so a symbolic link is not taken for a socket.
    if (lstat(path, &st) == 0 && S_ISSOCK(st.st_mode)) unlink(path);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    strcpy(sa.sun_path, path);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, (sockaddr *)&sa, sizeof sa) != 0 || listen(fd, 128) != 0) {
        perror("bind/listen");
        exit(2);
    }
    return fd;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s <socket path> [-v]\n", argv[0]);
        return 2;
    }
    g_verbose = argc > 2 && strcmp(argv[2], "-v") == 0;
    // A write to a client that has gone then fails with EPIPE instead of killing the daemon.
    signal(SIGPIPE, SIG_IGN);
    const char *refs = getenv("TARVEL_BINDER_REFS");
    g_refs_frozen = refs && strcmp(refs, "0") == 0;
    const char *stats = getenv("TARVEL_BINDER_STATS");
    // Text that is not a number gives 0, which turns the statistics off.
    g_stats_every = stats ? strtol(stats, nullptr, 10) : 0;
    if (g_stats_every < 0) g_stats_every = 0;
    tarvel_fd_raise_limit(40960);
    int lfd = listen_at(argv[1]);
    LOG("listening on %s\n", argv[1]);

    // The connections stay registered while they live, so that a pass costs
    // what is ready, not what is open.
    g_epoll = epoll_create1(EPOLL_CLOEXEC);
    epoll_event lev{};
    lev.events = EPOLLIN;
    // The null pointer marks the listener's events; a connection's events carry its conn.
    lev.data.ptr = nullptr;
    if (g_epoll < 0 || epoll_ctl(g_epoll, EPOLL_CTL_ADD, lfd, &lev) != 0) {
        perror("epoll");
        return 2;
    }
    epoll_event evs[256];
    // Out of descriptors, the listener stays readable and cannot be served:
    // it is left unwatched a while, and waiting clients stay in the backlog
    // until connections end.
    bool paused = false, said = false;
    long resume = 0;
    for (;;) {
        // Without timed work the wait has no limit, so an idle daemon does not wake up.
        int timeout = later_pending() || g_stats_every ? 1000 : -1;
        // The listener is out of the epoll set now, so without this timeout there might be no
        // event to wake the loop and put it back.
        if (paused) timeout = ACCEPT_PAUSE_MS;
        int n = epoll_wait(g_epoll, evs, 256, timeout);
        if (n < 0) {
            if (errno == EINTR) continue;
            perror("poll");
            return 1;
        }
        later_close_due();
        statistics();
        // paused is cleared only once the listener is registered again; a failed add is tried
        // again on the next pass.
        if (paused && now_ms() >= resume && epoll_ctl(g_epoll, EPOLL_CTL_ADD, lfd, &lev) == 0) paused = false;
        for (int i = 0; i < n; i++) {
            if (evs[i].data.ptr) continue;
            int fd = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd >= 0) {
                said = false;
                conn_new(fd);
            } else if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                if (!said) LOG("cannot take a new connection: %s; connections wait\n", strerror(errno));
                said = true;
                if (epoll_ctl(g_epoll, EPOLL_CTL_DEL, lfd, nullptr) == 0) {
                    paused = true;
                    resume = now_ms() + ACCEPT_PAUSE_MS;
                }
            }
        }
        for (int i = 0; i < n; i++) {
            conn *c = (conn *)evs[i].data.ptr;
            uint32_t ev = evs[i].events;
            // An earlier event of the same batch may have closed this conn while its pointer is
            // still in evs. That is why closed conns are freed after the loop and not inside it.
            if (!c || c->closed) continue;
            if (ev & EPOLLOUT) conn_flush(c);
            if (ev & (EPOLLIN | EPOLLERR | EPOLLHUP)) conn_receive(c);
            conn_drops();
            wakes_flush();
        }
        // Needed here as well, because a pass that timed out has no events and skips the loop,
        // while later_close_due has already run.
        conn_drops();
        wakes_flush();
        conns_free_closed();
        sweep_procs();
    }
}
