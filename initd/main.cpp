// Start-up, the main loop and the socket files of the init daemon.
#include "initd/initd.h"

#include "common/logline.h"
#include "common/sockdir.h"
#include "platform/fd.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// Brings the daemon up, then serves its sockets from a single poll loop. main fills the globals
// below, makes the socket directory and has the other modules open their sockets, which listen_at
// does for the property service. In main_loop the modules put their descriptors into one poll
// array and then act on the results. The order in main matters: listen_at reads g_sockdir, and
// spawn_setup reads the runner and its directories.
const char *g_rootarg;
char g_root[4096];
// Null when the guest root is the sole argument; spawn_setup and service_control then return at
// once.
const char *g_runner;
const char *g_specdir;
const char *g_logdir;
bool g_verbose;
char g_sockdir[96];

static const char USAGE[] = "usage: tarvel_initd <guest root> [<runner> <spec dir> <log dir>]\n";

void say(const char *fmt, ...) {
    char text[2048], line[4 * sizeof text + 16];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    // vsnprintf returns the length the whole message would have had, so it is cut to what text
    // holds: 3000 becomes 2047, and a negative result gives an empty message.
    size_t len = n < 0 ? 0 : (size_t)n < sizeof text ? (size_t)n : sizeof text - 1;
    (void)!write(2, line, tarvel_log_line(line, sizeof line, "[initd] ", text, len));
}

double mono_now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

int listen_at(const char *guest_path) {
    struct sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    if (tarvel_sockdir_entry(g_sockdir, 'p', guest_path, strlen(guest_path), sa.sun_path,
                             sizeof sa.sun_path) != 0) {
        say("%s at %s: %s\n", guest_path, g_sockdir, strerror(ENAMETOOLONG));
        exit(1);
    }
    // bind fails with EADDRINUSE when the name exists, so a socket file left by an earlier run
    // must go first.
    unlink(sa.sun_path);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, (struct sockaddr *)&sa, sizeof sa) != 0 || listen(fd, 64) != 0) {
        say("%s at %s: %s\n", guest_path, sa.sun_path, strerror(errno));
        exit(1);
    }
    // The guest sees a file at the path.
    const char *base = strrchr(guest_path, '/');
    // /dev/socket/property_service splits into dev/socket and property_service, so guest_path must
    // be absolute and have a directory part. If the file cannot be made, the socket is returned
    // all the same.
    std::string parent(guest_path + 1, base);
    int dir = root_dir(parent.c_str(), 0);
    int pf =
        dir >= 0 ? openat(dir, base + 1, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666) : -1;
    if (pf >= 0) close(pf);
    if (dir >= 0) close(dir);
    return fd;
}

static void main_loop() {
    for (;;) {
        reap_children();
        pollfd p[POLL_COUNT];
        // poll skips negative descriptors, so a slot left unfilled stays quiet.
        for (pollfd &e : p) e = {-1, POLLIN, 0};
        propsvc_fill(p);
        zygote_fill(p);
        lmkd_fill(p);
        // The half-second limit keeps reaping, lmkd_tick and the property connections' deadlines
        // going while no descriptor is ready.
        int n = poll(p, POLL_COUNT, 500);
        if (n < 0) {
            if (errno == EINTR) continue;
            say("poll: %s\n", strerror(errno));
            exit(1);
        }
        zygote_accept_children(p);
        lmkd_accept(p);
        lmkd_serve(p);
        lmkd_tick();
        zygote_accept(p);
        zygote_serve(p);
        propsvc_serve(p);
    }
}

int main(int argc, char **argv) {
    if (argc != 2 && argc != 5) {
        fputs(USAGE, stderr);
        return 2;
    }
    if (!realpath(argv[1], g_root)) {
        fputs(USAGE, stderr);
        return 2;
    }
    g_rootarg = argv[1];
    if (argc == 5) {
        g_runner = argv[2];
        g_specdir = argv[3];
        g_logdir = argv[4];
    }
    tarvel_fd_raise_limit(40960);
    signal(SIGPIPE, SIG_IGN);
    stop_handler_install();
    g_verbose = getenv("TARVEL_INITD_VERBOSE") != nullptr;
    lmkd_settings();

    props_start();
    storage_setup();

    // listen_at opens this directory without creating it, so it has to be made before the sockets.
    int dev = root_dir("dev/socket", 0755);
    if (dev >= 0) close(dev);
    // Cleared so that a failure which sets no errno is reported as a name too long.
    errno = 0;
    if (tarvel_sockdir_make(g_root, g_sockdir, sizeof g_sockdir) != 0) {
        say("no socket directory for %s: %s\n", g_root, strerror(errno ? errno : ENAMETOOLONG));
        return 1;
    }
    spawn_setup();
    propsvc_start();
    zygote_listen();
    lmkd_listen();
    zygote_native();
    dns_start();

    char release[92];
    if (!prop_get("ro.build.version.release", release)) strcpy(release, "?");
    say("property service ready in %s (Android %s, %u bytes of properties)\n", g_sockdir, release,
        props_bytes_used());
    main_loop();
}
