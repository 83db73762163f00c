// The evdev input devices: a touch screen (descriptor kind 1, the root's FIFO
// dev/input/event0) and a keyboard (kind 2, dev/input/event1). Records reach
// the guest whole and stamped with their read time; the ioctls answer as the
// kernel's evdev driver does for two fixed devices.
#include "platform/clock.h"
#include "runner/linux/devabi.h"
#include "runner/linux/devices.h"
#include "runner/linux/fdtable.h"
#include "runner/linux/syscall.h"
#include "runner/run/settings.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Presents a touch screen and a keyboard to the guest as evdev devices. Events come from the
// descriptor through evdev_read, which restamps them, while evdev_ioctl describes the two devices
// from fixed answers chosen by kind. The touch axes take their ranges from evdev_size, which
// parses the display setting once and keeps it.
int evdev_size(int which) {
    static int size[2];
    if (!size[0]) {
        int w = 0, h = 0;
        const char *v = g_settings.display_size;
        // One bad dimension discards both: "800x50" gives 720x1280.
        if (!v || sscanf(v, "%dx%d", &w, &h) != 2 || w < 64 || h < 64) w = 720, h = 1280;
        size[1] = h;
        size[0] = w;
    }
    return size[which ? 1 : 0];
}

namespace {

int64_t evdev_read(int fd, int32_t, void *buf, uint64_t n) {
    constexpr uint64_t REC = sizeof(linux_input_event);
    // The kernel's evdev refuses a read that cannot hold one record.
    if (n < REC) return -LX_EINVAL;
    // Rounded down to whole records, so that a read does not ask for part of one.
    ssize_t r = read(fd, buf, n / REC * REC);
    if (r < 0) return lx_err();
    if ((uint64_t)r < REC) return r;
    // One time serves the whole batch: 5250000000 ns becomes sec 5, usec 250000.
    int64_t now = tarvel_clock_ns(TARVEL_CLOCK_UPTIME);
    auto *ev = (linux_input_event *)buf;
    for (ssize_t i = 0; i < r / (ssize_t)REC; i++) {
        ev[i].sec = now / 1000000000;
        ev[i].usec = now % 1000000000 / 1000;
    }
    return r;
}

void set_bit(uint8_t *b, uint32_t size, uint32_t bit) {
    // Bit 330 is bit 2 of byte 41. A bit beyond the guest's buffer is dropped, so short buffers
    // get a cut bitmap.
    if (bit / 8 < size) b[bit / 8] |= (uint8_t)(1u << (bit % 8));
}

// The answer area cleared for size bytes: the size is the result.
int64_t zeroed(uint8_t *b, uint32_t size) {
    memset(b, 0, size);
    return size;
}

int64_t absinfo(int kind, uint32_t axis, uint64_t arg) {
    if (kind != 1) return -LX_EINVAL;
    linux_input_absinfo a = {};
    switch (axis) {
    // Ten slots, 0 to 9. Minimums stay 0, so a width of 720 gives X a maximum of 719.
    case LX_ABS_MT_SLOT: a.maximum = 9; break;
    case LX_ABS_MT_POSITION_X: a.maximum = evdev_size(0) - 1; break;
    case LX_ABS_MT_POSITION_Y: a.maximum = evdev_size(1) - 1; break;
    case LX_ABS_MT_TRACKING_ID: a.maximum = 0xffff; break;
    default: return -LX_EINVAL;
    }
    *tarvel_gptr<linux_input_absinfo>(arg) = a;
    return 0;
}

int64_t evdev_ioctl(int, int32_t kind, uint32_t request, uint64_t arg) {
    if ((request >> 8 & 0xff) != 'E') return -LX_ENOTTY;
    uint32_t nr = request & 0xff;
    // The request packs the number in bits 0 to 7, the type in 8 to 15 and the buffer size in 16
    // to 29: 0x81004506 is type 'E', number 6, size 256.
    uint32_t size = request >> 16 & 0x3fff;
    bool touch = kind == 1;
    auto *b = tarvel_gptr<uint8_t>(arg);
    switch (nr) {
    case 0x01:
        *tarvel_gptr<int32_t>(arg) = 0x10001;
        return 0;
    case 0x02:
        *tarvel_gptr<linux_input_id>(arg) = {6, 0x5441, (uint16_t)(touch ? 1 : 2), 1};
        return 0;
    case 0x06: {
        const char *name = touch ? "tarvel-touch" : "tarvel-keyboard";
        uint32_t n = (uint32_t)strlen(name) + 1;
        // The result is the length copied, terminator included when it fits: 13 for
        // "tarvel-touch".
        if (n > size) n = size;
        memcpy(b, name, n);
        return n;
    }
    case 0x07: case 0x08:
        return -LX_ENOENT;
    case 0x09:
        zeroed(b, size);
        if (touch) set_bit(b, size, 1);  // INPUT_PROP_DIRECT
        return size;
    // The current key, LED, sound and switch states: nothing is reported as held or lit.
    case 0x18: case 0x19: case 0x1a: case 0x1b:
        return zeroed(b, size);
    case 0x20:
        zeroed(b, size);
        set_bit(b, size, LX_EV_SYN);
        set_bit(b, size, LX_EV_KEY);
        if (touch) set_bit(b, size, LX_EV_ABS);
        return size;
    case 0x21:
        zeroed(b, size);
        if (touch) {
            if (size > 41) set_bit(b, size, LX_BTN_TOUCH);
        } else {
            for (uint32_t k = 1; k < 256; k++) set_bit(b, size, k);
        }
        return size;
    case 0x23:
        zeroed(b, size);
        // The size tests follow the byte each axis bit falls in: 47 in byte 5, 53 and 54 in byte
        // 6, 57 in byte 7.
        if (touch && size >= 6) set_bit(b, size, LX_ABS_MT_SLOT);
        if (touch && size >= 7) {
            set_bit(b, size, LX_ABS_MT_POSITION_X);
            set_bit(b, size, LX_ABS_MT_POSITION_Y);
        }
        if (touch && size >= 8) set_bit(b, size, LX_ABS_MT_TRACKING_ID);
        return size;
    case 0x90: case 0xa0:
        return 0;
    default:
        // Event types without a case above have no codes, so their bitmap is empty.
        if (nr >= 0x22 && nr <= 0x3f) return zeroed(b, size);
        // The axis is the number less 0x40: 0x75 asks for axis 0x35, the X position.
        if (nr >= 0x40 && nr <= 0x7f) return absinfo(kind, nr - 0x40, arg);
        return -LX_EINVAL;
    }
}

}  // namespace

// With no getfl or setfl here, get_flags and set_flags use the host descriptor's own flags.
const tarvel_fd_ops tarvel_evdev_fd_ops = {
    .kind = TARVEL_FD_EVDEV,
    .read = evdev_read,
    .ioctl = evdev_ioctl,
};
