// The mapping statistics report: guest mappings by kind and by file, with
// the memory each kind really holds (dirty or swapped out) from the host's
// page accounting.
#include "runner/dbt/dbt.h"
#include "runner/linux/code.h"
#include "runner/linux/space.h"
#include "runner/linux/state.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Prints a memory report to standard error from two sources: the guest book says what each range
// is, and the host's smaps says how much of it is dirty or swapped. tarvel_mapstats copies the
// book's records under its lock, lets go, totals mapped bytes, then sorts the copy so that kind_at
// can look up the start of each host region. The copy and the per-path table are static and filled
// anew on each call.
constexpr int MAX_RECORDS = 16384;
constexpr double MB = 1048576.0;

const char *const SHORT_LABEL[MS_NKINDS] = {
    "data", "native code", "low data", "low code", "file", "low file", "", "", "shared"};

tarvel_range g_copy[MAX_RECORDS];
uint64_t g_path_bytes[TARVEL_MS_PATHS][MS_NKINDS];

// The kind of the record holding addr in the sorted copy, or -1.
int kind_at(int n, uint64_t addr) {
    // Finds the first record whose end lies above addr; ends are exclusive and records must be
    // sorted. With 0x1000-0x2000 and 0x3000-0x4000, address 0x2000 passes the first, stops at the
    // second and gives -1, since that one starts later.
    int lo = 0, hi = n;
    while (lo < hi) {
        int mid = (lo + hi) / 2;
        if (g_copy[mid].end <= addr)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo < n && g_copy[lo].start <= addr ? (int)g_copy[lo].kind : -1;
}

// Calls fn (start, dirty or swapped bytes) for every host region, from the
// host's own page accounting (/proc/self/smaps, read with plain reads).
template <typename F> void each_region_dirty(F fn) {
    int fd = open("/proc/self/smaps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    // One byte stays free for the terminator that strchr and sscanf rely on.
    static char buf[65536];
    size_t have = 0;
    uint64_t start = 0, bytes = 0;
    bool in_region = false, more = true;
    while (more) {
        ssize_t n = read(fd, buf + have, sizeof buf - 1 - have);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            more = false;
        else
            have += (size_t)n;
        buf[have] = 0;
        char *line = buf;
        for (char *nl; (nl = strchr(line, '\n')); line = nl + 1) {
            *nl = 0;
            unsigned long long a, b, kb;
            char key[32];
            if (sscanf(line, "%llx-%llx ", &a, &b) == 2 && strchr(line, '-') < strchr(line, ' ')) {
                // A region's counters follow its header line, so its sum is complete only when the
                // next header appears; the last region is reported after the loop.
                if (in_region) fn(start, bytes);
                start = a;
                bytes = 0;
                in_region = true;
            } else if (sscanf(line, "%31[A-Za-z_]: %llu kB", key, &kb) == 2 &&
                       (!strcmp(key, "Private_Dirty") || !strcmp(key, "Shared_Dirty") ||
                        !strcmp(key, "Swap"))) {
                // Keys are compared whole, so SwapPss is not added on top of Swap. The kernel's
                // figures are in units of 1024 bytes.
                bytes += kb * 1024;
            }
        }
        size_t used = (size_t)(line - buf);
        // An unfinished line moves to the front, where the next read completes it.
        memmove(buf, line, have - used);
        have -= used;
        // A full buffer would make the next read ask for zero bytes, and its result of 0 would
        // pass for the end of the file.
        if (have == sizeof buf - 1) have = 0; // a line longer than the buffer: dropped
    }
    if (in_region) fn(start, bytes);
    close(fd);
}

} // namespace

void tarvel_mapstats() {
    // One attempt, no spinning: if the lock is held, the report is given up.
    if (g_book.lock.v.exchange(1, std::memory_order_acquire)) {
        fputs("tarvel: [mapstats] busy, try again\n", stderr);
        return;
    }
    // A mapping's record may lie in several ranges of the book, split where
    // other facts change: it counts once.
    int live = 0, n = 0;
    for (int i = 0; i < g_book.n; i++) {
        const tarvel_book_range &r = g_book.v[i];
        if (!(r.flags & BK_STATS)) continue;
        // Compares with the last record copied, so this relies on book order and must come before
        // the sort. 0x1000-0x2000 and 0x2000-0x3000 with equal path and kind add one to live but
        // two to n.
        live += !n || g_copy[n - 1].end != r.start || g_copy[n - 1].path != r.path ||
                g_copy[n - 1].kind != r.kind;
        if (n < MAX_RECORDS) g_copy[n++] = {r.start, r.end, 0, r.path, r.kind};
    }
    // Released before the slow file reading and printing, which need only the copy.
    g_book.lock.unlock();

    uint64_t mapped[MS_NKINDS] = {}, dirty[MS_NKINDS] = {}, untagged = 0;
    memset(g_path_bytes, 0, sizeof g_path_bytes);
    for (int i = 0; i < n; i++) {
        const tarvel_range &r = g_copy[i];
        if (r.kind >= MS_NKINDS) continue;
        mapped[r.kind] += r.end - r.start;
        // A record without a valid path index still counts towards its kind above.
        if (r.path >= 0 && r.path < TARVEL_MS_PATHS) g_path_bytes[r.path][r.kind] += r.end - r.start;
    }
    std::sort(g_copy, g_copy + n,
              [](const tarvel_range &a, const tarvel_range &b) { return a.start < b.start; });
    each_region_dirty([&](uint64_t start, uint64_t bytes) {
        // The whole host region is charged to the kind found at its first byte.
        int k = kind_at(n, start);
        if (k >= 0 && k < (int)MS_NKINDS)
            dirty[k] += bytes;
        else
            untagged += bytes;
    });

    fprintf(stderr, "tarvel: [mapstats] %d live mappings; MB mapped / MB dirty or swapped\n", live);
    for (int k = 0; k < (int)MS_NKINDS; k++)
        fprintf(stderr, "tarvel: [mapstats] %9.1f %8.1f  %s\n", mapped[k] / MB, dirty[k] / MB,
                tarvel_map_kind_label[k]);
    fprintf(stderr,
            "tarvel: [mapstats] %9s %8.1f  not a guest mapping, untagged (runner data, translator, guest "
            "thread stacks "
            "of the runner...)\n",
            "", untagged / MB);
    // This host has no user tags on its regions: nothing is tagged.
    fprintf(stderr,
            "tarvel: [mapstats] %9s %8.1f  not a guest mapping, tagged (malloc, GPU, system libraries); "
            "biggest tags:\n",
            "", 0.0);
    fprintf(stderr, "tarvel: [mapstats] %8.1f MB  translator: code %.1f MB, %llu blocks\n", 0.0,
            (double)tarvel_dbt_code_bytes() / (1 << 20), (unsigned long long)tarvel_dbt_blocks());

    struct sum {
        uint64_t bytes;
        int path, kind;
    };
    // Has room for every pair of path and kind, so ns cannot run past the end.
    static sum sums[TARVEL_MS_PATHS * MS_NKINDS];
    int ns = 0;
    for (int p = 0; p < g_nmspath && p < TARVEL_MS_PATHS; p++)
        for (int k = 0; k < (int)MS_NKINDS; k++)
            if (g_path_bytes[p][k]) sums[ns++] = {g_path_bytes[p][k], p, k};
    std::sort(sums, sums + ns, [](const sum &a, const sum &b) { return a.bytes > b.bytes; });
    // Sorted by falling size, so the cut at 40 drops the smallest.
    for (int i = 0; i < ns && i < 40; i++)
        fprintf(stderr, "tarvel: [mapstats] %8.1f MB  %-14s %s\n", sums[i].bytes / MB,
                SHORT_LABEL[sums[i].kind], g_ms_path[sums[i].path]);
}
