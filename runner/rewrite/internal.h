// Shared by the rewriter's source files: the arenas, the lock, the stub
// encoders and the low-window stub builder.
#pragma once
#include "runner/linux/state.h"

#include <atomic>
#include <cstdint>

constexpr int RW_MAX_ARENAS = 512;
constexpr uint32_t RW_MARKER = 0x57a60000;
constexpr uint64_t RW_ARENA_SIZE = 4ull << 20;

struct rw_arena {
    uint64_t base = 0;          // read-execute view
    int64_t delta = 0;          // read-write alias minus base
    std::atomic<uint64_t> used; // words written, from the start
    uint64_t cap = 0;           // words stubs may take
    uint64_t len = 0;           // bytes of memory the arena spans
    bool inherited = false;     // a fork child's, still the parent's memory
};
extern rw_arena g_arenas[RW_MAX_ARENAS];
extern std::atomic<int> g_narenas;
extern tarvel_spin g_lock;

[[noreturn]] void rw_die(const char *msg);

// A stub of n words near site (within a B's reach both ways): its marker is
// written and the space taken; *out is where to write the words (the alias),
// the result the address they run at, or 0 when soft and there is no room.
uint64_t rw_stub_alloc(uint64_t site, int n, uint32_t **out, bool soft);
// Forgets where soft placements last found no room (caller holds g_lock):
// at the start of each scan and low-window patch, as memory may have been
// freed since.
void rw_room_forget();
// Flushes a stub written through its alias.
void rw_stub_flush(uint64_t view, const uint32_t *alias, int n);

// Encoders.
constexpr bool rw_b_reaches(uint64_t from, uint64_t to) {
    int64_t d = (int64_t)(to - from);
    return d >= -(1ll << 27) && d < (1ll << 27) && (d & 3) == 0;
}
constexpr uint32_t rw_b(uint64_t from, uint64_t to) {
    return 0x14000000u | (uint32_t)(((int64_t)(to - from) >> 2) & 0x3ffffff);
}
constexpr bool rw_is_b(uint32_t w) {
    return (w >> 26) == 5;
}
constexpr uint64_t rw_b_target(uint64_t at, uint32_t w) {
    return at + (uint64_t)((int64_t)((uint64_t)(w & 0x3ffffff) << 38) >> 36);
}

// Stub words for a word the scanner rewrites, without the final B back;
// kind is the counter it belongs to. 0 for a word left alone.
int rw_site_stub(uint32_t word, uint64_t svc_entry, uint32_t *out, int *kind);

// The rebasing stub of a load, store or cache operation on a low-window
// address (window base win). back1 and back2 are the indexes of its two B
// back; exclusive tells an exclusive-pair access. 0 when the word is not one
// it handles.
int rw_lowmem_stub(uint32_t word, uint64_t win, uint32_t *out, int *back1, int *back2, bool *exclusive);
