// Present latency of guest_hal_service against a bare Binder round trip
// between the same two runner processes, in one run:
//  - present: from the moment the client fixture sends a display command of
//    four layers (a colour layer and three buffers) until the layer list's
//    sequence word shows the new scene, watched from the host (the guest's
//    monotonic clock is the host's);
//  - baseline: a composer call that answers a constant, timed in the client.
// A heartbeat is kept fresh, as by a live display app, so that the service
// publishes and composes nothing itself. Prints medians, 99th percentiles
// and the ratio, with the machine's load.
#include "bench.h"
#include "hal_rig.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <thread>
#include <vector>

namespace {

int64_t mono_ns() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

double pct(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, (size_t)(p * (double)(v.size() - 1) + 0.5))];
}

std::string load() {
    std::ifstream f("/proc/loadavg");
    std::string a, b, c;
    f >> a >> b >> c;
    return a + " " + b + " " + c;
}

} // namespace

int main(int argc, char **argv) {
    int n = argc > 1 ? atoi(argv[1]) : 300;
    hal::system s("bench", {{"ro.tarvel.display_size", "320x480"}});
    s.start();
    int fd = open(s.layers().c_str(), O_RDWR);
    auto *l = (uint8_t *)mmap(nullptr, 7216, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (l == MAP_FAILED) return 1;
    // The host side: the time each sequence value first appeared, and a
    // heartbeat every 100 ms.
    std::vector<int64_t> seen((size_t)(2 * n + 2), 0);
    std::atomic<bool> stop{false};
    std::thread watch([&] {
        int64_t beat = 0;
        uint32_t last = 0;
        while (!stop) {
            uint32_t seq = __atomic_load_n((uint32_t *)(l + 16), __ATOMIC_ACQUIRE);
            int64_t now = mono_ns();
            if (seq != last && !(seq & 1) && seq < seen.size()) seen[seq] = now;
            last = seq;
            if (now - beat > 100000000) {
                timespec t;
                clock_gettime(CLOCK_REALTIME, &t);
                __atomic_store_n((uint64_t *)(l + 32), (uint64_t)t.tv_sec * 1000000000 + (uint64_t)t.tv_nsec,
                                 __ATOMIC_RELEASE);
                beat = now;
            }
        }
    });
    auto r = s.client({"bench", std::to_string(n)}, 900);
    stop = true;
    watch.join();
    if (r.status != 0) {
        fprintf(stderr, "the client failed:\n%s\n%s\n", r.out.c_str(), r.err.c_str());
        return 1;
    }
    std::vector<double> present, reply, call;
    std::regex line("present (\\d+) sent (\\d+) reply (\\d+) call (\\d+)");
    for (auto &text : rig::lines(r.out)) {
        std::smatch m;
        if (!std::regex_match(text, m, line)) continue;
        size_t k = std::stoul(m[1]);
        int64_t sent = std::stoll(m[2]);
        if (2 * k < seen.size() && seen[2 * k] > sent)
            present.push_back((double)(seen[2 * k] - sent) / 1000.0);
        reply.push_back(std::stod(m[3]) / 1000.0);
        call.push_back(std::stod(m[4]) / 1000.0);
    }
    if (present.empty()) return 1;
    double pm = pct(present, 0.5), p99 = pct(present, 0.99), cm = pct(call, 0.5), c99 = pct(call, 0.99);
    printf(
        "hal: %zu presents of 4 layers (of %d): command to new sequence word median %.0f us, 99th percentile "
        "%.0f us (reply median %.0f us)\n",
        present.size(), n, pm, p99, pct(reply, 0.5));
    printf(
        "hal: bare Binder round trip between the same processes: median %.0f us, 99th percentile %.0f us\n",
        cm, c99);
    printf("hal: present / round trip: %.2f (median), %.2f (99th percentile); load %s\n", pm / cm, p99 / c99,
           load().c_str());
    return 0;
}
