// Figure of the warm-up tool: warming a tree of 2,000 signed files of 1 MiB
// (registration, every page brought in, the mark written), in files per
// second with one and with four jobs, against a plain read of the same files
// with as many threads.
#include "bench.h"
#include "common/codesig.h"
#include "rig.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int FILES = 2000;
constexpr size_t SIZE = 1 << 20;

std::vector<std::string> g_files;

void make_tree(const std::string &dir) {
    std::vector<unsigned char> data(SIZE), attr(tarvel_codesig_attr_size(SIZE));
    uint64_t x = 88172645463325252ull;
    for (int i = 0; i < FILES; i++) {
        for (size_t j = 0; j < SIZE; j += 8) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            memcpy(&data[j], &x, 8);
        }
        char name[64];
        snprintf(name, sizeof name, "/d%02d/lib%04d.so", i % 40, i);
        std::string path = dir + name;
        mkdir((dir + std::string(name, 4)).c_str(), 0755);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || write(fd, data.data(), SIZE) != (ssize_t)SIZE) {
            perror(path.c_str());
            exit(1);
        }
        close(fd);
        struct stat st;
        stat(path.c_str(), &st);
        tarvel_codesig_make(data.data(), SIZE, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, attr.data());
        if (setxattr(path.c_str(), "user.tarvel.codesig", attr.data(), attr.size(), 0) != 0) {
            perror("setxattr");
            exit(1);
        }
        g_files.push_back(path);
    }
}

// Every file read whole with plain reads, by this many threads.
double plain_read(int threads) {
    std::atomic<size_t> next{0};
    double t0 = bench_now();
    std::vector<std::thread> v;
    for (int t = 0; t < threads; t++)
        v.emplace_back([&] {
            std::vector<char> buf(128 << 10);
            for (size_t i; (i = next++) < g_files.size();) {
                int fd = open(g_files[i].c_str(), O_RDONLY | O_CLOEXEC);
                while (read(fd, buf.data(), buf.size()) > 0) {
                }
                close(fd);
            }
        });
    for (auto &t : v) t.join();
    return bench_now() - t0;
}

// One run of the tool over the tree, every file unmarked first, as in the
// first run of a boot.
double codewarm(const std::string &dir, int jobs) {
    for (auto &f : g_files) removexattr(f.c_str(), "user.tarvel.warm");
    double t0 = bench_now();
    rig::result r = rig::run({rig::host_program("tools/tarvel_codewarm"), "-j", std::to_string(jobs), dir});
    double t = bench_now() - t0;
    char want[64];
    snprintf(want, sizeof want, "codewarm: %d signed files, %d mapped, 0 not", FILES, FILES);
    if (r.status != 0 || r.out.rfind(want, 0) != 0) {
        fprintf(stderr, "codewarm bench: unexpected run: %s%s\n", r.out.c_str(), r.err.c_str());
        exit(1);
    }
    return t;
}

// Processor seconds used so far by this process (who) or its ended children.
double cpu_s(int who) {
    rusage u;
    getrusage(who, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct timing {
    double wall, cpu;
};

// Best wall time of n runs of f, and the processor time of that run.
template <typename F> timing best_of(int n, int who, F f) {
    timing b{1e9, 0};
    for (int i = 0; i < n; i++) {
        double c0 = cpu_s(who), w = f(), c = cpu_s(who) - c0;
        if (w < b.wall) b = {w, c};
    }
    return b;
}

void print_load(const char *when) {
    double l[3];
    if (getloadavg(l, 3) == 3) printf("load %s: %.2f %.2f %.2f\n", when, l[0], l[1], l[2]);
}

} // namespace

int main() {
    std::string dir = rig::scratch("codewarm-bench");
    make_tree(dir);
    print_load("before");
    // Once over everything, so that every run finds the files in the cache.
    plain_read(4);
    for (int jobs : {1, 4}) {
        timing base = best_of(3, RUSAGE_SELF, [&] { return plain_read(jobs); });
        timing warm = best_of(3, RUSAGE_CHILDREN, [&] { return codewarm(dir, jobs); });
        printf(
            "warming %d files of 1 MiB with -j %d: %.3f s (%.2f s of processor), %.0f files/s; plain read "
            "with "
            "%d thread%s: %.3f s (%.2f s of processor), %.0f files/s; ratio %.2fx (processor time %.2fx)\n",
            FILES, jobs, warm.wall, warm.cpu, FILES / warm.wall, jobs, jobs > 1 ? "s" : "", base.wall,
            base.cpu, FILES / base.wall, warm.wall / base.wall, warm.cpu / base.cpu);
    }
    print_load("after");
    rig::scratch("codewarm-bench");
    return 0;
}
