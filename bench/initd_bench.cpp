// Figures of the init daemon, each against its baseline in one run:
//  - a property set over the property service followed by the wake of a
//    waiter in another process (futex on the record's serial in its own
//    mapping of the area): median and 99th percentile, against the same
//    waiter woken by a plain store and wake on a shared mapping;
//  - an app start through the zygote front end, from the request to the
//    child's first system call, against starting the same runner directly.
#include "area_format.h"
#include "initd_rig.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace initd;

namespace {
double pct(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, (size_t)(p * (double)v.size()))];
}

// A waiter process: each time the word changes it writes one byte.
pid_t waiter(volatile uint32_t *word, int out, int n) {
    pid_t pid = fork();
    if (pid == 0) {
        uint32_t seen = *word;
        for (int i = 0; i < n; i++) {
            while (*word == seen) syscall(SYS_futex, word, FUTEX_WAIT, seen, nullptr, nullptr, 0);
            seen = *word;
            (void)!write(out, "w", 1);
        }
        _exit(0);
    }
    return pid;
}

// Round trips of change() followed by the waiter's byte.
template <class F> std::vector<double> round_trips(volatile uint32_t *word, int n, F change) {
    int p[2];
    if (pipe(p) != 0) return {};
    pid_t w = waiter(word, p[1], n);
    usleep(100000);
    std::vector<double> t;
    char c;
    for (int i = 0; i < n; i++) {
        double t0 = now();
        change(i);
        if (read(p[0], &c, 1) != 1) break;
        t.push_back(now() - t0);
    }
    waitpid(w, nullptr, 0);
    close(p[0]);
    close(p[1]);
    return t;
}

void property_wake() {
    guest g = make_guest("bench-wake");
    running d = start(g);
    setprop(d.sockdir, "bench.wake", "start");
    int fd = open(g.area().c_str(), O_RDONLY);
    struct stat st;
    fstat(fd, &st);
    uint8_t *m = (uint8_t *)mmap(nullptr, st.st_size, PROT_READ, MAP_SHARED, fd, 0);
    uint32_t rec = area::read(g.area()).find("bench.wake").offset;
    const int n = 2000;
    auto set = round_trips((volatile uint32_t *)(m + 128 + rec), n,
                           [&](int i) { setprop(d.sockdir, "bench.wake", std::to_string(i)); });

    uint32_t *shared =
        (uint32_t *)mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    auto raw = round_trips(shared, n, [&](int) {
        __atomic_add_fetch(shared, 2, __ATOMIC_RELEASE);
        syscall(SYS_futex, shared, FUTEX_WAKE, INT32_MAX, nullptr, nullptr, 0);
    });
    printf(
        "property set and wake: median %.1f us, p99 %.1f us; plain shared wake: median %.1f us, p99 %.1f us; "
        "ratio %.1fx (median)\n",
        pct(set, 0.5) * 1e6, pct(set, 0.99) * 1e6, pct(raw, 0.5) * 1e6, pct(raw, 0.99) * 1e6,
        pct(set, 0.5) / pct(raw, 0.5));
    munmap(m, st.st_size);
    close(fd);
}

// Seconds until the first byte arrives on fd.
double first_byte(int fd, double t0) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 60000) <= 0) return -1;
    return now() - t0;
}

void app_start() {
    guest g = make_guest("bench-zygote", {{"ro.build.version.release", "14"}}, {"probe_sys"});
    // The program's first system call writes one byte to its standard output.
    const std::string spec = "exe /system/bin/probe_sys\narg 64:1:@s:1\narg 93:0\n";
    rig::write_file(g.specdir + "/zygote-child.spec", spec);
    running d = start(g, {.runner = true});
    pose(d.sockdir, getpid(), 1000);
    std::string direct_spec =
        rig::spec(g.root, "direct.spec", {"exe /system/bin/probe_sys", "arg 64:1:@s:1", "arg 93:0"});
    const int n = 10;
    std::vector<double> zygote, direct;
    int conn = connect_to(d.sockdir, 'p', "/dev/socket/zygote");
    // The two ways take turns, so that both meet the machine in the same state.
    for (int i = 1; i <= n; i++) {
        // The app's standard output is a FIFO here, so that its first byte is seen at once.
        std::string out = g.logdir + "/zygote-" + std::to_string(i) + ".out";
        unlink(out.c_str());
        mkfifo(out.c_str(), 0644);
        int fifo = open(out.c_str(), O_RDONLY | O_NONBLOCK);
        std::string req = "2\n--runtime-args\n--nice-name=bench\n";
        double t0 = now();
        send(conn, req.data(), req.size(), MSG_NOSIGNAL);
        zygote.push_back(first_byte(fifo, t0));
        close(fifo);
        pid_t app = (pid_t)get_be32(read_n(conn, 5), 0);
        d.wait_for("process " + std::to_string(app) + " exited");

        int p[2];
        if (pipe(p) != 0) return;
        t0 = now();
        pid_t pid = fork();
        if (pid == 0) {
            dup2(p[1], 1);
            execl(rig::runner().c_str(), rig::runner().c_str(), g.root.path.c_str(), direct_spec.c_str(),
                  (char *)nullptr);
            _exit(127);
        }
        close(p[1]);
        direct.push_back(first_byte(p[0], t0));
        close(p[0]);
        waitpid(pid, nullptr, 0);
    }
    close(conn);
    printf("app start to its first system call: through the zygote %.1f ms, runner started directly %.1f ms "
           "(medians of %d); ratio %.2fx\n",
           pct(zygote, 0.5) * 1e3, pct(direct, 0.5) * 1e3, n, pct(zygote, 0.5) / pct(direct, 0.5));
}
} // namespace

int main() {
    property_wake();
    app_start();
    return 0;
}
