// The runner's private calls for surfaces, as the HAL service makes them:
// 0xfff2 makes a global surface and gives its descriptor, 0xfff4 gives a
// descriptor's surface id. Outside the runner they answer -ENOSYS, which the
// callers take as "no surfaces".
#pragma once
#include "common/private_calls.h"

#include <cstdint>

inline int64_t tarvel_private_call(uint64_t nr, uint64_t arg) {
    register uint64_t x8 asm("x8") = nr;
    register uint64_t x0 asm("x0") = arg;
    asm volatile("svc #0" : "+r"(x0) : "r"(x8) : "memory");
    return (int64_t)x0;
}

// A new surface descriptor, or a negative errno.
inline int tarvel_call_surface_create(tarvel_iosurface_request *r) {
    return (int)tarvel_private_call(TARVEL_CALL_IOSURFACE_CREATE, (uint64_t)(uintptr_t)r);
}

// The surface id behind a descriptor; 0 when it names none.
inline uint32_t tarvel_call_surface_id(int fd) {
    int64_t id = tarvel_private_call(TARVEL_CALL_IOSURFACE_ID, (uint64_t)(uint32_t)fd);
    return id > 0 && id <= UINT32_MAX ? (uint32_t)id : 0;
}
