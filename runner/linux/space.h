// The guest address space: the 4 GiB low window, the fixed places guest code
// depends on (the system-call gate page and the boot-image room), and the
// book of its ranges that other areas consult.
#pragma once
#include "runner/linux/state.h"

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

// Range lists: unordered arrays of host ranges [start, end), for books kept
// beside the address space's own (the copies of files). off is the file
// offset of start, path and kind the owner's fields.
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

// What the book knows of a host range: its flags.
// Window pages in use (whole pages; placement takes them before mapping).
constexpr uint32_t BK_WINDOW = 1u << 0;
// A private mapping of the file itself; off is the file offset of start.
constexpr uint32_t BK_DIRECT = 1u << 1;
// File code whose pages are the file's own (code.h).
constexpr uint32_t BK_SHARED_CODE = 1u << 2;
// A shared mapping; of a write-sealed memory file as well.
constexpr uint32_t BK_SHARED = 1u << 3, BK_SEALED = 1u << 4;
// A shared mapping that is executable: a flush of the instruction cache there
// has code written through another view rewritten before it runs.
constexpr uint32_t BK_SHARED_EXEC = 1u << 5;
// Asked writable and executable: W^X pages (wx.cpp).
constexpr uint32_t BK_WX = 1u << 6;
// May be executable: each range mapped or protected with execute, and the
// loader's code, until it is unmapped or mapped again without execute. More
// than what is executable now, never less: a page outside it needs no region
// query to be known not executable.
constexpr uint32_t BK_EXEC = 1u << 7;
// A RELRO end page past the keep-writable table (whole pages).
constexpr uint32_t BK_KEEP_RW = 1u << 8;
// A mapping statistics record, with path and kind.
constexpr uint32_t BK_STATS = 1u << 9;
constexpr int BK_NFLAGS = 10;

struct tarvel_book_range {
    uint64_t start, end;
    uint64_t off;  // BK_DIRECT: the file offset of start, else 0
    int32_t path;  // BK_STATS: index into g_ms_path, -1 = none
    uint16_t kind; // BK_STATS: a tarvel_map_kind
    uint16_t flags;
};

// Pages holding the end of a RELRO region not aligned to 16 KiB: a read-only
// mprotect leaves them writable.
constexpr int TARVEL_KEEP_RW = 256;

// The book of the address space: one list of host ranges, sorted and
// disjoint, each with what is known of it (no range without a flag), under
// the book's lock. The lock also guards the books other areas keep of the
// same memory (modules, copies, split pages, W^X pages); its place in the
// lock order is in code.h. Editing calls need the lock held.
struct tarvel_book {
    tarvel_spin lock;
    tarvel_book_range *v = nullptr;
    int n = 0, cap = 0;
    int count[BK_NFLAGS] = {};             // ranges with each flag; count of BK_WX is read without the lock
    uint64_t keep_rw[TARVEL_KEEP_RW] = {}; // the keep-writable pages' table, 0 = free
    tarvel_book_range *scratch = nullptr;
    int scratch_cap = 0;

    // The verbs the memory calls use.
    // A new mapping of [start, end) with flags (BK_DIRECT with off): what was
    // known of the range goes, but its window pages and statistics.
    void map(uint64_t start, uint64_t end, uint32_t flags, uint64_t off);
    // [start, end) is mapped no more: everything known of it goes but its
    // window pages, which the placement gives back.
    void unmap(uint64_t start, uint64_t end);
    // The pages of [from, from + old_len) moved to to, new_len long (their
    // growth shared when they were); with keep_old the old range stays as it
    // is, else it is unmapped. Window pages are the placement's: they stay.
    void move(uint64_t from, uint64_t old_len, uint64_t new_len, uint64_t to, bool keep_old);
    // An mprotect of [start, end), before the W^X pages see it: executable
    // pages are noted, a shared mapping's executable views marked.
    void protect(uint64_t start, uint64_t end, bool exec);
    // ... and once the host protection is plain (not W^X): the range leaves
    // the W^X pages, and writable pages are no shared code any more.
    void protect_plain(uint64_t start, uint64_t end, bool writable);

    // [a, b) loses the flags clear and gains set; a gain of BK_DIRECT sets
    // off (the file offset of a), of BK_STATS path and kind. Out of host
    // memory the change is lost, the mapping stays.
    void edit(uint64_t a, uint64_t b, uint32_t clear, uint32_t set, uint64_t off = 0, int32_t path = -1,
              uint32_t kind = 0);

    bool any(uint32_t flags, uint64_t a, uint64_t b) const;   // a range in [a, b) has one of flags
    bool covers(uint32_t flag, uint64_t a, uint64_t b) const; // ranges with flag cover [a, b)
    // The lowest range with one of flags overlapping [a, b), or null.
    const tarvel_book_range *first(uint32_t flags, uint64_t a, uint64_t b) const;
    // The range holding addr, or null.
    const tarvel_book_range *at(uint64_t addr) const;
    int lower(uint64_t a) const; // the first range ending after a
    // How many ranges have flag (a single flag); read without the lock too.
    int ranges_with(uint32_t flag) const {
        return __atomic_load_n(&count[__builtin_ctz(flag)], __ATOMIC_ACQUIRE);
    }

    // The keep-writable pages: the table, then BK_KEEP_RW ranges past it.
    bool keep_add(uint64_t page);             // false when the page went past the table
    void keep_free(uint64_t lo, uint64_t hi); // the pages starting in [lo, hi)
    int keep_in(uint64_t lo, uint64_t hi, uint64_t *out, int max) const; // up to max, ascending
};
extern tarvel_book g_book;

// Window use: window pages by guest address (caller holds g_book.lock).
bool win_any_used(uint64_t addr, uint64_t len);
void win_mark(uint64_t addr, uint64_t len, bool used);

void tarvel_exec_note(uint64_t start, uint64_t end); // takes g_book.lock
bool sm_overlaps(uint64_t a, uint64_t b);            // a shared mapping in [a, b); takes g_book.lock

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
// The statistics record of [start, end) (caller holds g_book.lock).
void ms_add(uint64_t start, uint64_t end, const char *path, tarvel_map_kind kind);
