// tarvel_binderd <socket path> [-v]: start-up and the poll loop.
#include "binderd/binderd.h"

#include "platform/fd.h"

#include <poll.h>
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

int listen_at(const char *path) {
    if (strlen(path) >= 104) {
        fprintf(stderr, "socket path too long\n");
        exit(2);
    }
    // Only an old socket is replaced; any other file at the path stays.
    struct stat st;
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
    signal(SIGPIPE, SIG_IGN);
    const char *refs = getenv("TARVEL_BINDER_REFS");
    g_refs_frozen = refs && strcmp(refs, "0") == 0;
    const char *stats = getenv("TARVEL_BINDER_STATS");
    g_stats_every = stats ? strtol(stats, nullptr, 10) : 0;
    if (g_stats_every < 0) g_stats_every = 0;
    tarvel_fd_raise_limit(40960);
    int lfd = listen_at(argv[1]);
    LOG("listening on %s\n", argv[1]);

    std::vector<pollfd> pfd;
    std::vector<conn *> polled;
    for (;;) {
        pfd.assign(1, {lfd, POLLIN, 0});
        polled.clear();
        for (conn *c : g_conn_list) {
            if (c->closed) continue;
            pfd.push_back({c->fd, (short)(POLLIN | (c->out.empty() ? 0 : POLLOUT)), 0});
            polled.push_back(c);
        }
        int timeout = later_pending() || g_stats_every ? 1000 : -1;
        if (poll(pfd.data(), pfd.size(), timeout) < 0) {
            if (errno == EINTR) continue;
            perror("poll");
            return 1;
        }
        later_close_due();
        statistics();
        if (pfd[0].revents & POLLIN) {
            int fd = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd >= 0) conn_new(fd);
        }
        for (size_t i = 0; i < polled.size(); i++) {
            conn *c = polled[i];
            short ev = pfd[i + 1].revents;
            if (c->closed || !ev) continue;
            if (ev & POLLOUT) conn_flush(c);
            if (ev & (POLLIN | POLLERR | POLLHUP)) conn_receive(c);
            conn_drops();
        }
        conn_drops();
        conns_free_closed();
        sweep_procs();
    }
}
