// Figures of guest processes, threads and signals: a glibc program under the
// runner against the same program run directly under the emulator, in one
// run, every figure once a round, best of three rounds:
//  - a thread created and joined, 2,000 times;
//  - a fork whose child exits at once, waited for, 200 times, and the same
//    of the start-up floor (a program run directly that only reserves the
//    runner's 4 GiB window), the share of the window alone;
//  - fork, exec and exit of a small program, 50 times, one child at a time,
//    and the same less one runner start-up a spawn (a runner started to run
//    the same small program to its exit, ten times a round), against the
//    direct spawn;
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

struct figure {
    const char *what, *each, *aim;
    int count;
    std::vector<std::string> args;
};

// A figure's two command lines and its times.
struct runs {
    std::vector<std::string> under, direct;
    double runner = 1e9, directly = 1e9;  // the best of the rounds
};

const int ROUNDS = 3, SPAWNS = 50, STARTS = 10;

}  // namespace

int main() {
    auto root = rig::make_glibc_root("proc-bench", {"guest_proc_static"});
    const std::string prog = rig::guest("guest_proc_static");
    const std::vector<figure> figs = {
        {"thread create+join", "thread", " (aim: at most 2x)", 2000, {"join", "2000"}},
        {"fork+exit+wait", "fork", " (aim: at most 2x)", 200, {"fork", "200"}},
        {"fork+exec+exit", "spawn", "", SPAWNS, {"spawn", std::to_string(SPAWNS), "/system/bin/guest_proc_static"}},
        {"runner start-up", "start", "", STARTS, {"exit", "0"}},
        {"signal round trip", "signal", "", 100000, {"raise", "100000"}},
    };
    std::vector<runs> t(figs.size());
    for (size_t i = 0; i < figs.size(); i++) {
        std::vector<std::string> spec = {"exe /system/bin/guest_proc_static"};
        t[i].direct = {prog};
        for (auto &a : figs[i].args) {
            spec.push_back("arg " + a);
            t[i].direct.push_back(a == "/system/bin/guest_proc_static" ? prog : a);
        }
        t[i].under = {rig::runner(), root.path, rig::spec(root, std::string(figs[i].each) + ".spec", spec)};
    }
    const size_t FORK = 1, SPAWN = 2, START = 3;
    runs &spawn = t[SPAWN], &start = t[START];
    const std::vector<std::string> floor_fork = {rig::probe("probe_floor"), "fork", figs[FORK].args[1]};
    double floor = 1e9;
    for (int round = 0; round < ROUNDS; round++) {
        for (size_t i = 0; i < figs.size(); i++) {
            // A start-up is a run to its exit, so many of them count.
            int n = i == START ? STARTS : 1;
            double r = 0, d = 0;
            for (int k = 0; k < n; k++) r += timed(t[i].under), d += timed(t[i].direct);
            t[i].runner = std::min(t[i].runner, r);
            t[i].directly = std::min(t[i].directly, d);
            if (i == FORK) floor = std::min(floor, timed(floor_fork));
        }
    }
    for (size_t i = 0; i < figs.size(); i++) {
        if (i == START) continue;
        const figure &f = figs[i];
        printf("%s, %d times: runner %.2f s, directly %.2f s; ratio %.2fx%s; per %s %.1f us under the runner, %.1f "
               "us directly\n",
               f.what, f.count, t[i].runner, t[i].directly, t[i].runner / t[i].directly, f.aim, f.each,
               t[i].runner * 1e6 / f.count, t[i].directly * 1e6 / f.count);
    }
    const figure &f = figs[FORK];
    printf("fork+exit+wait of the start-up floor, %d times: %.2f s, per fork %.1f us; the runner's %.2fx of it, "
           "directly %.2fx\n",
           f.count, floor, floor * 1e6 / f.count, t[FORK].runner / floor, t[FORK].directly / floor);
    // The best spawn less the best start-up: a difference of two bests, as a
    // best difference of one round would take the round's noise for a figure.
    double beyond = spawn.runner / SPAWNS - start.runner / STARTS, direct = spawn.directly / SPAWNS;
    printf("fork+exec+exit beyond one runner start-up (best %.1f ms): %.1f ms a spawn, directly %.1f ms; ratio "
           "%.2fx (aim: at most 2x)\n",
           start.runner / STARTS * 1e3, beyond * 1e3, direct * 1e3, beyond / direct);
    return 0;
}
