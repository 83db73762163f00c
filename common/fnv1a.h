// The published 64-bit FNV-1a hash, one byte at a time.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr uint64_t TARVEL_FNV_BASIS = 0xcbf29ce484222325ull;
constexpr uint64_t TARVEL_FNV_PRIME = 0x100000001b3ull;

constexpr uint64_t tarvel_fnv1a64(const void *data, size_t n, uint64_t h = TARVEL_FNV_BASIS) {
    const unsigned char *p = (const unsigned char *)data;
    for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * TARVEL_FNV_PRIME;
    return h;
}
