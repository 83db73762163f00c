// Private copies of files, and private mappings of files made directly:
// Linux gives such pages back from the file when they are discarded (madvise
// MADV_DONTNEED, an emptied old range of mremap), private changes lost, so
// each such range keeps its file and offset, and the runner keeps one private
// descriptor per file.
#include "runner/linux/fsview.h"
#include "runner/linux/mm.h"
#include "runner/linux/space.h"
#include "runner/linux/state.h"

#include "platform/page.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace {

struct copy_file {
    uint64_t dev, ino;
    int fd; // -1: free slot
};

// Records: start, end, file offset of start; path holds the index in g_files,
// kind is DIRECT for a direct mapping of the file.
tarvel_range_list g_copies{nullptr, 0, 0, 64};
constexpr uint32_t DIRECT = 1;
copy_file *g_files;
int g_nfiles, g_capfiles;

// The file's slot, or -1 (caller holds g_book.lock).
int file_find(uint64_t dev, uint64_t ino) {
    for (int i = 0; i < g_nfiles; i++)
        if (g_files[i].fd >= 0 && g_files[i].dev == dev && g_files[i].ino == ino) return i;
    return -1;
}

// Frees the slots of files no record names any more; their descriptors go to
// out (at most max) for closing outside the lock.
int file_sweep(int *out, int max) {
    int n = 0;
    for (int i = 0; i < g_nfiles && n < max; i++) {
        if (g_files[i].fd < 0) continue;
        bool used = false;
        for (int k = 0; k < g_copies.n && !used; k++) used = g_copies.v[k].path == i;
        if (!used) {
            out[n++] = g_files[i].fd;
            g_files[i].fd = -1;
        }
    }
    return n;
}

// A slot for a new file (caller holds g_book.lock); -1 when out of host memory.
int file_slot() {
    for (int i = 0; i < g_nfiles; i++)
        if (g_files[i].fd < 0) return i;
    if (g_nfiles == g_capfiles) {
        int cap = g_capfiles ? g_capfiles * 2 : 16;
        auto *v = (copy_file *)realloc(g_files, sizeof(copy_file) * (size_t)cap);
        if (!v) return -1;
        g_files = v;
        g_capfiles = cap;
    }
    g_files[g_nfiles].fd = -1;
    return g_nfiles++;
}

} // namespace

void copy_note(uint64_t from, uint64_t to, int fd, uint64_t off, bool direct) {
    struct stat st;
    if (from >= to || fstat(fd, &st) != 0) return;
    g_book.lock.lock();
    int idx = file_find(st.st_dev, st.st_ino);
    g_book.lock.unlock();
    int mine = -1;
    if (idx < 0) {
        mine = fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (mine >= 0) mine = tarvel_priv_fd(mine);
        if (mine < 0) return; // no descriptor to spare: the range refills with zeroes
    }
    int stale[16], nstale = 0;
    g_book.lock.lock();
    if (idx < 0) idx = file_find(st.st_dev, st.st_ino);
    if (idx < 0) {
        nstale = file_sweep(stale, 16);
        idx = file_slot();
        if (idx >= 0) {
            g_files[idx] = {(uint64_t)st.st_dev, (uint64_t)st.st_ino, mine};
            mine = -1;
        }
    }
    if (idx >= 0) range_add(g_copies, {from, to, off, idx, direct ? DIRECT : 0});
    g_book.lock.unlock();
    if (mine >= 0) close(mine);
    for (int i = 0; i < nstale; i++) close(stale[i]);
}

bool copy_overlaps(uint64_t from, uint64_t to) {
    for (int i = 0; i < g_copies.n; i++) {
        const tarvel_range &r = g_copies.v[i];
        if (r.kind != DIRECT && r.start < to && r.end > from) return true;
    }
    return false;
}

void copy_forget(uint64_t from, uint64_t to) {
    range_remove(g_copies, from, to);
}

void copy_move(uint64_t from, uint64_t to, uint64_t dest, bool keep_old) {
    range_move(g_copies, from, to, dest, keep_old);
}

namespace {

// Whole host pages of a direct mapping get the file mapped again (the host
// keeps no private pages of it then); the pieces at the ends are read in.
void direct_refill(int fd, uint64_t start, uint64_t end, uint64_t off) {
    uint64_t a = tarvel_page_up(start), b = tarvel_page_down(end);
    if (a >= b || mmap((void *)a, b - a, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED, fd,
                       (off_t)(off + (a - start))) == MAP_FAILED) {
        copy_fill(fd, start, end - start, off);
        return;
    }
    if (start < a) copy_fill(fd, start, a - start, off);
    if (b < end) copy_fill(fd, b, end - b, off + (b - start));
}

} // namespace

void copy_refill(uint64_t from, uint64_t to) {
    struct piece {
        uint64_t start, end, off;
        int fd;
        bool direct;
    } got[32];
    for (int skip = 0;; skip += 32) {
        int n = 0, seen = 0;
        g_book.lock.lock();
        for (int i = 0; i < g_copies.n && n < 32; i++) {
            const tarvel_range &r = g_copies.v[i];
            if (r.end <= from || r.start >= to || seen++ < skip) continue;
            uint64_t s = r.start > from ? r.start : from, e = r.end < to ? r.end : to;
            got[n++] = {s, e, r.off + (s - r.start), g_files[r.path].fd, r.kind == DIRECT};
        }
        g_book.lock.unlock();
        // A descriptor closed meanwhile by a sweep reads nothing: zeroes stay.
        for (int i = 0; i < n; i++) {
            const piece &p = got[i];
            if (p.direct) direct_refill(p.fd, p.start, p.end, p.off);
            else copy_fill(p.fd, p.start, p.end - p.start, p.off);
        }
        if (n < 32) return;
    }
}
