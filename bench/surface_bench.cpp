// The surface layer's figure: create, map, write and release of a 1080x1920
// BGRA surface, per cycle, against the same cycle on a plain memfd of the
// same size (create, size, map, write, unmap, close), in one run.
#include "bench.h"
#include "platform/surface.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr uint32_t W = 1080, H = 1920, BGRA = 0x42475241;
constexpr int kCycles = 200, kRounds = 5;
size_t g_len; // the surface's rows, which the memfd gets too

// Each cycle writes every byte of the pixels once, as a producer of a frame would.
bool surface_cycle(uint8_t v) {
    tarvel_surface *s = tarvel_surface_create({W, H, 4, BGRA, 0, 0});
    if (!s) return false;
    tarvel_surface_lock(s, 0, nullptr);
    memset(tarvel_surface_base(s), v, g_len);
    tarvel_surface_unlock(s, 0, nullptr);
    tarvel_surface_release(s);
    return true;
}

bool memfd_cycle(uint8_t v) {
    size_t len = g_len;
    int fd = memfd_create("bench", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, (off_t)len) != 0) return false;
    void *p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return false;
    memset(p, v, len);
    munmap(p, len);
    close(fd);
    return true;
}

// Best of kRounds rounds of kCycles cycles, in seconds per cycle; -1 on a failure.
double per_cycle(bool (*cycle)(uint8_t)) {
    double best = 1e9;
    for (int r = 0; r < kRounds; r++) {
        double t0 = bench_now();
        for (int i = 0; i < kCycles; i++)
            if (!cycle((uint8_t)i)) return -1;
        best = std::min(best, (bench_now() - t0) / kCycles);
    }
    return best;
}

} // namespace

int main() {
    // A directory of the benchmark's own, so that its sweeps meet nobody's surfaces.
    char dir[] = "/dev/shm/tarvel-surface-bench-XXXXXX";
    if (!mkdtemp(dir)) {
        perror("mkdtemp");
        return 1;
    }
    setenv("TARVEL_SURFACES", dir, 1);
    if (tarvel_surface *s = tarvel_surface_create({W, H, 4, BGRA, 0, 0})) {
        g_len = (size_t)tarvel_surface_bytes_per_row(s) * H;
        tarvel_surface_release(s);
    }
    double surface = g_len ? per_cycle(surface_cycle) : -1, memfd = g_len ? per_cycle(memfd_cycle) : -1;
    std::string rm = std::string("rm -rf ") + dir;
    if (system(rm.c_str()) != 0) fprintf(stderr, "cannot remove %s\n", dir);
    if (!g_len || surface < 0 || memfd < 0) {
        perror("cycle");
        return 1;
    }
    printf("create/map/write/release of a %ux%u BGRA surface: %.3f ms per cycle; plain memfd %.3f ms; "
           "ratio %.2fx\n",
           W, H, surface * 1e3, memfd * 1e3, surface / memfd);
    return 0;
}
