// The allocations the allocator test asks for: the guest client makes each
// and prints its handle, and the host test works out what each must be.
#pragma once
#include <cstdint>

struct hal_alloc_case {
    int32_t format, w, h;
    uint64_t usage;
    int64_t reserved;
};

inline constexpr hal_alloc_case kAllocCases[] = {{1, 1, 1, 0x300, 0},
                                                 {1, 720, 1280, 0x300, 100},
                                                 {1, 720, 1280, 0x33, 0},
                                                 {5, 720, 1280, 0x33, 0},
                                                 {2, 100, 3, 0, -5},
                                                 {3, 100, 100, 0x33, 0},
                                                 {4, 33, 2, 0, 0},
                                                 {22, 9, 1, 0, 0},
                                                 {33, 1000, 1, 0, 0},
                                                 {35, 99, 99, 0, 0},
                                                 {43, 5, 5, 0, 0},
                                                 {56, 65, 1, 0, 0},
                                                 {0x32315659, 100, 100, 0x33, 0}};
