#include "common/dirgen.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

namespace {

// Changes begun and changes ended: equal when none is under way. A program
// killed in the middle of one leaves them apart, and every reader checks
// its paths from then on.
struct counts {
    std::atomic<uint64_t> begun, ended;
};
static_assert(sizeof(counts) == 16 && std::atomic<uint64_t>::is_always_lock_free);

counts *g_counts;
std::atomic<bool> g_tried;

}  // namespace

void tarvel_dirgen_open() {
    if (g_tried.exchange(true)) return;
    char path[64];
    snprintf(path, sizeof path, "/dev/shm/tarvel-dirgen-%u", (unsigned)geteuid());
    int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    // Whoever else could write it could make stale paths look current.
    struct stat st;
    bool ours = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && !(st.st_mode & 077);
    if (ours && st.st_size < 4096 && ftruncate(fd, 4096) != 0) ours = false;
    void *p = ours ? mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
    close(fd);
    if (p != MAP_FAILED) g_counts = static_cast<counts *>(p);
}

uint64_t tarvel_dirgen_now() {
    if (!g_counts) return 0;
    uint64_t begun = g_counts->begun.load(std::memory_order_acquire);
    uint64_t ended = g_counts->ended.load(std::memory_order_acquire);
    return begun == ended ? ended + 1 : 0;
}

void tarvel_dirgen_begin() {
    if (g_counts) g_counts->begun.fetch_add(1);
}

void tarvel_dirgen_end() {
    if (g_counts) g_counts->ended.fetch_add(1);
}
