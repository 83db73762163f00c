// Figures of the runner, each against its baseline in one run, the two
// taking turns, best of several:
//  - system-call round trip: 1,000,000 getppid calls through the runner
//    against the same loop of raw svc calls run directly under the emulator;
//  - start-up to exit of a trivial probe under the runner against the floor
//    of this design: a program run directly that only reserves the same 4 GiB
//    window and exits; the runner started as the init daemon starts runners
//    (its descriptor table grown before the exec) and as a shell starts it;
//    beside them the same floor as a dynamically linked C program, as the
//    runner must be, which tells the C library's own start from the runner's;
//  - the resident size of a started runner whose guest waits, against that
//    of the floor program waiting.
#include "bench.h"
#include "platform/fd.h"
#include "rig.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Seconds from the fork to the end of argv, its output to /dev/null; with
// grown, the child grows its descriptor table before the exec.
double once(const std::vector<std::string> &argv, bool grown = true) {
    double t0 = bench_now();
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0), dup2(null, 1), dup2(null, 2);
        close_range(3, ~0u, 0);
        if (grown) tarvel_fd_grow_table();
        std::vector<char *> av;
        for (auto &a : argv) av.push_back((char *)a.c_str());
        av.push_back(nullptr);
        execv(av[0], av.data());
        _exit(127);
    }
    waitpid(pid, nullptr, 0);
    return bench_now() - t0;
}

// Best of n turns of each, in seconds.
std::pair<double, double> best(const std::vector<std::string> &a, const std::vector<std::string> &b, int n) {
    double x = 1e9, y = 1e9;
    for (int i = 0; i < n; i++) {
        x = std::min(x, once(a));
        y = std::min(y, once(b));
    }
    return {x, y};
}

// Whether the process's main thread is blocked reading descriptor 0 (the
// host's read is call 0).
bool reading_stdin(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/syscall");
    std::string nr, fd;
    return f >> nr >> fd && nr == "0" && fd == "0x0";
}

// The resident size, in KiB, of argv started with a pipe as its standard
// input, once it waits on it.
long resident(const std::vector<std::string> &argv) {
    int in[2];
    if (pipe(in) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        close(in[1]);
        std::vector<char *> av;
        for (auto &a : argv) av.push_back((char *)a.c_str());
        av.push_back(nullptr);
        execv(av[0], av.data());
        _exit(127);
    }
    close(in[0]);
    for (int i = 0; i < 300 && !reading_stdin(pid); i++) usleep(100000);
    usleep(200000);
    long rss = bench_rss_kib(pid);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(in[1]);
    return rss;
}

}  // namespace

int main() {
    auto root = rig::make_root("bench", {"probe_loop", "probe_sys"});
    std::string loop = rig::spec(root, "loop.spec", {"exe /system/bin/probe_loop", "arg 1000000"});
    std::string trivial = rig::spec(root, "trivial.spec", {"exe /system/bin/probe_loop", "arg 1"});

    auto [runner, raw] = best({rig::runner(), root.path, loop}, {rig::probe("probe_loop"), "1000000", "svc"}, 3);
    printf("syscall round trip: runner %.3f s, raw svc %.3f s for 1000000 getppid; ratio %.2fx (aim: at most 3x)\n",
           runner, raw, runner / raw);

    // Four take turns: the runner as the init daemon starts it, the floor,
    // the floor linked dynamically, and the runner from a shell, whose small
    // descriptor table the runner must grow while the emulator's threads
    // share it. Fifteen turns: a loaded machine's noise only ever adds.
    double start = 1e9, floor = 1e9, dyn = 1e9, shell = 1e9;
    for (int i = 0; i < 15; i++) {
        // Inside the guest's host sandbox, as every starter starts a runner.
        start = std::min(start, once(rig::confined({rig::runner(), root.path, trivial})));
        floor = std::min(floor, once({rig::probe("probe_floor")}));
        dyn = std::min(dyn, once({rig::aarch64_built("bench/guest/floor_dyn")}));
        shell = std::min(shell, once({rig::runner(), root.path, trivial}, false));
    }
    printf("start-up to exit: runner %.1f ms, floor %.1f ms; ratio %.2fx (aim: at most 1.5x)\n", start * 1e3,
           floor * 1e3, start / floor);
    printf(
        "start-up to exit of the floor linked dynamically, as the runner is: %.1f ms (the C library's start "
        "%.1f ms); the runner %.2fx of it, %.1f ms of its own\n",
        dyn * 1e3, (dyn - floor) * 1e3, start / dyn, (start - dyn) * 1e3);
    printf("start-up to exit from a shell's descriptor table: runner %.1f ms; ratio %.2fx\n", shell * 1e3,
           shell / floor);

    // A runner whose guest blocks reading its standard input, and the floor
    // program doing the same.
    std::string wait = rig::spec(root, "wait.spec", {"exe /system/bin/probe_sys", "arg 63:0:@buffer-space:4"});
    long r = 1l << 40, f = 1l << 40;
    for (int i = 0; i < 3; i++) {
        r = std::min(r, resident({rig::runner(), root.path, wait}));
        f = std::min(f, resident({rig::probe("probe_floor"), "wait"}));
    }
    printf("resident size of a started runner: %.1f MiB, floor %.1f MiB; %.1f MiB above it (aim: at most 8 MiB)\n",
           r / 1024.0, f / 1024.0, (r - f) / 1024.0);
    return 0;
}
