// A JIT's write-run-write cycle under the runner against the same program run
// directly under the emulator, in one run: guest_jitcycle writes methods into
// writable and executable memory (a code cache's two heaps far apart in one
// reservation), runs each as soon as it is written while older ones keep
// running, and patches older ones now and then; once on the main thread
// alone and once with two more threads calling the methods meanwhile. The
// programs take turns for 3 rounds (or as many as the second argument says),
// the least of each counts. Figures: the whole run, and the JIT work alone
// (less each way's run of a single method, the start-up floor). Aim: the
// work alone within 2x of directly.
// Usage: jit_bench [methods [rounds]].
#include "bench.h"
#include "rig.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace {

long stat_of(const std::string &err, const std::string &name) {
    std::smatch m;
    return std::regex_search(err, m, std::regex(name + "[= ](\\d+)")) ? std::stol(m[1]) : -1;
}

struct way {
    way(std::vector<std::string> a, bool r) : args(std::move(a)), runner(r) {}
    std::vector<std::string> args;
    bool runner;
    double best = 1e9;
    rig::result last;
};

void run_once(const rig::root &root, way &w) {
    std::vector<std::string> spec = {"exe /system/bin/guest_jitcycle_static", "uid 10057"};
    for (auto &a : w.args) spec.push_back("arg " + a);
    rig::opts o;
    o.timeout_s = 1800;
    double t0 = bench_now();
    if (w.runner) {
        o.env = {"TARVEL_STATS=1"};
        w.last = rig::run_guest(root, spec, o);
    } else {
        std::vector<std::string> argv = {"/system/bin/guest_jitcycle_static"};
        argv.insert(argv.end(), w.args.begin(), w.args.end());
        w.last = rig::run_direct(root, argv, o);
    }
    w.best = std::min(w.best, bench_now() - t0);
}

}  // namespace

int main(int argc, char **argv) {
    std::string methods = argc > 1 ? argv[1] : "6000";
    int rounds = argc > 2 ? std::max(1, atoi(argv[2])) : 3;
    auto root = rig::make_glibc_root("jit-bench", {"guest_jitcycle_static"});
    printf("load average: %s", rig::read_file("/proc/loadavg").c_str());
    // Each figure's runs: runner, directly, and the floors of both.
    std::vector<way> ways = {{{methods}, true}, {{methods}, false},     {{"1"}, true},
                             {{"1"}, false},    {{methods, "2"}, true}, {{methods, "2"}, false}};
    for (int r = 0; r < rounds; r++)
        for (way &w : ways) run_once(root, w);
    bool ok = true;
    for (size_t i = 0; i < ways.size(); i += 2) {
        const way &a = ways[i], &d = ways[i + 1];
        if (a.last.status != 0 || d.last.status != 0 || a.last.out != d.last.out ||
            a.last.out.find("mismatches=0 ") == std::string::npos) {
            fprintf(stderr, "jit bench: the runs differ or fail: runner %d %s%s\ndirectly %d %s%s\n",
                    a.last.status, a.last.out.c_str(), a.last.err.c_str(), d.last.status, d.last.out.c_str(),
                    d.last.err.c_str());
            ok = false;
        }
    }
    if (!ok) return 1;
    const way &floor_r = ways[2], &floor_d = ways[3];
    auto figure = [&](const char *what, const way &a, const way &d) {
        double work_r = a.best - floor_r.best, work_d = std::max(d.best - floor_d.best, 1e-3);
        printf("%s, %s methods: runner %.2f s, directly %.2f s, ratio %.2fx; the JIT work alone %.2f s "
               "against %.2f s, ratio %.2fx (aim: at most 2x); pages made executable %ld times, writable "
               "%ld times\n",
               what, methods.c_str(), a.best, d.best, a.best / d.best, work_r, work_d, work_r / work_d,
               stat_of(a.last.err, "switched to executable"), stat_of(a.last.err, "back to writable"));
    };
    figure("one thread", ways[0], ways[1]);
    figure("with two calling threads", ways[4], ways[5]);
    printf("start-up floor: runner %.2f s, directly %.2f s\n", floor_r.best, floor_d.best);
    return 0;
}
