// Figures of the runner's wake-ups, each against the same static glibc
// program run directly under the emulator (its calls then go to the host):
//  - futex ping-pong between two guest threads, 100,000 round trips: the
//    ratio of the times (aim: at most 2x);
//  - epoll_wait wake latency for an eventfd written by another thread:
//    median and 99th percentile, under the runner and directly.
#include "rig.h"

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

namespace {

// The numbers the program printed for the pattern's groups.
std::vector<double> must(const rig::result &r, const std::string &pattern) {
    std::smatch m;
    if (r.status != 0 || !std::regex_search(r.out, m, std::regex(pattern))) {
        fprintf(stderr, "unexpected: %s%s\n", r.out.c_str(), r.err.c_str());
        exit(1);
    }
    std::vector<double> v;
    for (size_t i = 1; i < m.size(); i++) v.push_back(std::stod(m[i]));
    return v;
}

}  // namespace

int main() {
    auto root = rig::make_glibc_root("time-bench", {"guest_wakeups_static"});
    auto under = [&](const char *what, const char *n) {
        return rig::run_guest(root, {"exe /system/bin/guest_wakeups_static", std::string("arg ") + what,
                                     std::string("arg ") + n});
    };
    auto direct = [&](const char *what, const char *n) {
        return rig::run({rig::guest("guest_wakeups_static"), what, n});
    };

    double runner = must(under("pingpong", "100000"), R"(in ([0-9.]+) s)")[0];
    double raw = must(direct("pingpong", "100000"), R"(in ([0-9.]+) s)")[0];
    printf("futex ping-pong: runner %.3f s, direct %.3f s for 100000 round trips; ratio %.2fx (aim: at most 2x)\n",
           runner, raw, runner / raw);

    const char *lat = R"(median ([0-9.]+) us p99 ([0-9.]+) us)";
    auto ru = must(under("epoll", "5000"), lat);
    auto di = must(direct("epoll", "5000"), lat);
    printf("epoll_wait wake latency (eventfd written by another thread, 5000 samples): runner median %.1f us, p99 "
           "%.1f us; direct median %.1f us, p99 %.1f us\n",
           ru[0], ru[1], di[0], di[1]);
    return 0;
}
