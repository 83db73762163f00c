// The frame buffer file "/data/local/tmp/screen.fb": one RGBA picture of the
// whole display behind a 16-byte header, drawn by the composer's software
// compositor when no reader follows the layer list (and written by the
// display app in its frame buffer mode). The frame counter is the file's
// seqlock: bit 31 is set while a frame is being copied in; otherwise it is
// the number of the last complete frame, 1..0x7fffffff, wrapping to 1, and 0
// before the first. A reader takes a frame whose counter read the same, with
// bit 31 clear, before and after reading. Little-endian.
#pragma once
#include <cstddef>
#include <cstdint>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the frame buffer file is little-endian");

constexpr char TARVEL_FB_PATH[] = "/data/local/tmp/screen.fb";
constexpr uint32_t TARVEL_FB_MAGIC = 0x42464154; // "TAFB" in file order
constexpr uint32_t TARVEL_FB_BUSY = 0x80000000u;
constexpr uint32_t TARVEL_FB_COUNTER_MAX = 0x7fffffffu;

struct tarvel_fb_header {
    uint32_t magic;
    uint32_t width, height;
    uint32_t counter;
    // width x height pixels follow: rows top to bottom without padding, each
    // pixel the bytes red, green, blue, alpha (alpha always 255)
};
static_assert(sizeof(tarvel_fb_header) == 16);
static_assert(offsetof(tarvel_fb_header, counter) == 12);

constexpr uint64_t tarvel_fb_size(uint64_t width, uint64_t height) {
    return sizeof(tarvel_fb_header) + width * height * 4;
}

constexpr uint32_t tarvel_fb_next(uint32_t counter) {
    return counter >= TARVEL_FB_COUNTER_MAX ? 1 : counter + 1;
}

inline uint8_t *tarvel_fb_pixels(tarvel_fb_header *h) {
    return (uint8_t *)(h + 1);
}
inline const uint8_t *tarvel_fb_pixels(const tarvel_fb_header *h) {
    return (const uint8_t *)(h + 1);
}

inline uint32_t tarvel_fb_counter(const tarvel_fb_header *h) {
    return __atomic_load_n(&h->counter, __ATOMIC_ACQUIRE);
}

// Writer: mark the frame busy before the pixels are copied in, and publish
// the next number afterwards.
inline uint32_t tarvel_fb_begin(tarvel_fb_header *h) {
    uint32_t c = __atomic_load_n(&h->counter, __ATOMIC_RELAXED) & ~TARVEL_FB_BUSY;
    __atomic_store_n(&h->counter, c | TARVEL_FB_BUSY, __ATOMIC_RELEASE);
    __atomic_thread_fence(__ATOMIC_RELEASE);
    return c;
}
inline uint32_t tarvel_fb_end(tarvel_fb_header *h, uint32_t begun) {
    uint32_t n = tarvel_fb_next(begun);
    __atomic_store_n(&h->counter, n, __ATOMIC_RELEASE);
    return n;
}
