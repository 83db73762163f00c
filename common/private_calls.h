// The runner's private calls that guest libraries make (x8 the number, x0
// the one argument, the result in x0), and the IOSurface create request: the
// 40-byte record whose address a guest passes to 0xfff2, which reads it and
// writes back the surface's bytes per row and id. Little-endian.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr uint64_t TARVEL_CALL_HOST_SYM = 0xfff1;         // x0: name; result: host address or 0
constexpr uint64_t TARVEL_CALL_IOSURFACE_CREATE = 0xfff2; // x0: request; result: descriptor or -errno
constexpr uint64_t TARVEL_CALL_IOSURFACE_REF = 0xfff3;    // x0: descriptor; result: host reference or 0
constexpr uint64_t TARVEL_CALL_IOSURFACE_ID = 0xfff4;     // x0: descriptor; result: surface id or 0
constexpr uint64_t TARVEL_CALL_IOSURFACE_UNREF = 0xfff5;  // x0: reference from 0xfff3; result 0

struct tarvel_iosurface_request {
    uint32_t width;             // 1 to 16384
    uint32_t height;            // 1 to 16384
    uint32_t bytes_per_element; // not 0
    uint32_t pixel_format;      // a FourCC such as 'BGRA' = 0x42475241
    uint64_t alloc_size;        // 0: the system chooses; else at least this
    int64_t bytes_per_row;      // 0: the system chooses; else exactly this. Out: the surface's
    uint32_t surface_id;        // out: the global id
    uint32_t reserved;
};
static_assert(sizeof(tarvel_iosurface_request) == 40);
static_assert(offsetof(tarvel_iosurface_request, alloc_size) == 16);
static_assert(offsetof(tarvel_iosurface_request, bytes_per_row) == 24);
static_assert(offsetof(tarvel_iosurface_request, surface_id) == 32);
