// The zygote front end: requests on the zygote socket (and on child-zygote
// sockets) start apps as runner processes, each from a copy of the base
// launch spec with its own lines appended; or, when so configured, the
// guest's own zygote runs under a runner instead.
#include "initd/initd.h"

#include "common/fnv1a.h"
#include "common/sockdir.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {
constexpr size_t ZBUF = 65536; // holds at most ZBUF - 1 bytes
constexpr int ARGS_MAX = 1024;
constexpr int APPS_MAX = 256;
constexpr size_t APP_NAME_MAX = 127;
// Arguments longer than this, or holding a control character, are written
// in the launch spec's hex form, so that no argument can make a line of its
// own; one whose hex line would not fit the spec reader's line is refused.
constexpr size_t ARG_PLAIN_MAX = 1024;
constexpr size_t ARG_MAX = 16380;

struct zconn {
    int fd = -1;
    size_t n;
    char buf[ZBUF];
};
zconn g_zconn[ZCONN_SLOTS];

struct zchild {
    int fd = -1;
    volatile int pid;
    char path[104];
};
zchild g_zchild[ZCHILD_SLOTS];

struct app {
    volatile int pid;
    char name[APP_NAME_MAX + 1];
};
app g_apps[APPS_MAX];

int g_zlisten = -1;
int g_zcount;
volatile int g_native_zygote;

bool starts(const char *s, const char *word) {
    return strncmp(s, word, strlen(word)) == 0;
}

// The value of the first argument with this prefix, or null.
const char *arg_value(char **args, int n, const char *prefix) {
    for (int i = 0; i < n; i++)
        if (starts(args[i], prefix)) return args[i] + strlen(prefix);
    return nullptr;
}

bool decimal(const char *s, size_t n) {
    return n > 0 && n <= 10 && strspn(s, "0123456789") >= n;
}
bool decimal(const char *s) {
    return decimal(s, strlen(s));
}

// One "arg" line for the spec; false when the argument cannot be written.
bool spec_arg(std::string &out, const char *a) {
    size_t n = strlen(a);
    bool plain = n <= ARG_PLAIN_MAX;
    for (size_t i = 0; plain && i < n; i++) plain = (unsigned char)a[i] >= 0x20 && a[i] != 0x7f;
    if (plain) {
        out += "arg ";
        out += a;
        out += '\n';
        return true;
    }
    if (n > ARG_MAX) return false;
    static const char hex[] = "0123456789abcdef";
    out += "argx ";
    for (size_t i = 0; i < n; i++) {
        out += hex[(unsigned char)a[i] >> 4];
        out += hex[a[i] & 15];
    }
    out += '\n';
    return true;
}

void answer(zconn &c, const void *bytes, size_t n) {
    if (send(c.fd, bytes, n, MSG_NOSIGNAL | MSG_DONTWAIT) != (ssize_t)n) {
        close(c.fd);
        c.fd = -1;
    }
}

void answer_pid(zconn &c, int pid) {
    uint8_t a[5];
    uint32_t be = htonl((uint32_t)pid);
    memcpy(a, &be, 4);
    a[4] = 0;
    answer(c, a, 5);
}

// The per-app environment of the starter's variables naming this app.
void app_env(const char *name, spawn_env &env) {
    const char *trace = getenv("TARVEL_TRACE_APP");
    if (trace && *trace && strstr(name, trace)) {
        env.set[env.nset++] = "TARVEL_TRACE=1";
        env.set[env.nset++] = "TARVEL_TRACE_TIME=1";
    }
    const char *binder = getenv("TARVEL_BINDER_APP");
    if (binder && *binder && strstr(name, binder)) env.set[env.nset++] = "TARVEL_BINDER_LOG=1";
    static std::string guest;
    const char *ae = getenv("TARVEL_APP_ENV");
    const char *colon = ae ? strchr(ae, ':') : nullptr;
    const char *eq = colon ? strchr(colon, '=') : nullptr;
    if (eq && colon > ae && std::string(name).find(std::string(ae, colon)) != std::string::npos) {
        guest = "GUEST_" + std::string(colon + 1, eq) + "=" + (eq + 1);
        env.set[env.nset++] = guest.c_str();
    }
}

