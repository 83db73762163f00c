// The graphics buffer of this system: the handle that the allocator of
// guest_hal_service hands out (one descriptor and sixteen ints, magic TAGB),
// the format table behind it, the memory layout of the descriptor (pixels,
// the 16 KiB trailer, the reserved region), the trailer's words, and the
// check a process makes before it maps a handle that another process sent.
// Shared by the allocator and composer, the graphics mapper, the GL driver
// and the display app; little-endian on both architectures.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the handle and the trailer are little-endian");

constexpr uint32_t TARVEL_BUFFER_MAGIC = 0x54414742; // "TAGB" as a big-endian number
constexpr int TARVEL_BUFFER_NUM_FDS = 1;
constexpr int TARVEL_BUFFER_NUM_INTS = 16;
constexpr uint64_t TARVEL_BUFFER_ALIGN = 16384; // data size is a multiple of it
constexpr uint64_t TARVEL_TRAILER_SIZE = 16384;

// Android pixel formats the allocator knows.
enum : int32_t {
    TARVEL_FMT_RGBA_8888 = 1,
    TARVEL_FMT_RGBX_8888 = 2,
    TARVEL_FMT_RGB_888 = 3,
    TARVEL_FMT_RGB_565 = 4,
    TARVEL_FMT_BGRA_8888 = 5,
    TARVEL_FMT_RGBA_FP16 = 22,
    TARVEL_FMT_BLOB = 33,
    TARVEL_FMT_YCBCR_420_888 = 35,
    TARVEL_FMT_RGBA_1010102 = 43,
    TARVEL_FMT_R_8 = 56,
    TARVEL_FMT_YV12 = 0x32315659,
};

// Surface pixel formats (FourCCs as big-endian numbers).
enum : uint32_t {
    TARVEL_SURF_BGRA = 0x42475241,
    TARVEL_SURF_RGBA = 0x52474241,
    TARVEL_SURF_L565 = 0x4C353635,
    TARVEL_SURF_RGHA = 0x52476841,
    TARVEL_SURF_L008 = 0x4C303038,
};

// Usage bits that say the CPU writes the buffer.
constexpr uint64_t TARVEL_USAGE_CPU_WRITE_MASK = 0xf0;

// The sixteen ints, in order; 64-bit values take two ints, low half first,
// so the record has the ints' 4-byte alignment.
struct tarvel_buffer_ints {
    uint32_t magic;
    int32_t width, height;
    int32_t stride; // in pixels
    int32_t format;
    int32_t layer_count;
    int32_t bytes_per_pixel; // 1 for the YUV formats
    int32_t zero;
    uint32_t usage_lo, usage_hi;
    uint32_t id_lo, id_hi;
    uint32_t data_size_lo, data_size_hi; // pixel bytes rounded up to 16384
    uint32_t reserved_lo, reserved_hi;
};
static_assert(sizeof(tarvel_buffer_ints) == TARVEL_BUFFER_NUM_INTS * 4);
static_assert(alignof(tarvel_buffer_ints) == 4);
static_assert(offsetof(tarvel_buffer_ints, stride) == 12 &&
              offsetof(tarvel_buffer_ints, bytes_per_pixel) == 24);
static_assert(offsetof(tarvel_buffer_ints, usage_lo) == 32 && offsetof(tarvel_buffer_ints, id_lo) == 40);
static_assert(offsetof(tarvel_buffer_ints, data_size_lo) == 48 &&
              offsetof(tarvel_buffer_ints, reserved_lo) == 56);

constexpr uint64_t tarvel_u64(uint32_t lo, uint32_t hi) {
    return (uint64_t)hi << 32 | lo;
}
constexpr void tarvel_put_u64(uint32_t &lo, uint32_t &hi, uint64_t v) {
    lo = (uint32_t)v, hi = (uint32_t)(v >> 32);
}
constexpr uint64_t tarvel_buffer_usage(const tarvel_buffer_ints &b) {
    return tarvel_u64(b.usage_lo, b.usage_hi);
}
constexpr uint64_t tarvel_buffer_id(const tarvel_buffer_ints &b) {
    return tarvel_u64(b.id_lo, b.id_hi);
}
constexpr uint64_t tarvel_buffer_data_size(const tarvel_buffer_ints &b) {
    return tarvel_u64(b.data_size_lo, b.data_size_hi);
}
constexpr uint64_t tarvel_buffer_reserved(const tarvel_buffer_ints &b) {
    return tarvel_u64(b.reserved_lo, b.reserved_hi);
}

