// Start-up, the listening socket and the first line of every connection.
#include "hw/hw.h"

#include "common/hwproto.h"
#include "common/logline.h"
#include "common/sockdir.h"

#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

bool g_camera_test;
double g_mic_tone;
bool g_sound_off;
bool g_sound_mute;
char g_root[4096];

void hw_log(const char *fmt, ...) {
    char text[2048], line[2048 + 64];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    size_t len = n < 0 ? 0 : (size_t)n < sizeof text ? (size_t)n : sizeof text - 1;
    (void)!write(2, line, tarvel_log_line(line, sizeof line, "tarvel_hw: ", text, len));
}

double hw_now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

namespace {

char g_socket_path[sizeof(sockaddr_un::sun_path)];
// Clients whose first line is still being read, and what came of it so far.
std::map<int, std::string> g_first;

// Clients read here that nothing is served to: waiting for their first line,
// or not served. Each costs a descriptor and nothing else, so one guest
// process may hold only so many; past that its oldest is let go. At the
// descriptor limit the oldest of the process holding the most goes.
constexpr size_t IDLE_PER_PROCESS = 32;
struct idle_client {
    pid_t pid;
    uint64_t seq; // order of arrival
};
std::map<int, idle_client> g_idle;
std::map<pid_t, std::map<uint64_t, int>> g_idle_of; // by process, oldest first
std::map<pid_t, unsigned> g_idle_told;               // the reasons of a process's shedding logged
uint64_t g_idle_seq;
bool g_limit_told; // the listener's pause at the descriptor limit was logged

void idle_add(int fd, pid_t pid) {
    g_idle[fd] = {pid, ++g_idle_seq};
    g_idle_of[pid][g_idle_seq] = fd;
}

void idle_forget(int fd) {
    auto it = g_idle.find(fd);
    if (it == g_idle.end()) return;
    auto of = g_idle_of.find(it->second.pid);
    of->second.erase(it->second.seq);
    if (of->second.empty()) {
        g_idle_told.erase(of->first);
        g_idle_of.erase(of);
    }
    g_idle.erase(it);
}

enum shed_reason { SHED_TOO_MANY = 1, SHED_AT_LIMIT = 2 };

// Lets the oldest idle client of pid go; said once for each reason while
// the process holds idle clients.
void shed_oldest(pid_t pid, shed_reason why) {
    auto of = g_idle_of.find(pid);
    if (of == g_idle_of.end()) return;
    unsigned &told = g_idle_told[pid];
    if (!(told & why))
        hw_log("a guest process (pid %d) holds %zu connections that are not served: the oldest let go (%s)\n",
               (int)pid, of->second.size(), why == SHED_TOO_MANY ? "too many" : "at the descriptor limit");
    told |= why;
    drop_client(of->second.begin()->second);
}

pid_t peer_pid(int fd) {
    ucred cr = {};
    socklen_t len = sizeof cr;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cr, &len) == 0 ? cr.pid : 0;
}

struct options {
    const char *root = nullptr;
    bool fixed = false;
    double lat = 0, lon = 0, alt = 0;
    double seconds = 0;
    const char *net_type = nullptr;
    long net_metered = -1;
    const char *ready = nullptr;
};

// Options follow the root in any order; one that takes a value counts only
// when a word follows it, and unknown words are passed over.
options parse(int argc, char **argv) {
    options o;
    o.root = argv[1];
    for (int i = 2; i < argc; i++) {
        const char *a = argv[i];
        bool has = i + 1 < argc;
        if (!strcmp(a, "--camera-test")) {
            g_camera_test = true;
        } else if (!has) {
            continue;
        } else if (!strcmp(a, "--fix")) {
            o.fixed = true;
            sscanf(argv[++i], "%lf,%lf,%lf", &o.lat, &o.lon, &o.alt);
        } else if (!strcmp(a, "--seconds")) {
            o.seconds = atof(argv[++i]);
        } else if (!strcmp(a, "--sound")) {
            const char *v = argv[++i];
            g_sound_off = !strcmp(v, "off");
            g_sound_mute = !strcmp(v, "mute");
        } else if (!strcmp(a, "--mic-tone")) {
            g_mic_tone = atof(argv[++i]);
        } else if (!strcmp(a, "--net-type")) {
            o.net_type = argv[++i];
        } else if (!strcmp(a, "--net-metered")) {
            o.net_metered = atol(argv[++i]);
        } else if (!strcmp(a, "--ready")) {
            o.ready = argv[++i];
        }
    }
    return o;
}

