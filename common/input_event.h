// The Linux input event record of a 64-bit guest and the event codes of the
// emulated touch screen and keyboard: what the touch injector writes into the
// input FIFOs and the runner's input devices hand to the guest.
#pragma once
#include <cstddef>
#include <cstdint>

struct linux_input_event {
    int64_t sec, usec; // 0 as written; the reader stamps its read time
    uint16_t type, code;
    int32_t value;
};
static_assert(sizeof(linux_input_event) == 24);
static_assert(offsetof(linux_input_event, usec) == 8);
static_assert(offsetof(linux_input_event, type) == 16);
static_assert(offsetof(linux_input_event, code) == 18);
static_assert(offsetof(linux_input_event, value) == 20);

constexpr uint16_t LX_EV_SYN = 0, LX_EV_KEY = 1, LX_EV_ABS = 3;
constexpr uint16_t LX_SYN_REPORT = 0;
constexpr uint16_t LX_ABS_MT_SLOT = 47, LX_ABS_MT_POSITION_X = 53, LX_ABS_MT_POSITION_Y = 54,
                   LX_ABS_MT_TRACKING_ID = 57;
constexpr uint16_t LX_BTN_TOUCH = 330, LX_KEY_LEFTSHIFT = 42;
