// Figures of the runner, each against its baseline in one run:
//  - system-call round trip: 1,000,000 getppid calls through the runner
//    against the same loop of raw svc calls run directly under the emulator;
//  - start-up to exit of a trivial probe under the runner against the probe
//    run directly;
//  - the resident size of a started runner.
#include "bench.h"
#include "rig.h"

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

// Best of n runs, in seconds.
static double best(const std::vector<std::string> &argv, int n) {
    double b = 1e9;
    for (int i = 0; i < n; i++) {
        double t0 = bench_now();
        rig::run(argv);
        b = std::min(b, bench_now() - t0);
    }
    return b;
}

int main() {
    auto root = rig::make_root("bench", {"probe_loop", "probe_sys"});
    std::string loop = rig::spec(root, "loop.spec", {"exe /system/bin/probe_loop", "arg 1000000"});
    std::string trivial = rig::spec(root, "trivial.spec", {"exe /system/bin/probe_loop", "arg 1"});

    double runner = best({rig::runner(), root.path, loop}, 3);
    double raw = best({rig::probe("probe_loop"), "1000000", "svc"}, 3);
    printf("syscall round trip: runner %.3f s, raw svc %.3f s for 1000000 getppid; ratio %.2fx (aim: at most 3x)\n",
           runner, raw, runner / raw);

    double start_runner = best({rig::runner(), root.path, trivial}, 5);
    double start_direct = best({rig::probe("probe_loop"), "1", "svc"}, 5);
    printf("start-up to exit: runner %.1f ms, direct %.1f ms; ratio %.2fx\n", start_runner * 1e3, start_direct * 1e3,
           start_runner / start_direct);

    // A runner whose guest blocks reading its standard input (a pipe kept open).
    std::string wait = rig::spec(root, "wait.spec", {"exe /system/bin/probe_sys", "arg 63:0:@buffer-space:4"});
    int in[2];
    if (pipe(in) != 0) return 1;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        close(in[1]);
        execl(rig::runner().c_str(), rig::runner().c_str(), root.path.c_str(), wait.c_str(), (char *)nullptr);
        _exit(127);
    }
    close(in[0]);
    usleep(1500000);
    long rss = bench_rss_kib(pid);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(in[1]);
    printf("resident size of a started runner: %.1f MiB\n", rss / 1024.0);
    return 0;
}