// Bytes that are not valid UTF-8 make the line read as empty.
bool utf8_valid(const std::string &s) {
    const unsigned char *p = (const unsigned char *)s.data(), *end = p + s.size();
    while (p < end) {
        unsigned c = *p++;
        int more = c < 0x80 ? 0 : (c & 0xe0) == 0xc0 ? 1 : (c & 0xf0) == 0xe0 ? 2 : (c & 0xf8) == 0xf0 ? 3 : -1;
        if (more < 0 || (more == 1 && c < 0xc2) || end - p < more) return false;
        unsigned v = c & (0x3f >> more);
        for (int i = 0; i < more; i++) {
            if ((p[i] & 0xc0) != 0x80) return false;
            v = v << 6 | (p[i] & 0x3f);
        }
        if ((more == 2 && v < 0x800) || (more == 3 && (v < 0x10000 || v > 0x10ffff)) || (v >= 0xd800 && v < 0xe000))
            return false;
        p += more;
    }
    return true;
}

// Hands a client to a service thread: the main queue reads it no more.
void hand_over(int fd) {
    g_first.erase(fd);
    idle_forget(fd);
    loop_unwatch(fd);
}

void dispatch(int fd, const std::string &buf, size_t nl) {
    std::string line = buf.substr(0, nl), rest = buf.substr(nl + 1);
    if (!utf8_valid(line)) line.clear();
    switch (hw_first_line_service(line.data(), line.size())) {
    case HW_AUDIO:
        hand_over(fd);
        audio_serve(fd, line, rest);
        return;
    case HW_CAMERA:
        hand_over(fd);
        camera_serve(fd, line, rest);
        return;
    case HW_SOUND_CHECK:
        hand_over(fd);
        audio_check(fd, line);
        return;
    case HW_GPS:
        g_first.erase(fd);
        idle_forget(fd);
        gps_add_client(fd);
        return;
    case HW_NET:
        g_first.erase(fd);
        idle_forget(fd);
        net_add_client(fd);
        return;
    case HW_NET_SET:
        g_first.erase(fd);
        net_set(line.substr(strlen(HW_NET_SET_PREFIX)));
        (void)!send(fd, HW_NET_SET_REPLY, strlen(HW_NET_SET_REPLY), MSG_NOSIGNAL | MSG_DONTWAIT);
        drop_client(fd);
        return;
    case HW_NOT_SERVED:
        g_first.erase(fd);
        hw_log("a client of %s (not served)\n", line.c_str());
        return;
    }
}

void client_read(int fd) {
    char buf[512];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) {
        drop_client(fd);
        return;
    }
    auto it = g_first.find(fd);
    if (it == g_first.end()) return; // served here already: what it writes is ignored
    it->second.append(buf, (size_t)n);
    size_t nl = it->second.find('\n');
    if (nl == std::string::npos) {
        if (it->second.size() > HW_FIRST_LINE_MAX) drop_client(fd);
        return;
    }
    std::string all = it->second;
    dispatch(fd, all, nl);
}