int start_app(char **args, int nargs) {
    char name[APP_NAME_MAX + 1];
    const char *nice = arg_value(args, nargs, "--nice-name=");
    snprintf(name, sizeof name, "%s", nice ? nice : "app");
    for (char *p = name; *p; p++)
        if (*p == ' ' || *p == '\t' || *p == '/') *p = '_';
    const char *uid = arg_value(args, nargs, "--setuid=");
    const char *gid = arg_value(args, nargs, "--setgid=");
    if (!gid) gid = uid ? uid : "0";
    if ((uid && !decimal(uid)) || !decimal(gid)) {
        say("zygote: %s not started: uid %s, gid %s are not numbers\n", name, uid ? uid : "?", gid);
        return -1;
    }
    if (!g_runner) return -1;

    int n = ++g_zcount;
    std::string lines = "uid " + std::string(uid ? uid : "0") + " " + gid + "\n";
    bool ok = spec_arg(lines, (std::string("--nice-name=") + name).c_str());
    lines += "arg tarvel.ZygoteChild\n";
    for (int i = 0; ok && i < nargs; i++) ok = spec_arg(lines, args[i]);
    if (!ok) {
        say("zygote: an argument of %s is too long for a launch spec: not started\n", name);
        return -1;
    }

    char base[4200], spec[4200], out[4200], err[4200];
    snprintf(base, sizeof base, "%s/zygote-child.spec", g_specdir);
    snprintf(spec, sizeof spec, "%s/zygote-%d.spec", g_logdir, n);
    snprintf(out, sizeof out, "%s/zygote-%d.out", g_logdir, n);
    snprintf(err, sizeof err, "%s/zygote-%d.err", g_logdir, n);
    FILE *in = fopen(base, "re");
    FILE *sf = in ? fopen(spec, "we") : nullptr;
    if (!sf) {
        if (in) fclose(in);
        say("zygote: cannot write %s from %s\n", spec, base);
        return -1;
    }
    char buf[8192];
    size_t got;
    int last = '\n';
    while ((got = fread(buf, 1, sizeof buf, in)) > 0) {
        fwrite(buf, 1, got, sf);
        last = buf[got - 1];
    }
    // A base spec without a final newline must not swallow the first line added.
    if (last != '\n') fputc('\n', sf);
    fwrite(lines.data(), 1, lines.size(), sf);
    fclose(in);
    if (fclose(sf) != 0) {
        say("zygote: cannot write %s from %s\n", spec, base);
        return -1;
    }
    int ofd = open_log(out), efd = open_log(err);
    spawn_env env{};
    app_env(name, env);
    // An app (uid 10000 and above) runs in a domain of its own inside the
    // guest's, which reaches no other app's data: its package is the one the
    // request names, else its process name up to a ':'.
    std::string package;
    if (uid && strtol(uid, nullptr, 10) >= 10000) {
        const char *pkg = arg_value(args, nargs, "--package-name=");
        package = pkg ? pkg : nice ? std::string(nice, strcspn(nice, ":")) : "";
        env.app = package.c_str();
    }
    int pid = ofd >= 0 && efd >= 0 ? spawn_runner(spec, ofd, efd, env) : -1;
    if (ofd >= 0) close(ofd);
    if (efd >= 0) close(efd);
    if (pid < 0) {
        say("zygote: cannot start %s: %s\n", name, strerror(errno));
        return -1;
    }
    for (app &a : g_apps)
        if (a.pid == 0) {
            snprintf(a.name, sizeof a.name, "%s", name);
            a.pid = pid;
            break;
        }
    say("zygote: started %s as pid %d (uid %s), log zygote-%d.err\n", name, pid, uid ? uid : "?", n);
    return pid;
}

