// Guest memory calls on the address space of space.h: the workers behind the
// mmap, munmap, mprotect and madvise handlers, and the 4 KiB pieces inside
// 16 KiB host pages (mm4k.cpp). Addresses are guest addresses unless named
// host; results are guest addresses or negative Linux errno values.
#pragma once
#include "runner/linux/frame.h"

#include <cstddef>
#include <cstdint>

// Linux mmap, mprotect, mremap and madvise values as the guest passes them.
constexpr uint64_t LX_PROT_READ = 1, LX_PROT_WRITE = 2, LX_PROT_EXEC = 4, LX_PROT_SEM = 8, LX_PROT_BTI = 0x10;
constexpr uint64_t LX_MAP_SHARED = 1, LX_MAP_PRIVATE = 2, LX_MAP_SHARED_VALIDATE = 3, LX_MAP_TYPE = 0xf,
                   LX_MAP_FIXED = 0x10, LX_MAP_ANONYMOUS = 0x20, LX_MAP_NORESERVE = 0x4000,
                   LX_MAP_FIXED_NOREPLACE = 0x100000;
constexpr uint64_t LX_MREMAP_MAYMOVE = 1, LX_MREMAP_FIXED = 2, LX_MREMAP_DONTUNMAP = 4;
constexpr uint64_t LX_MADV_DONTNEED = 4;
constexpr uint64_t LX_MS_ASYNC = 1, LX_MS_INVALIDATE = 2, LX_MS_SYNC = 4;
constexpr uint64_t LX_PAGE4K = 4096;

inline bool lx_map_shared(uint64_t flags) {
    uint64_t t = flags & LX_MAP_TYPE;
    return t == LX_MAP_SHARED || t == LX_MAP_SHARED_VALIDATE;
}
inline bool lx_window_addr(uint64_t a) {
    return a - 1 < 0xffffffffull;
}

// The ordinary procedures, for requests in whole 16 KiB host pages.
int64_t lx_mmap(uint64_t addr, uint64_t len, uint64_t prot, uint64_t flags, int fd, uint64_t off);
int64_t lx_munmap(uint64_t addr, uint64_t len, tarvel_frame *f);
int64_t lx_mprotect(uint64_t addr, uint64_t len, uint64_t prot);
int64_t madvise_dontneed(uint64_t addr, uint64_t len, uint64_t advice, tarvel_frame *f, int force);

// Unmaps a range of a thread's deferred unmaps (a host address) once the
// thread has ended, keeping the books as a guest munmap does.
void tarvel_mm_unmap_deferred(uint64_t host, uint64_t len);

// Private copies of files: [from, to) (host) holds the file's bytes from off
// and gets them back when its pages are discarded; with direct it is a private
// mapping of the file itself, mapped again then. fd is dup'ed.
void copy_note(uint64_t from, uint64_t to, int fd, uint64_t off, bool direct = false);
// Forgets copy records in [from, to) (caller holds g_book.lock).
void copy_forget(uint64_t from, uint64_t to);
// Whether a private copy of a file (not a direct mapping) lies in [from, to)
// (caller holds g_book.lock).
bool copy_overlaps(uint64_t from, uint64_t to);
// Reads the file's bytes from off into [dst, dst + len) until it is full or
// the file ends; an error stops the filling and leaves the rest as it was.
void copy_fill(int fd, uint64_t dst, uint64_t len, uint64_t off);
// Moves (or with keep_old copies) the records of [from, to) to dest.
void copy_move(uint64_t from, uint64_t to, uint64_t dest, bool keep_old);
// A module record (code.h) overlapping [from, to), or null (caller holds
// g_book.lock).
const struct tarvel_module *module_in(uint64_t from, uint64_t to);
// Gives the file's bytes back to the copied and directly mapped parts of
// [from, to) (host, writable, just emptied); mapped again, a whole page of a
// direct mapping is read and write.
void copy_refill(uint64_t from, uint64_t to);

// Small pages (mm4k.cpp).
bool p4k_wanted_at(uint64_t addr, uint64_t len, int existing);
int64_t p4k_mmap_fixed(uint64_t addr, uint64_t len, uint64_t prot, uint64_t flags, int fd, uint64_t off);
int64_t p4k_munmap(uint64_t addr, uint64_t len, tarvel_frame *f);
int64_t p4k_mprotect(uint64_t addr, uint64_t len, uint64_t prot);
int64_t p4k_madvise(uint64_t addr, uint64_t len, uint64_t advice, tarvel_frame *f);
int64_t p4k_fill(uint64_t page, uint64_t from, uint64_t to, uint64_t prot, bool anonymous, int fd,
                 uint64_t off);
void p4k_zero(uint64_t from, uint64_t to);
void pad_note(uint64_t addr, uint64_t len);
void pad_set(uint64_t page, uint64_t end);
uint64_t pad_end(uint64_t page);
// Split pages: host pages the guest has treated in 4 KiB pieces (g_book.lock).
void split_add(uint64_t page);
bool split_has(uint64_t page);
void split_forget(uint64_t start, uint64_t end);
