// The vsync FIFO "/dev/tarvel_vsync" of the guest: the display app writes one
// 8-byte stamp per refresh of the Mac display (u64, guest CLOCK_MONOTONIC ns,
// little-endian, one non-blocking write each); the composer's vsync thread
// reads them and takes the last whole stamp of a read as the newest refresh.
// The FIFO itself is made by whoever starts the guest.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the stamps are little-endian");

constexpr char TARVEL_VSYNC_PATH[] = "/dev/tarvel_vsync";
constexpr size_t TARVEL_VSYNC_STAMP_SIZE = 8;
constexpr int64_t TARVEL_VSYNC_PERIOD_NS = 16666666; // the display's nominal 60 Hz

// The last whole stamp of n bytes read from the FIFO (a trailing part of a
// stamp is lost); false when fewer than 8 bytes came.
inline bool tarvel_vsync_last_stamp(const void *buf, size_t n, uint64_t *stamp) {
    if (n < TARVEL_VSYNC_STAMP_SIZE) return false;
    memcpy(stamp, (const uint8_t *)buf + (n / TARVEL_VSYNC_STAMP_SIZE - 1) * TARVEL_VSYNC_STAMP_SIZE,
           TARVEL_VSYNC_STAMP_SIZE);
    return true;
}