void accept_one(int lfd) {
    int fd = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        if (errno != EMFILE && errno != ENFILE && errno != ENOBUFS && errno != ENOMEM) return;
        // Out of descriptors: a connection waiting on the listener keeps it
        // readable. Let the greediest process's oldest idle client go, so
        // that the next accept finds one free; with none to let go, pause
        // the listener instead of spinning on it.
        pid_t most = 0;
        size_t n = 0;
        for (auto &of : g_idle_of)
            if (of.second.size() > n) most = of.first, n = of.second.size();
        if (n) {
            shed_oldest(most, SHED_AT_LIMIT);
            return;
        }
        if (!g_limit_told) hw_log("at the descriptor limit: new connections wait\n");
        g_limit_told = true;
        loop_unwatch(lfd);
        loop_after(0.1, [lfd] { loop_watch(lfd, [lfd] { accept_one(lfd); }); });
        return;
    }
    g_limit_told = false;
    pid_t pid = peer_pid(fd);
    auto of = g_idle_of.find(pid);
    if (of != g_idle_of.end() && of->second.size() >= IDLE_PER_PROCESS) shed_oldest(pid, SHED_TOO_MANY);
    g_first[fd] = std::string();
    idle_add(fd, pid);
    loop_watch(fd, [fd] { client_read(fd); });
}

int listen_socket() {
    char dir[TARVEL_SOCKDIR_MAX + 1];
    errno = 0;
    if (tarvel_sockdir_make(g_root, dir, sizeof dir) != 0 ||
        tarvel_sockdir_entry(dir, 'a', HW_SOCKET_NAME, strlen(HW_SOCKET_NAME), g_socket_path,
                             sizeof g_socket_path) != 0) {
        hw_log("no socket directory for %s: %s\n", g_root, strerror(errno ? errno : ENAMETOOLONG));
        exit(1);
    }
    sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    memcpy(sa.sun_path, g_socket_path, sizeof sa.sun_path);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    unlink(g_socket_path);
    if (fd < 0 || bind(fd, (sockaddr *)&sa, sizeof sa) != 0 || listen(fd, 8) != 0) {
        hw_log("%s: %s\n", g_socket_path, strerror(errno));
        exit(1);
    }
    return fd;
}

} // namespace

void drop_client(int fd) {
    loop_unwatch(fd);
    g_first.erase(fd);
    idle_forget(fd);
    net_remove_client(fd);
    gps_remove_client(fd);
    close(fd);
}

bool hw_put(int fd, const char *data, size_t len) {
    ssize_t n;
    while ((n = send(fd, data, len, MSG_NOSIGNAL | MSG_DONTWAIT)) < 0 && errno == EINTR) {
    }
    return n == (ssize_t)len;
}

bool hw_cap_take(hw_cap &c) {
    if (c.n.fetch_add(1) < c.max) return true;
    c.n.fetch_sub(1);
    if (!c.told.exchange(true)) hw_log("%u %s at once: a client refused\n", c.max, c.what);
    return false;
}

void hw_cap_give(hw_cap &c) {
    if (c.n.fetch_sub(1) <= c.max) c.told = false;
}

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s <guest root> [--fix <lat>,<lon>[,<alt>]] [--camera-test] [--seconds <n>]\n",
                argv[0]);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    options o = parse(argc, argv);
    if (!realpath(o.root, g_root)) {
        hw_log("%s: %s\n", o.root, strerror(errno));
        return 1;
    }
    loop_init();
    if (o.fixed) gps_fixed(o.lat, o.lon, o.alt);
    net_start(o.net_type, o.net_metered);
    int lfd = listen_socket();
    loop_watch(lfd, [lfd] { accept_one(lfd); });
    loop_every(1, send_fix);
    hw_log("serving at %s%s%s\n", g_socket_path, o.fixed ? " (a fixed position)" : "",
           g_camera_test ? " (a test picture)" : "");
    camera_watch_choice(g_root);
    audio_watch_choice();
    if (o.ready) {
        int r = open(o.ready, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (r >= 0) close(r);
    }
    if (o.seconds > 0)
        loop_after(o.seconds, [] {
            unlink(g_socket_path);
            exit(0);
        });
    loop_run();
}
