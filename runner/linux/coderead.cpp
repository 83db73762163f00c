// Code that the guest reads in from a library file instead of mapping it:
// the read notes that let such code be rewritten by its sections, and reads
// of pristine libraries.
#include "platform/page.h"
#include "runner/linux/code.h"
#include "runner/linux/fsview.h"
#include "runner/linux/state.h"
#include "runner/rewrite/rewrite.h"
#include "runner/run/settings.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Remembers which library file and offset a stretch of guest memory was read from, so that code
// there can later be rewritten with its file at hand. read_note fills a ring of notes under
// g_reads_lock. read_rewrite copies the notes that overlap a range, checks them against their
// files, and passes the pieces to rewrite_file_code or, where no note holds, to tarvel_rewrite.
constexpr int NREADS = 256, MAX_PARTS = 16;

struct read_entry {
    uint64_t start, end, off;
    char path[1024];
};
read_entry g_reads[NREADS];
int g_nreads_next;
pthread_mutex_t g_reads_lock = PTHREAD_MUTEX_INITIALIZER;

// Whether the file's bytes at off equal the memory at addr.
bool file_matches(int fd, uint64_t off, uint64_t addr, uint64_t n) {
    // n must not exceed these 256 bytes; read_rewrite caps its edge to match.
    unsigned char buf[256];
    return pread(fd, buf, n, (off_t)off) == (ssize_t)n && memcmp(buf, (const void *)(uintptr_t)addr, n) == 0;
}

} // namespace

void read_note(int fd, uint64_t buf, uint64_t n, uint64_t off) {
    if (n < 256 || buf <= 0xffffffffull || buf % 4096) return;
    char path[1024];
    if (!tarvel_fd_host_path(fd, path, sizeof path) || strlen(path) < 3 || strcmp(path + strlen(path) - 3, ".so") != 0)
        return;
    pthread_mutex_lock(&g_reads_lock);
    // Past 256 notes the oldest is overwritten. Reusing the memory does not drop a note, which is
    // why read_rewrite compares it with the file first.
    read_entry &e = g_reads[g_nreads_next];
    g_nreads_next = (g_nreads_next + 1) % NREADS;
    e.start = buf;
    e.end = buf + n;
    e.off = off;
    memcpy(e.path, path, sizeof path);
    pthread_mutex_unlock(&g_reads_lock);
}

void pristine_note_read(int fd, uint64_t buf, uint64_t n) {
    if (n < 4096 || buf % 4096 || !keep_pristine(fd)) return;
    pristine_add(tarvel_page_down(buf), tarvel_page_up(buf + n));
}

// Returns 1 once the whole range is rewritten, or 0 with nothing touched when read_whole is set,
// memory runs out or no note overlaps.
int read_rewrite(uint64_t addr, uint64_t len) {
    if (g_settings.read_whole) return 0;
    uint64_t end = addr + len;
    read_entry *parts = (read_entry *)malloc(sizeof(read_entry) * MAX_PARTS);
    if (!parts) return 0;
    int n = 0;
    pthread_mutex_lock(&g_reads_lock);
    for (int k = 1; k <= NREADS && n < MAX_PARTS; k++) {
        // Newest first: with g_nreads_next at 0, k = 1 looks at entry 255.
        const read_entry &e = g_reads[(g_nreads_next - k + NREADS) % NREADS];
        if (e.end > e.start && e.start < end && addr < e.end) parts[n++] = e;
    }
    pthread_mutex_unlock(&g_reads_lock);
    if (!n) {
        free(parts);
        return 0;
    }
    std::sort(parts, parts + n, [](const read_entry &a, const read_entry &b) { return a.start < b.start; });
    uint64_t cur = addr;
    for (int i = 0; i < n; i++) {
        const read_entry &e = parts[i];
        // Starting no lower than cur keeps overlapping notes from rewriting bytes twice.
        uint64_t lo = std::max(e.start, cur), hi = std::min(e.end, end);
        if (lo >= hi) continue;
        if (lo > cur) tarvel_rewrite(cur, lo - cur);
        // A 4096-byte piece is compared at bytes 0 to 255 and 3840 to 4095.
        uint64_t foff = e.off + (lo - e.start), plen = hi - lo, edge = std::min<uint64_t>(256, plen);
        int fd = open(e.path, O_RDONLY | O_CLOEXEC);
        if (fd >= 0 && file_matches(fd, foff, lo, edge) &&
            file_matches(fd, foff + plen - edge, hi - edge, edge))
            rewrite_file_code(fd, foff, lo, plen);
        else
            tarvel_rewrite(lo, plen);
        if (fd >= 0) close(fd);
        cur = hi;
    }
    if (cur < end) tarvel_rewrite(cur, end - cur);
    free(parts);
    return 1;
}

void reads_forked() {
    pthread_mutex_init(&g_reads_lock, nullptr);
}
