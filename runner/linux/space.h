// The guest address space: the 4 GiB low window, the fixed places guest code
// depends on (the system-call gate page and the boot-image room), and the
// books other areas consult, all under g_mm_lock.
#pragma once
#include <cstdint>

constexpr uint64_t TARVEL_GATE_ADDR = 0x12dff0000ull;
constexpr uint64_t TARVEL_ROOM_LO = 0x12e000000ull;
constexpr uint64_t TARVEL_ROOM_HI = 0x13a000000ull;
constexpr uint64_t TARVEL_ROOM_SPARE = 16ull << 20;  // each end of the room is stub space
constexpr uint64_t TARVEL_WINDOW = 1ull << 32;
constexpr uint64_t TARVEL_WIN_PAGES = TARVEL_WINDOW / 16384;

extern uint8_t g_gate, g_high_kept;
extern uint64_t g_stack_lo, g_stack_hi;

// Start-up, in this order.
void tarvel_high_reserve(char **argv);
void tarvel_window_init();
void tarvel_high_spares();
void tarvel_gate_register();
void tarvel_mm_init(uint64_t lo, uint64_t hi);

// The gate page's contents, for a page of at least 0x130 bytes.
void tarvel_gate_fill(uint32_t *page, uint64_t svc_entry, uint64_t dbt_entry);

// Window use bitmap: one bit per 16 KiB window page (caller holds g_mm_lock).
extern uint64_t g_win_used[TARVEL_WIN_PAGES / 64];
bool win_any_used(uint64_t addr, uint64_t len);
void win_mark(uint64_t addr, uint64_t len, bool used);

// Range lists: unordered arrays of host ranges [start, end), edited under
// g_mm_lock. off is the file offset of start (direct file mappings), path and
// kind the mapping statistics' fields; in the shared mappings kind holds
// SM_WRITE_SEALED for a mapping of a write-sealed memory file.
struct tarvel_range {
    uint64_t start, end, off;
    int32_t path;
    uint32_t kind;
};
struct tarvel_range_list {
    tarvel_range *v;
    int n, cap;
    int initial;
};
void range_remove(tarvel_range_list &l, uint64_t a, uint64_t b);
void range_add(tarvel_range_list &l, const tarvel_range &r);
bool range_overlaps(const tarvel_range_list &l, uint64_t a, uint64_t b);
// The records of [a, b), clipped, go to [to, to + b - a) in place of what was
// there; with keep_old they stay at [a, b) as well. The ranges must not overlap.
void range_move(tarvel_range_list &l, uint64_t a, uint64_t b, uint64_t to, bool keep_old);

extern tarvel_range_list g_fm, g_cm, g_sm, g_wx, g_ms;
constexpr uint32_t SM_WRITE_SEALED = 1;

// Host ranges that may be executable for the guest: each range mapped or
// protected with execute, and the loader's code, until it is unmapped or
// mapped again without execute. More than what is executable now, never
// less: a page outside it needs no region query to be known not executable.
extern tarvel_range_list g_xm;
void tarvel_exec_note(uint64_t start, uint64_t end);  // takes g_mm_lock

// Shared mappings that are executable: views of a memory file whose code is
// written through another view. A flush of the instruction cache there has
// the code rewritten before it runs.
extern tarvel_range_list g_sx;

void sm_add(uint64_t addr, uint64_t len);
void sm_remove(uint64_t addr, uint64_t len);
bool sm_overlaps(uint64_t a, uint64_t b);  // takes g_mm_lock

// Pages holding the end of a RELRO region not aligned to 16 KiB: a read-only
// mprotect leaves them writable.
constexpr int TARVEL_KEEP_RW = 256;
extern uint64_t g_keep_rw[TARVEL_KEEP_RW];

// Mapping statistics, kept only with TARVEL_MAPSTATS.
enum tarvel_map_kind : uint32_t {
    MS_COPY_DATA,
    MS_COPY_CODE,
    MS_COPY_LOW_DATA,
    MS_COPY_LOW_CODE,
    MS_DIRECT,
    MS_DIRECT_LOW,
    MS_ANON,
    MS_ANON_LOW,
    MS_SHARED,
    MS_NKINDS
};
extern const char *const tarvel_map_kind_label[MS_NKINDS];
constexpr int TARVEL_MS_PATHS = 512;
extern char g_ms_path[TARVEL_MS_PATHS][100];
extern int g_nmspath;
bool ms_on();
void ms_add(uint64_t start, uint64_t end, const char *path, tarvel_map_kind kind);
void ms_forget(uint64_t addr, uint64_t len);
void ms_unmapped(uint64_t addr, uint64_t len);
