// The runner's private calls for surfaces: 0xfff2 makes a global surface and
// gives its descriptor, 0xfff4 gives a descriptor's surface id. Outside the
// runner they answer -ENOSYS, which the callers take as "no surfaces".
#pragma once
#include <cstddef>
#include <cstdint>

// The request of 0xfff2: the runner reads it and writes bytes per row and
// the surface id back.
struct tarvel_surface_request {
    uint32_t width, height;
    uint32_t bytes_per_element;
    uint32_t pixel_format;   // FourCC
    uint64_t alloc_size;     // 0: the system chooses; else at least this
    int64_t bytes_per_row;   // 0: the system chooses; else exactly this
    uint32_t surface_id;     // out
    uint32_t reserved;
};
static_assert(sizeof(tarvel_surface_request) == 40);
static_assert(offsetof(tarvel_surface_request, alloc_size) == 16 && offsetof(tarvel_surface_request, surface_id) == 32);

inline int64_t tarvel_private_call(uint64_t nr, uint64_t arg) {
    register uint64_t x8 asm("x8") = nr;
    register uint64_t x0 asm("x0") = arg;
    asm volatile("svc #0" : "+r"(x0) : "r"(x8) : "memory");
    return (int64_t)x0;
}

// A new surface descriptor, or a negative errno.
inline int tarvel_surface_create(tarvel_surface_request *r) {
    return (int)tarvel_private_call(0xfff2, (uint64_t)(uintptr_t)r);
}

// The surface id behind a descriptor; 0 when it names none.
inline uint32_t tarvel_surface_id(int fd) {
    int64_t id = tarvel_private_call(0xfff4, (uint64_t)(uint32_t)fd);
    return id > 0 && id <= UINT32_MAX ? (uint32_t)id : 0;
}