// The ints of a native handle (numInts ints after numFds descriptors) as a record.
inline tarvel_buffer_ints tarvel_buffer_from_ints(const int *ints) {
    tarvel_buffer_ints b;
    memcpy(&b, ints, sizeof b);
    return b;
}
inline void tarvel_buffer_to_ints(const tarvel_buffer_ints &b, int *ints) {
    memcpy(ints, &b, sizeof b);
}

// A native handle is a buffer of this system: the graphics mapper and the GL
// driver ask for exactly one descriptor and sixteen ints; the composer, which
// takes what the surface flinger relays, for at least as many.
constexpr bool tarvel_handle_is_ours(int num_fds, int num_ints, const int *ints, bool exact) {
    if (exact ? (num_fds != TARVEL_BUFFER_NUM_FDS || num_ints != TARVEL_BUFFER_NUM_INTS)
              : (num_fds < TARVEL_BUFFER_NUM_FDS || num_ints < TARVEL_BUFFER_NUM_INTS))
        return false;
    return (uint32_t)ints[num_fds] == TARVEL_BUFFER_MAGIC;
}

// ---- Format table ----

struct tarvel_format_info {
    int32_t format;
    int32_t bytes_per_pixel;
    bool iosurface;          // backed by a surface when surfaces can be had
    bool yuv;                // memfd with the YUV plane layout
    uint32_t surface_format; // for the 4-byte formats, tarvel_surface_format decides
};

inline constexpr tarvel_format_info tarvel_formats[] = {
    {TARVEL_FMT_RGBA_8888, 4, true, false, TARVEL_SURF_BGRA},
    {TARVEL_FMT_RGBX_8888, 4, true, false, TARVEL_SURF_BGRA},
    {TARVEL_FMT_RGB_888, 3, false, false, 0},
    {TARVEL_FMT_RGB_565, 2, true, false, TARVEL_SURF_L565},
    {TARVEL_FMT_BGRA_8888, 4, true, false, TARVEL_SURF_BGRA},
    {TARVEL_FMT_RGBA_FP16, 8, true, false, TARVEL_SURF_RGHA},
    {TARVEL_FMT_BLOB, 1, true, false, TARVEL_SURF_L008},
    {TARVEL_FMT_YCBCR_420_888, 1, false, true, 0},
    {TARVEL_FMT_RGBA_1010102, 4, true, false, TARVEL_SURF_BGRA}, // an 8-bit surface
    {TARVEL_FMT_R_8, 1, true, false, TARVEL_SURF_L008},
    {TARVEL_FMT_YV12, 1, false, true, 0},
};

// The table's entry for a format; null for every other value.
constexpr const tarvel_format_info *tarvel_format_lookup(int32_t format) {
    for (const auto &f : tarvel_formats)
        if (f.format == format) return &f;
    return nullptr;
}

constexpr bool tarvel_format_is_yuv(int32_t format) {
    return format == TARVEL_FMT_YV12 || format == TARVEL_FMT_YCBCR_420_888;
}

// The one rule for the byte order of a 4-byte buffer's surface: BGRA unless
// the CPU writes it, and BGRA_8888 always. The allocator asks for surfaces by
// it and scene publication tells from it whether the pixels need a copy.
constexpr bool tarvel_surface_is_bgra(int32_t format, uint64_t usage) {
    return (usage & TARVEL_USAGE_CPU_WRITE_MASK) == 0 || format == TARVEL_FMT_BGRA_8888;
}

// The surface pixel format the allocator asks for.
constexpr uint32_t tarvel_surface_format(const tarvel_format_info &f, uint64_t usage) {
    if (f.bytes_per_pixel != 4) return f.surface_format;
    return tarvel_surface_is_bgra(f.format, usage) ? TARVEL_SURF_BGRA : TARVEL_SURF_RGBA;
}

// ---- Memory layout ----

