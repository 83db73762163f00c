// Figures of guest processes, threads and signals: a glibc program under the
// runner against the same program run directly under the emulator, the two
// runs taking turns, best of three each:
//  - a thread created and joined, 2,000 times;
//  - a fork whose child exits at once, waited for, 200 times;
//  - fork, exec and exit of a small program, 50 times, one child at a time,
//    less one runner start-up each (a runner started to run the same small
//    program to its exit), against the direct spawn;
//  - a signal the thread sends itself, its handler and the return, 100,000
//    times.
#include "bench.h"
#include "rig.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Seconds taken by one run; exits (with the run's output) when it did not end well.
double timed(const std::vector<std::string> &argv) {
    double t0 = bench_now();
    rig::opts o;
    o.timeout_s = 900;
    auto r = rig::run(argv, o);
    double secs = bench_now() - t0;
    if (r.status == 0) return secs;
    fprintf(stderr, "run failed (status %d):\n%s%s\n", r.status, r.out.c_str(), r.err.c_str());
    exit(1);
}

struct pair {
    double runner = 1e9, direct = 1e9;
};

const int ROUNDS = 3;

}  // namespace

int main() {
    auto root = rig::make_glibc_root("proc-bench", {"guest_proc_static"});
    const std::string prog = rig::guest("guest_proc_static");
    // One figure: the program with args, under the runner and directly, in turns.
    auto measure = [&](const std::string &name, const std::vector<std::string> &args) {
        std::vector<std::string> spec = {"exe /system/bin/guest_proc_static"};
        std::vector<std::string> direct = {prog};
        for (auto &a : args) {
            spec.push_back("arg " + a);
            direct.push_back(a == "/system/bin/guest_proc_static" ? prog : a);
        }
        std::vector<std::string> under = {rig::runner(), root.path, rig::spec(root, name + ".spec", spec)};
        pair p;
        for (int i = 0; i < ROUNDS; i++) {
            p.runner = std::min(p.runner, timed(under));
            p.direct = std::min(p.direct, timed(direct));
        }
        return p;
    };
    auto line = [](const char *what, int count, const char *each, pair p, const char *aim) {
        printf("%s, %d times: runner %.2f s, directly %.2f s; ratio %.2fx%s; per %s %.1f us under the runner, %.1f "
               "us directly\n",
               what, count, p.runner, p.direct, p.runner / p.direct, aim, each, p.runner * 1e6 / count,
               p.direct * 1e6 / count);
    };

    line("thread create+join", 2000, "thread", measure("join", {"join", "2000"}), " (aim: at most 2x)");
    line("fork+exit+wait", 200, "fork", measure("fork", {"fork", "200"}), " (aim: at most 2x)");

    const int spawns = 50;
    pair spawn = measure("spawn", {"spawn", std::to_string(spawns), "/system/bin/guest_proc_static"});
    pair start = measure("start", {"exit", "0"});
    line("fork+exec+exit", spawns, "spawn", spawn, "");
    double beyond = spawn.runner / spawns - start.runner, direct = spawn.direct / spawns;
    printf("fork+exec+exit beyond one runner start-up (%.1f ms): %.1f ms a spawn, directly %.1f ms; ratio %.2fx "
           "(aim: at most 2x)\n",
           start.runner * 1e3, beyond * 1e3, direct * 1e3, beyond / direct);

    line("signal round trip", 100000, "signal", measure("raise", {"raise", "100000"}), "");
    return 0;
}