int start_child_zygote(char **args, int nargs) {
    const char *sock = arg_value(args, nargs, "--zygote-socket=");
    zchild *slot = nullptr;
    for (zchild &z : g_zchild)
        if (z.pid <= 0) {
            slot = &z;
            break;
        }
    if (!sock || !slot) return -1;
    struct sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    tarvel_sockdir_entry(g_sockdir, 'a', sock, strlen(sock), sa.sun_path, sizeof sa.sun_path);
    unlink(sa.sun_path);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, (struct sockaddr *)&sa, sizeof sa) != 0 || listen(fd, 16) != 0) {
        say("zygote: child zygote socket %s: %s\n", sock, strerror(errno));
        if (fd >= 0) close(fd);
        return -1;
    }
    int pid = spawn_placeholder();
    if (pid < 0) {
        close(fd);
        unlink(sa.sun_path);
        return -1;
    }
    slot->fd = fd;
    snprintf(slot->path, sizeof slot->path, "%s", sa.sun_path);
    slot->pid = pid;
    const char *nice = arg_value(args, nargs, "--nice-name=");
    say("zygote: child zygote %s (socket %s) stands as pid %d; its requests are served here\n",
        nice ? nice : "?", sock, pid);
    return pid;
}

void request(zconn &c, char **args, int nargs) {
    bool child = false, setuid = false, runtime = false;
    for (int i = 0; i < nargs; i++) {
        child |= starts(args[i], "--start-child-zygote");
        setuid |= starts(args[i], "--setuid=");
        runtime |= starts(args[i], "--runtime-args");
    }
    if (child) {
        answer_pid(c, start_child_zygote(args, nargs));
    } else if (nargs == 1 && strcmp(args[0], "--query-abi-list") == 0) {
        static const char abi[] = "\0\0\0\x09"
                                  "arm64-v8a";
        answer(c, abi, 13);
    } else if (!setuid && !runtime) {
        say("zygote: command %s answered with 0\n", args[0]);
        answer(c, "\0\0\0\0", 4);
    } else {
        answer_pid(c, start_app(args, nargs));
    }
}

// Answers every complete request in the buffer; false when the connection
// must be closed.
bool take_requests(zconn &c) {
    static char *args[ARGS_MAX];
    for (;;) {
        char *nl = (char *)memchr(c.buf, '\n', c.n);
        if (!nl) return c.n < ZBUF - 1;
        if (!decimal(c.buf, (size_t)(nl - c.buf))) return false;
        long count = strtol(c.buf, nullptr, 10);
        if (count < 1 || count > ARGS_MAX) return false;
        char *p = nl + 1, *end = c.buf + c.n;
        int got = 0;
        for (; got < count; got++) {
            char *e = (char *)memchr(p, '\n', end - p);
            if (!e) return c.n < ZBUF - 1;
            args[got] = p;
            p = e + 1;
        }
        for (int i = 0; i < count; i++) *(char *)memchr(args[i], '\n', end - args[i]) = 0;
        request(c, args, (int)count);
        if (c.fd < 0) return true;
        c.n = (size_t)(end - p);
        memmove(c.buf, p, c.n);
    }
}

void serve_conn(zconn &c) {
    for (;;) {
        ssize_t r = recv(c.fd, c.buf + c.n, ZBUF - 1 - c.n, MSG_DONTWAIT);
        if (r > 0) {
            c.n += (size_t)r;
            if (c.n < ZBUF - 1) continue;
        } else if (r < 0 && errno == EINTR) {
            continue;
        } else if (r == 0 || errno != EAGAIN) {
            // Requests that arrived whole before the end are still answered.
            take_requests(c);
            if (c.fd >= 0) close(c.fd);
            c.fd = -1;
            return;
        }
        if (!take_requests(c)) {
            close(c.fd);
            c.fd = -1;
            return;
        }
        if (c.fd < 0 || r < 0) return;
    }
}

// Accepts a connection into a free slot; callers that are not system
// processes of this guest, and connections beyond the slots, are closed.
void accept_conn(int lfd) {
    int fd = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    int pid;
    if (!peer_is_system(fd, &pid)) {
        static int said;
        if (said++ < 10)
            say("zygote: connection from pid %d refused: not a system process of this guest\n", pid);
        close(fd);
        return;
    }
    for (zconn &c : g_zconn)
        if (c.fd < 0) {
            c.fd = fd;
            c.n = 0;
            return;
        }
    close(fd);
}
} // namespace

