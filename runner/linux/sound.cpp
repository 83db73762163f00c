// The ALSA card: card 0 with a control device, one playback PCM and one
// capture PCM.
#include "runner/linux/devices.h"
#include "runner/linux/syscall.h"

#include <cstring>

int64_t sndctl_ioctl(uint32_t request, uint64_t arg) {
    if ((request >> 8 & 0xff) != 'U') return -LX_ENOTTY;
    uint32_t size = request >> 16 & 0x3fff;
    bool reads = request >> 31;
    switch (request & 0xff) {
    case 0x00:  // PVERSION
        *tarvel_gptr<int32_t>(arg) = 0x20007;
        return 0;
    case 0x01:  // CARD_INFO: the id first
        memset(tarvel_gptr(arg), 0, size);
        memcpy(tarvel_gptr<uint8_t>(arg) + 8, "tarvel", 7);
        return 0;
    case 0x10: {  // ELEM_LIST: offset, space, used, count
        auto *w = tarvel_gptr<uint32_t>(arg);
        w[2] = 0;
        w[3] = 0;
        return 0;
    }
    case 0x16:  // SUBSCRIBE_EVENTS
        return 0;
    case 0x11: case 0x12: case 0x13:
        if (reads) memset(tarvel_gptr(arg), 0, size);
        return -LX_ENOENT;
    default:
        if (reads) memset(tarvel_gptr(arg), 0, size);
        return 0;
    }
}

int64_t pcm_ioctl(int, int, uint32_t, uint64_t) { return -LX_ENOTTY; }

int64_t pcm_ready_in(int) { return -1; }
