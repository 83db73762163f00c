// Host virtual memory: fixed reservations by hint and check, 16 KiB aligned
// placement, and region queries from /proc/self/maps. The host does not honour
// "fixed, no replacement" requests, so every fixed place is asked for as a hint
// and given back when the host put it elsewhere.
#pragma once
#include <cstddef>
#include <cstdint>

// Readies the process for shared mappings and threads; called first thing,
// before the process maps or runs much. Under the user-mode emulator the
// first shared mapping (or the first thread) of a process switches its code
// generation to the form threads need and drops every translation made so
// far, walking the records of every page mapped by then: a 4 GiB window's
// million pages, and every block of code run so far is translated again. A
// runner always makes shared mappings (a stub arena is two views of one
// memory file), so it makes the switch where it costs least. On a processor
// that runs the code itself this maps and unmaps one page.
void tarvel_vm_early();

// Maps len bytes at exactly addr, or returns nullptr (nothing stays mapped).
void *tarvel_vm_map_at(uint64_t addr, uint64_t len, int prot);

// Maps len bytes anywhere, aligned to align (a power of two, at least 16 KiB);
// nullptr on failure. "Anywhere" is an area of the address space the runner
// keeps for itself, away from the emulator's own memory, and never below
// 4 GiB: a host here, as the target's page zero does there, keeps the low
// 4 GiB free of the runner's memory, and so does every placement of this
// layer that the caller did not ask for there.
void *tarvel_vm_map_aligned(uint64_t len, uint64_t align, int prot);

// mmap with the placement the runner reasons about: with MAP_FIXED exactly at
// addr (16 KiB aligned, replacing what is there); otherwise at the hint addr
// when the host gives it, else anywhere, always 16 KiB aligned. MAP_FAILED with
// errno on failure.
void *tarvel_vm_map(uint64_t addr, uint64_t len, int prot, int flags, int fd, uint64_t off);

// Replaces [addr, addr + len) with an inaccessible reservation; false with errno.
bool tarvel_vm_reserve(uint64_t addr, uint64_t len);

// Discards the pages of private mappings in [addr, addr + len) (16 KiB
// aligned), keeping their protection: anonymous pages read as zero from then
// on, pages of a private mapping of a file read the file's bytes again. For
// private memory only; false with errno.
bool tarvel_vm_discard(uint64_t addr, uint64_t len);

// Moves the pages of [from, from + len) to [to, to + new_len) (to 16 KiB
// aligned, replacing what is there), keeping their kind (shared, file or
// anonymous) and protection; a longer mapping grows as its kind grows. With
// keep_old the old range stays mapped, emptied (new_len must equal len).
// false with errno.
bool tarvel_vm_move(uint64_t from, uint64_t len, uint64_t new_len, uint64_t to, bool keep_old);

// Grows the mapping at addr from len to new_len without moving it; false with
// errno when the pages after it are taken.
bool tarvel_vm_grow(uint64_t addr, uint64_t len, uint64_t new_len);

struct tarvel_region {
    uint64_t start, end;
    int prot;     // PROT_* bits
    bool shared;  // 's' in the flags column
    uint64_t offset;
    char path[256];
};

// Calls fn for each host region, in address order, until fn returns false.
// Reads /proc/self/maps with raw reads into a fixed buffer: safe in a signal
// handler. Returns the number of regions visited, or -1 when the list could not
// be read.
int tarvel_vm_regions(bool (*fn)(const tarvel_region &r, void *arg), void *arg);
// How many times tarvel_vm_regions has read the list.
uint64_t tarvel_vm_region_reads();

// The region holding addr, or the first one above it; false when there is none.
bool tarvel_vm_region_at(uint64_t addr, tarvel_region *out);

// Copies len bytes from src into dst without faulting: false when any byte of
// src cannot be read. Uses a private pipe, as no cross-address-space copy call
// works here.
bool tarvel_vm_safe_read(void *dst, const void *src, size_t len);
// The same into dst: false (and dst untouched or partly written) when any
// byte of dst cannot be written.
bool tarvel_vm_safe_write(void *dst, const void *src, size_t len);