void zygote_listen() {
    const char *mode = getenv("TARVEL_ZYGOTE");
    if (g_runner && !(mode && strcmp(mode, "native") == 0)) g_zlisten = listen_at("/dev/socket/zygote");
}

void zygote_native() {
    const char *mode = getenv("TARVEL_ZYGOTE");
    if (!g_runner || !mode || strcmp(mode, "native") != 0) return;
    char spec[4200], log[4200];
    snprintf(spec, sizeof spec, "%s/zygote.spec", g_specdir);
    snprintf(log, sizeof log, "%s/zygote-main.err", g_logdir);
    static std::string lsof, trace_max;
    spawn_env env{};
    env.set[env.nset++] = "OBJC_DISABLE_INITIALIZE_FORK_SAFETY=YES";
    env.set[env.nset++] = "TARVEL_GUEST_STDIO_NULL=1";
    char real[4096];
    if (!getenv("TARVEL_ABORT_LSOF") && realpath(g_logdir, real)) {
        lsof = std::string("TARVEL_ABORT_LSOF=") + real + "/zygote-lsof.txt";
        env.set[env.nset++] = lsof.c_str();
    }
    const char *trace = getenv("TARVEL_ZYGOTE_TRACE");
    if (trace && *trace) {
        trace_max = std::string("TARVEL_TRACE_MAX=") + trace;
        env.set[env.nset++] = "TARVEL_TRACE=1";
        env.set[env.nset++] = trace_max.c_str();
    }
    int fd = open_log(log);
    g_native_zygote = spawn_runner(spec, fd >= 0 ? fd : 2, fd >= 0 ? fd : 2, env);
    if (fd >= 0) close(fd);
    say("zygote: the real zygote runs as pid %d, log zygote-main.err\n", g_native_zygote);
}

void zygote_fill(pollfd *p) {
    p[POLL_ZYGOTE].fd = g_zlisten;
    for (int i = 0; i < ZCONN_SLOTS; i++) p[POLL_ZCONN + i].fd = g_zconn[i].fd;
    for (int i = 0; i < ZCHILD_SLOTS; i++) p[POLL_ZCHILD + i].fd = g_zchild[i].pid > 0 ? g_zchild[i].fd : -1;
}

void zygote_accept_children(const pollfd *p) {
    for (int i = 0; i < ZCHILD_SLOTS; i++)
        if (p[POLL_ZCHILD + i].fd >= 0 && (p[POLL_ZCHILD + i].revents & POLLIN))
            accept_conn(p[POLL_ZCHILD + i].fd);
}

void zygote_accept(const pollfd *p) {
    if (p[POLL_ZYGOTE].fd >= 0 && (p[POLL_ZYGOTE].revents & POLLIN)) accept_conn(g_zlisten);
}

void zygote_serve(const pollfd *p) {
    for (int i = 0; i < ZCONN_SLOTS; i++)
        if (g_zconn[i].fd >= 0 && p[POLL_ZCONN + i].fd == g_zconn[i].fd && p[POLL_ZCONN + i].revents)
            serve_conn(g_zconn[i]);
}

const char *app_name_of(int pid) {
    for (const app &a : g_apps)
        if (pid > 0 && a.pid == pid) return a.name;
    return nullptr;
}

bool zygote_reaped(int pid, int status) {
    if (pid == g_native_zygote) {
        say("zygote: the real zygote %d exited, status %#x\n", pid, status);
        g_native_zygote = 0;
        return true;
    }
    for (app &a : g_apps)
        if (a.pid == pid) {
            say("zygote: process %d exited, status %#x\n", pid, status);
            a.pid = 0;
            return true;
        }
    for (zchild &z : g_zchild)
        if (z.pid == pid && pid > 0) {
            say("zygote: child zygote %d gone, status %#x\n", pid, status);
            close(z.fd);
            z.fd = -1;
            unlink(z.path);
            z.pid = 0;
            return true;
        }
    return false;
}

void zygote_kill_all() {
    for (const app &a : g_apps)
        if (a.pid > 0) kill(a.pid, SIGKILL);
    for (const zchild &z : g_zchild)
        if (z.pid > 0) kill(z.pid, SIGKILL);
}
