// Memory figures of the runner, each against the same probe run directly
// under the emulator in the same run:
//  - mmap, touch and munmap of 1,000 regions of 64 KiB: the ratio of times
//    (aim: at most 2x);
//  - a guest that maps 1 GiB and touches one byte per MiB: the resident size
//    under the runner beyond the same guest's run directly, and what the
//    mapping itself adds on each side (against a guest that maps nothing).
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

// Best of n runs, in seconds; -1 when a run failed.
static double best(const std::vector<std::string> &argv, int n) {
    double b = 1e9;
    for (int i = 0; i < n; i++) {
        double t0 = bench_now();
        if (rig::run(argv).status != 0) return -1;
        b = std::min(b, bench_now() - t0);
    }
    return b;
}

// Starts argv, waits for its "ready" line and returns its resident KiB.
static long resident_when_ready(const std::vector<std::string> &argv) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        close(in[1]);
        close(out[0]);
        std::vector<char *> av;
        for (auto &a : argv) av.push_back((char *)a.c_str());
        av.push_back(nullptr);
        execv(av[0], av.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    char buf[16];
    long rss = read(out[0], buf, sizeof buf) > 0 ? bench_rss_kib(pid) : -1;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(in[1]);
    close(out[0]);
    return rss;
}

int main() {
    auto root = rig::make_root("mm-bench", {"probe_mmbench"});
    std::string loop =
        rig::spec(root, "loop.spec", {"exe /system/bin/probe_mmbench", "arg loop", "arg 1000"});
    std::string none = rig::spec(root, "none.spec", {"exe /system/bin/probe_mmbench", "arg loop", "arg 0"});
    // Start-up is the same for both sides' empty runs and is taken off.
    double runner = best({rig::runner(), root.path, loop}, 3) - best({rig::runner(), root.path, none}, 3);
    double direct = best({rig::probe("probe_mmbench"), "loop", "1000", "svc"}, 3) -
                    best({rig::probe("probe_mmbench"), "loop", "0", "svc"}, 3);
    printf(
        "mmap/touch/munmap of 1000 x 64 KiB: runner %.1f ms, direct %.1f ms; ratio %.2fx (aim: at most 2x)\n",
        runner * 1e3, direct * 1e3, runner / direct);

    auto sparse = [&](const char *mib) {
        std::string spec =
            rig::spec(root, std::string("sparse") + mib + ".spec",
                      {"exe /system/bin/probe_mmbench", "arg sparse", std::string("arg ") + mib});
        return resident_when_ready({rig::runner(), root.path, spec}) / 1024.0;
    };
    auto sparse_direct = [&](const char *mib) {
        return resident_when_ready({rig::probe("probe_mmbench"), "sparse", mib, "svc"}) / 1024.0;
    };
    double r1 = sparse("1024"), r0 = sparse("0"), d1 = sparse_direct("1024"), d0 = sparse_direct("0");
    printf(
        "1 GiB mapped sparsely: resident %.1f MiB under the runner, %.1f MiB directly: %.1f MiB beyond the "
        "guest's own (ratio %.2fx); the mapping adds %.1f MiB under the runner, %.1f MiB directly\n",
        r1, d1, r1 - d1, r1 / d1, r1 - r0, d1 - d0);
    return 0;
}
