// Figures of guest processes, threads and signals: a glibc program under the
// runner against the same program run directly under the emulator, in one
// run each:
//  - fork, exec and exit of a small program, 200 times, one child at a time;
//  - a thread created and joined, 10,000 times;
//  - a signal the thread sends itself, its handler and the return, 100,000
//    times.
#include "bench.h"
#include "rig.h"

#include <time.h>

#include <cstdio>
#include <string>
#include <vector>

// Seconds taken by one run; false (with its output) when it did not end well.
static bool timed(const std::vector<std::string> &argv, double *secs) {
    double t0 = bench_now();
    rig::opts o;
    o.timeout_s = 900;
    auto r = rig::run(argv, o);
    *secs = bench_now() - t0;
    if (r.status == 0) return true;
    fprintf(stderr, "run failed (status %d):\n%s%s\n", r.status, r.out.c_str(), r.err.c_str());
    return false;
}

int main() {
    auto root = rig::make_glibc_root("proc-bench", {"guest_proc_static"});
    const std::string prog = rig::guest("guest_proc_static");
    struct figure {
        const char *what;
        std::vector<std::string> args;
        int count;
        const char *each;
    } figures[] = {
        {"fork+exec+exit", {"spawn", "200", "/system/bin/guest_proc_static"}, 200, "spawn"},
        {"thread create+join", {"join", "10000"}, 10000, "thread"},
        {"signal round trip", {"raise", "100000"}, 100000, "signal"},
    };
    for (auto &f : figures) {
        std::vector<std::string> spec = {"exe /system/bin/guest_proc_static"};
        std::vector<std::string> direct = {prog};
        for (auto &a : f.args) {
            spec.push_back("arg " + a);
            direct.push_back(a == "/system/bin/guest_proc_static" ? prog : a);
        }
        double under, base;
        if (!timed({rig::runner(), root.path, rig::spec(root, f.args[0] + ".spec", spec)}, &under) ||
            !timed(direct, &base))
            return 1;
        printf("%s, %d times: runner %.2f s, directly %.2f s; ratio %.2fx; per %s %.1f us under the runner, %.1f us "
               "directly\n",
               f.what, f.count, under, base, under / base, f.each, under * 1e6 / f.count, base * 1e6 / f.count);
    }
    return 0;
}
