// The published 64-bit FNV-1a hash, one byte at a time; and the same hash of
// each page of a buffer, several pages at once.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

constexpr uint64_t TARVEL_FNV_BASIS = 0xcbf29ce484222325ull;
constexpr uint64_t TARVEL_FNV_PRIME = 0x100000001b3ull;

constexpr uint64_t tarvel_fnv1a64(const void *data, size_t n, uint64_t h = TARVEL_FNV_BASIS) {
    const unsigned char *p = (const unsigned char *)data;
    for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * TARVEL_FNV_PRIME;
    return h;
}

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the bytes of a word are taken lowest first");

// out[i] := tarvel_fnv1a64 of piece i of data, each piece page bytes long but
// the last, which holds what is left of size (page > 0). One chain waits on its multiply
// at every byte; four pages hashed in one loop, their chains interleaved, keep
// the multiplier busy, and each still is the FNV-1a of its own page.
inline void tarvel_fnv1a64_pages(const void *data, size_t size, size_t page, uint64_t *out) {
    constexpr int LANES = 4;
    const unsigned char *d = (const unsigned char *)data;
    size_t full = size / page, i = 0;
    for (; i + LANES <= full; i += LANES) {
        const unsigned char *p = d + i * page;
        uint64_t h[LANES];
#pragma GCC unroll 4
        for (int k = 0; k < LANES; k++) h[k] = TARVEL_FNV_BASIS;
        size_t j = 0;
        for (; j + 8 <= page; j += 8) {
            uint64_t w[LANES];
#pragma GCC unroll 4
            for (int k = 0; k < LANES; k++) memcpy(&w[k], p + k * page + j, 8);
#pragma GCC unroll 8
            for (int b = 0; b < 64; b += 8)
#pragma GCC unroll 4
                for (int k = 0; k < LANES; k++) h[k] = (h[k] ^ ((w[k] >> b) & 0xff)) * TARVEL_FNV_PRIME;
        }
        for (; j < page; j++)
#pragma GCC unroll 4
            for (int k = 0; k < LANES; k++) h[k] = (h[k] ^ p[k * page + j]) * TARVEL_FNV_PRIME;
#pragma GCC unroll 4
        for (int k = 0; k < LANES; k++) out[i + k] = h[k];
    }
    for (; i < full; i++) out[i] = tarvel_fnv1a64(d + i * page, page);
    if (size % page) out[full] = tarvel_fnv1a64(d + full * page, size % page);
}
