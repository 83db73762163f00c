// Guest code: how private file mappings reach memory (direct, shared from a
// signed file, or copied and rewritten), the records of mapped code, pristine
// code, and the W^X rules for memory the guest wants writable and executable.
//
// Lock order, kept everywhere in the runner: the W^X work mutex, then
// g_book.lock, then the translator's lock, then the rewriter's lock. Nothing
// here may be called with a later lock held than the one it takes; the
// functions marked "caller holds g_book.lock" take no lock but the rewriter's.
#pragma once
#include <cstddef>
#include <cstdint>

// ---- Private file mappings (from lx_mmap, after placement) ----

enum tarvel_fmap_kind {
    TARVEL_FMAP_COPY,        // nothing mapped: the caller makes a copy (and then calls tarvel_code_copied)
    TARVEL_FMAP_DIRECT,      // the file mapped directly, without execute
    TARVEL_FMAP_DIRECT_CODE, // a big pristine code file mapped directly without execute: it runs translated,
                             // and the mapping counts as not executable from here on
    TARVEL_FMAP_SHARED_CODE, // signed code mapped from its file, read and execute
};

// prot is the effective protection (execute already dropped when write was
// asked as well); flags are the host placement flags (MAP_FIXED,
// MAP_NORESERVE); target is the host address (window base added) or the host
// hint, 0 for none; window tells a window placement. A direct kind sets *addr.
// The caller then keeps the books: direct kinds are BK_DIRECT with off, the
// shared kind BK_SHARED_CODE as well. Never fails: a failure asks for a copy.
tarvel_fmap_kind tarvel_file_map_private(uint64_t target, uint64_t len, int prot, int flags, int fd,
                                         uint64_t off, bool window, uint64_t *addr);

// After a copy of a file with execute in its effective protection has been
// filled (the memory still writable): makes the module record, and either
// keeps the file pristine (0: execute must be dropped, the range joined the
// pristine list) or rewrites its executable sections (1).
int tarvel_code_copied(int fd, uint64_t off, uint64_t addr, uint64_t len);

// The pieces of the above, for the other memory calls.
bool file_direct_ok(int fd, uint64_t off);
bool code_shared_on();
int code_sig_attach(int fd);
int keep_pristine(int fd);
int keep_pristine_big(int fd, uint64_t len);
void rewrite_file_code(int fd, uint64_t off, uint64_t addr, uint64_t len);
// The same for an image the loader holds in memory (the whole file, size bytes).
void rewrite_image_code(const void *file, uint64_t size, uint64_t off, uint64_t addr, uint64_t len);

// ---- Module records: every mapping of executable file code ----

constexpr int TARVEL_MAX_MODULES = 1024;
struct tarvel_module {
    uint64_t start, end, off;
    uint64_t id; // file identity; 0 when the file could not be examined
    char path[128];
};
extern tarvel_module g_modules[TARVEL_MAX_MODULES];
extern int g_nmodules;

void module_add(int fd, uint64_t start, uint64_t len, uint64_t off); // takes g_book.lock
void module_forget(uint64_t start, uint64_t end);                    // caller holds g_book.lock
// 1 with the identity and file offset of addr when it lies in a recorded
// module with an identity (newest first); takes g_book.lock.
int tarvel_code_file(uint64_t addr, uint64_t *id, uint64_t *off);
// The low-window profile directory: "lowprof" beside the guest root, or the
// root's own path + ".lowprof" when it has no parent. 0, or -1 when too long.
int tarvel_lowprof_path(char *buf, size_t size);
// "%s+%#llx" of the module holding addr (newest first), or 0 when none does.
int tarvel_module_describe(uint64_t addr, char *out, size_t n);

// ---- Pristine code: never rewritten, run by the translator ----

void pristine_add(uint64_t start, uint64_t end); // at most 64, never removed
int tarvel_pristine_code(uint64_t addr);
int tarvel_native_target(uint64_t addr);

// ---- Direct and shared file pages ----

// Makes the 16 KiB page of a code-shared mapping a private copy (nothing for
// other pages); takes g_book.lock.
void tarvel_code_private(uint64_t page);
// Turns directly mapped pages of [start, end) into private copies; 0 or -1.
// Takes g_book.lock.
int fm_make_copy(uint64_t start, uint64_t end);

// ---- Reads of code files (hooks after every successful pread64) ----