constexpr uint64_t tarvel_round_up(uint64_t v, uint64_t to) {
    return (v + to - 1) / to * to;
}

// YUV planes: luma rows of stride bytes, then two chroma planes of
// (height + 1) / 2 rows. YV12: V then U, rows of tarvel_yuv_chroma_stride
// bytes. YCbCr 4:2:0: V and U interleaved (V first) in rows of stride bytes.
constexpr uint64_t tarvel_yuv_chroma_stride(uint64_t stride) {
    return tarvel_round_up(stride / 2, 16);
}

struct tarvel_yuv_planes {
    uint64_t y, v, u; // byte offsets of the first sample of each plane
    uint64_t y_stride, c_stride;
    uint32_t c_step; // bytes between chroma samples of a row
};

constexpr tarvel_yuv_planes tarvel_yuv_layout(int32_t format, uint64_t stride, uint64_t height) {
    uint64_t luma = stride * height;
    if (format == TARVEL_FMT_YV12) {
        uint64_t cs = tarvel_yuv_chroma_stride(stride);
        return {0, luma, luma + cs * ((height + 1) / 2), stride, cs, 1};
    }
    return {0, luma, luma + 1, stride, stride, 2};
}

// The layout of one buffer, as the allocator computes it.
struct tarvel_buffer_layout {
    int32_t stride;         // pixels
    uint64_t bytes_per_row; // bytes per pixel x stride
    uint64_t pixel_bytes;
    uint64_t data_size; // pixel bytes rounded up to 16384
    uint64_t total;     // data size + trailer + reserved
};

// Largest pixel or reserved size the layout arithmetic takes: anything
// beyond it is refused before a product can wrap.
constexpr uint64_t TARVEL_BUFFER_MAX_BYTES = 1ull << 40;

// Rows of a surface-backed buffer are a multiple of 64 bytes; a memfd-backed
// one has stride = width; YUV strides are rounded up to 16. False when the
// sizes are not positive or beyond the cap.
constexpr bool tarvel_buffer_layout_for(const tarvel_format_info &f, int32_t width, int32_t height,
                                        int64_t reserved, bool iosurface, tarvel_buffer_layout *out) {
    if (width < 1 || height < 1) return false;
    uint64_t w = (uint64_t)width, h = (uint64_t)height, bpp = (uint64_t)f.bytes_per_pixel;
    uint64_t stride, pixels;
    // stride and h stay below 2^32, so each product below stays below 2^64.
    if (f.yuv) {
        stride = tarvel_round_up(w, 16);
        pixels = stride * h + (h + 1) / 2 * 2 * tarvel_yuv_chroma_stride(stride);
    } else {
        stride = iosurface ? tarvel_round_up(w, 64 / bpp) : w;
        if (stride * h > TARVEL_BUFFER_MAX_BYTES) return false;
        pixels = bpp * stride * h;
    }
    uint64_t res = reserved > 0 ? (uint64_t)reserved : 0;
    if (stride > INT32_MAX || pixels > TARVEL_BUFFER_MAX_BYTES || res > TARVEL_BUFFER_MAX_BYTES) return false;
    uint64_t data = tarvel_round_up(pixels, TARVEL_BUFFER_ALIGN);
    *out = {(int32_t)stride, bpp * stride, pixels, data, data + TARVEL_TRAILER_SIZE + res};
    return true;
}

// ---- The check before mapping a handle from another process ----

enum tarvel_buffer_fault : int {
    TARVEL_BUFFER_OK = 0,
    TARVEL_BUFFER_BAD_MAGIC,
    TARVEL_BUFFER_BAD_FORMAT, // not in the table, or bytes per pixel not the table's
    TARVEL_BUFFER_BAD_SIZE,   // width, height or stride out of range, or their bytes beyond the data size
    TARVEL_BUFFER_BAD_DATA,   // data size not a positive multiple of 16384
    TARVEL_BUFFER_SHORT_FILE, // the descriptor is shorter than data + trailer + reserved
};

