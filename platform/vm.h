// Host virtual memory: fixed reservations by hint and check, 16 KiB aligned
// placement, and region queries from /proc/self/maps. The host does not honour
// "fixed, no replacement" requests, so every fixed place is asked for as a hint
// and given back when the host put it elsewhere.
#pragma once
#include <cstddef>
#include <cstdint>

// Maps len bytes at exactly addr, or returns nullptr (nothing stays mapped).
void *tarvel_vm_map_at(uint64_t addr, uint64_t len, int prot);

// Maps len bytes anywhere the host likes, aligned to align (a power of two, at
// least 16 KiB); nullptr on failure.
void *tarvel_vm_map_aligned(uint64_t len, uint64_t align, int prot);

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

// The region holding addr, or the first one above it; false when there is none.
bool tarvel_vm_region_at(uint64_t addr, tarvel_region *out);

// Copies len bytes from src into dst without faulting: false when any byte of
// src cannot be read. Uses a private pipe, as no cross-address-space copy call
// works here.
bool tarvel_vm_safe_read(void *dst, const void *src, size_t len);