void pristine_note_read(int fd, uint64_t buf, uint64_t n);
void read_note(int fd, uint64_t buf, uint64_t n, uint64_t off);
// 1 when it rewrote [addr, addr + len) using the read notes, 0 when the caller
// must rewrite it as a whole.
int read_rewrite(uint64_t addr, uint64_t len);

// ---- W^X ranges (host ranges the guest wants writable and executable) ----

void wx_add(uint64_t start, uint64_t end);    // caller holds g_book.lock
void wx_forget(uint64_t start, uint64_t end); // takes g_book.lock
// The books of which W^X pages are executable now follow the W^X ranges'
// changes made elsewhere (caller holds g_book.lock): pages of [start, end)
// mapped again or no longer W^X pages, and pages moved by mremap.
void wx_books_changed(uint64_t start, uint64_t end);
void wx_books_moved(uint64_t from, uint64_t to, uint64_t dest, bool keep_old);
// The host protection of the host page (4 KiB here) holding addr by the W^X
// books (caller holds the W^X work mutex, so that it is the page's now), -1
// when addr lies in no W^X range. A W^X range's host pages flip one by one.
int tarvel_wx_page_prot(uint64_t addr);
// The books of which W^X pages are executable now follow the W^X ranges'
// changes made elsewhere (caller holds g_book.lock): pages of [start, end)
// mapped again or no longer W^X pages, and pages moved by mremap.
void wx_books_changed(uint64_t start, uint64_t end);
void wx_books_moved(uint64_t from, uint64_t to, uint64_t dest, bool keep_old);
bool wx_any();                                // whether any W^X range exists
// The W^X work mutex, first in the lock order. tarvel_wx_work_mine tells
// whether this thread holds it.
void tarvel_wx_work_lock();
void tarvel_wx_work_unlock();
bool tarvel_wx_work_mine();

// The branch of mprotect that grants execute, or that keeps an executable
// page a W^X page. Called for every request with write or execute, after the
// stub-arena check, with h the host address. true: done, *result is the
// call's result. false: the caller goes on without execute with *prot.
bool tarvel_wx_mprotect(uint64_t h, uint64_t len, int *prot, int64_t *result);

// From the host fault handler for a fault at pc >= 4 GiB: 0 not a W^X matter,
// 1 resolved (retry), 2 a store into its own W^X page (emulate it with
// tarvel_wx_write and go on after it).
int tarvel_wx_fault(uint64_t addr, uint64_t pc);
int tarvel_wx_write(uint64_t addr, const void *bytes, size_t size);
// The guest flushed the instruction cache at addr (ic ivau): code was written
// there to be run. A W^X page that is writable now becomes executable at once,
// which spares the fault its first run would take; code in an executable
// view of a shared memory file, written through another view, is rewritten.
void tarvel_wx_flushed(uint64_t addr);
// The translator is about to read guest code at addr (no lock of its own
// held): a page of a W^X range becomes a translated page, read-only, so that
// a write faults and drops its blocks. Whether the page is one now.
bool tarvel_wx_translate(uint64_t addr);
// For result 2: decodes the store at the context's pc (single and pair, general
// and vector registers; unsigned, unscaled, pre- and post-index and register
// offset), does it when it covers fault_addr and moves on past it. 1 done.
int tarvel_wx_store(void *uctx, uint64_t fault_addr);
struct tarvel_store {
    uint64_t addr;
    unsigned char bytes[32];
    size_t size;
    bool writeback; // pre- or post-index: base_reg (31 = sp) becomes new_base
    int base_reg;
    uint64_t new_base;
};
// x holds x0..x30, v q0..q31 (null: no vector registers).
bool tarvel_store_decode(uint32_t insn, const uint64_t *x, uint64_t sp, const __uint128_t *v,
                         tarvel_store *out);
// Pages switched to executable (at_flush of them at a flush of the
// instruction cache) and back to writable.
void tarvel_wx_stats(uint64_t *to_exec, uint64_t *to_write, uint64_t *at_flush);

// ---- Statistics, fork, checks ----

void tarvel_mapstats();
void tarvel_code_shared_stats();
// In a fork child: the locks of this area that other threads may have held.
void tarvel_code_forked();
// The W^X work mutex held across a host fork (1 take, 0 release).
void tarvel_wx_fork_lock(int take);
// Between the files of this area.
bool wx_translated_page(uint64_t addr);
bool wx_in_range(uint64_t addr);
void reads_forked();

// With TARVEL_REWRITE_CHECK set: reports svc words left in a range that
// becomes executable guest code.
void tarvel_code_check(uint64_t start, uint64_t len, const char *what);