// The pixel bytes the ints describe (rows of stride pixels, or the YUV
// planes); false when they cannot be represented.
constexpr bool tarvel_buffer_pixel_bytes(const tarvel_buffer_ints &b, uint64_t *out) {
    if (b.width < 1 || b.height < 1 || b.stride < b.width || b.bytes_per_pixel < 1 || b.bytes_per_pixel > 8)
        return false;
    // Stride and height are below 2^31, so s x h is below 2^62.
    uint64_t s = (uint64_t)b.stride, h = (uint64_t)b.height, bpp = (uint64_t)b.bytes_per_pixel;
    if (tarvel_format_is_yuv(b.format)) {
        uint64_t rows = (h + 1) / 2, chroma = rows * 2 * tarvel_yuv_chroma_stride(s);
        // YCbCr 4:2:0 rows are stride bytes of V and U pairs: the last row
        // holds a pair for every second column, which an odd stride's two
        // rounded-down half rows above do not cover.
        if (b.format == TARVEL_FMT_YCBCR_420_888) {
            uint64_t pairs = 2 * (((uint64_t)b.width + 1) / 2);
            uint64_t need = (rows - 1) * s + (pairs > s ? pairs : s);
            if (need > chroma) chroma = need;
        }
        *out = s * h + chroma;
        return true;
    }
    if (s * h > UINT64_MAX / bpp) return false;
    *out = s * h * bpp;
    return true;
}

// Whether a handle's ints describe a buffer that lies inside a descriptor of
// file_size bytes: a consumer maps and reads a peer's buffer only after this.
constexpr tarvel_buffer_fault tarvel_buffer_check(const tarvel_buffer_ints &b, uint64_t file_size) {
    if (b.magic != TARVEL_BUFFER_MAGIC) return TARVEL_BUFFER_BAD_MAGIC;
    const tarvel_format_info *f = tarvel_format_lookup(b.format);
    if (!f || f->bytes_per_pixel != b.bytes_per_pixel) return TARVEL_BUFFER_BAD_FORMAT;
    uint64_t data = tarvel_buffer_data_size(b), res = tarvel_buffer_reserved(b), pixels = 0;
    if (data == 0 || data % TARVEL_BUFFER_ALIGN) return TARVEL_BUFFER_BAD_DATA;
    if (!tarvel_buffer_pixel_bytes(b, &pixels) || pixels > data) return TARVEL_BUFFER_BAD_SIZE;
    if (data > file_size || file_size - data < TARVEL_TRAILER_SIZE ||
        file_size - data - TARVEL_TRAILER_SIZE < res)
        return TARVEL_BUFFER_SHORT_FILE;
    return TARVEL_BUFFER_OK;
}

constexpr const char *tarvel_buffer_fault_text(tarvel_buffer_fault f) {
    switch (f) {
    case TARVEL_BUFFER_OK:
        return "ok";
    case TARVEL_BUFFER_BAD_MAGIC:
        return "not a buffer of this system";
    case TARVEL_BUFFER_BAD_FORMAT:
        return "an unknown format";
    case TARVEL_BUFFER_BAD_SIZE:
        return "sizes that do not fit its data";
    case TARVEL_BUFFER_BAD_DATA:
        return "a bad data size";
    case TARVEL_BUFFER_SHORT_FILE:
        return "a descriptor shorter than the buffer";
    }
    return "?";
}

// ---- Buffer trailer ----
// At data size from the start of the memory; offsets into it. No party reads
// or writes the other bytes of the 16384.

enum : uint32_t {
    TARVEL_TRAILER_DATASPACE = 0,  // i32, the graphics mapper
    TARVEL_TRAILER_BLEND = 4,      // i32, the graphics mapper
    TARVEL_TRAILER_GENERATION = 8, // u32, bumped (atomic add) when new content is complete
    TARVEL_TRAILER_BGRA = 12,      // u32, 1: the pixels are in BGRA byte order
    TARVEL_TRAILER_HOLD = 24,      // u64 guest monotonic ns until which the Mac may show it
};

constexpr uint64_t TARVEL_HOLD_SHOWN_NOW = ~0ull; // shown now, no end known; 0 = never held

inline uint8_t *tarvel_trailer(void *base, uint64_t data_size) {
    return (uint8_t *)base + data_size;
}
inline const uint8_t *tarvel_trailer(const void *base, uint64_t data_size) {
    return (const uint8_t *)base + data_size;
}

inline uint32_t tarvel_trailer_generation(const uint8_t *t) {
    return __atomic_load_n((const uint32_t *)(t + TARVEL_TRAILER_GENERATION), __ATOMIC_ACQUIRE);
}
inline uint32_t tarvel_trailer_bump_generation(uint8_t *t) {
    return __atomic_add_fetch((uint32_t *)(t + TARVEL_TRAILER_GENERATION), 1, __ATOMIC_RELEASE);
}
inline uint32_t tarvel_trailer_bgra(const uint8_t *t) {
    return __atomic_load_n((const uint32_t *)(t + TARVEL_TRAILER_BGRA), __ATOMIC_ACQUIRE);
}
inline void tarvel_trailer_set_bgra(uint8_t *t, uint32_t v) {
    __atomic_store_n((uint32_t *)(t + TARVEL_TRAILER_BGRA), v, __ATOMIC_RELEASE);
}
inline uint64_t tarvel_trailer_hold(const uint8_t *t) {
    return __atomic_load_n((const uint64_t *)(t + TARVEL_TRAILER_HOLD), __ATOMIC_ACQUIRE);
}
inline void tarvel_trailer_set_hold(uint8_t *t, uint64_t v) {
    __atomic_store_n((uint64_t *)(t + TARVEL_TRAILER_HOLD), v, __ATOMIC_RELEASE);
}

// Where the display app finds the trailer inside a surface of 4 or 8 bytes
// per element: bytes per row x height rounded up to 16384, and only when the
// allocation holds the trailer there. 0 when the surface has none.
constexpr uint64_t tarvel_surface_trailer_offset(uint64_t bytes_per_element, uint64_t bytes_per_row,
                                                 uint64_t height, uint64_t alloc_size) {
    if (bytes_per_element != 4 && bytes_per_element != 8) return 0;
    uint64_t off = tarvel_round_up(bytes_per_row * height, TARVEL_BUFFER_ALIGN);
    return alloc_size >= off + TARVEL_TRAILER_SIZE ? off : 0;
}

// clang-format off
// ---- Golden values ----

// Layouts the allocator must hand out, held against tarvel_buffer_layout_for
// on both architectures.
struct tarvel_layout_golden {
    int32_t format, width, height;
    bool iosurface;
    int32_t stride;
    uint64_t pixel_bytes, data_size, total; // reserved size 0
};
inline constexpr tarvel_layout_golden tarvel_layout_goldens[] = {
    {TARVEL_FMT_RGBA_8888, 1, 1, true, 16, 64, 16384, 32768},
    {TARVEL_FMT_RGBA_8888, 720, 1280, true, 720, 3686400, 3686400, 3702784},
    {TARVEL_FMT_RGBA_8888, 721, 3, true, 736, 8832, 16384, 32768},
    {TARVEL_FMT_RGBA_8888, 721, 3, false, 721, 8652, 16384, 32768},
    {TARVEL_FMT_RGB_565, 33, 2, true, 64, 256, 16384, 32768},
    {TARVEL_FMT_RGBA_FP16, 9, 1, true, 16, 128, 16384, 32768},
    {TARVEL_FMT_R_8, 65, 1, true, 128, 128, 16384, 32768},
    {TARVEL_FMT_RGB_888, 100, 100, false, 100, 30000, 32768, 49152},
    {TARVEL_FMT_YV12, 100, 100, false, 112, 17600, 32768, 49152},
    {TARVEL_FMT_YCBCR_420_888, 99, 99, false, 112, 17488, 32768, 49152},
};

// The sixteen ints of a 720x1280 RGBA_8888 surface buffer with usage 0x33,
// layer count 1, buffer id 7 and reserved size 100, as hex text.
inline constexpr char tarvel_handle_golden[] =
    "42474154" "d0020000" "00050000" "d0020000" "01000000" "01000000" "04000000" "00000000"
    "33000000" "00000000" "07000000" "00000000" "00403800" "00000000" "64000000" "00000000";
static_assert(sizeof(tarvel_handle_golden) - 1 == 2 * sizeof(tarvel_buffer_ints));
// clang-format on
