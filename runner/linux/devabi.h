// The Linux records of the emulated devices as the aarch64 guest sees them:
// the evdev ioctl answers (the input event record itself is shared with the
// touch injector) and ALSA's PCM records.
#pragma once
#include "common/input_event.h"

#include <cstddef>
#include <cstdint>

struct linux_input_id {
    uint16_t bustype, vendor, product, version;
};
static_assert(sizeof(linux_input_id) == 8);

struct linux_input_absinfo {
    int32_t value, minimum, maximum, fuzz, flat, resolution;
};
static_assert(sizeof(linux_input_absinfo) == 24);

// snd_interval: {min, max, and the flags openmin:1 openmax:1 integer:1 empty:1}.
struct linux_snd_interval {
    uint32_t min, max, flags;
};
constexpr uint32_t LX_SND_INTERVAL_INTEGER = 4, LX_SND_INTERVAL_EMPTY = 8;
static_assert(sizeof(linux_snd_interval) == 12);

// snd_pcm_hw_params: three masks (access, format, subformat) of 32 bytes,
// five more reserved, then the intervals from SAMPLE_BITS on.
struct linux_snd_hw_params {
    uint32_t flags;
    uint32_t masks[8][8];
    linux_snd_interval intervals[12];
    linux_snd_interval ires[9];
    uint32_t rmask, cmask, info, msbits, rate_num, rate_den;
    uint64_t fifo_size;
    uint8_t reserved[64];
};
static_assert(sizeof(linux_snd_hw_params) == 608);
static_assert(offsetof(linux_snd_hw_params, intervals) == 260);
static_assert(offsetof(linux_snd_hw_params, rmask) == 512);
static_assert(offsetof(linux_snd_hw_params, fifo_size) == 536);

// Indexes into masks and intervals (the interval index is the parameter less 8).
enum : int {
    LX_SND_MASK_ACCESS = 0,
    LX_SND_MASK_FORMAT = 1,
    LX_SND_SAMPLE_BITS = 0,
    LX_SND_FRAME_BITS,
    LX_SND_CHANNELS,
    LX_SND_RATE,
    LX_SND_PERIOD_TIME,
    LX_SND_PERIOD_SIZE,
    LX_SND_PERIOD_BYTES,
    LX_SND_PERIODS,
    LX_SND_BUFFER_TIME,
    LX_SND_BUFFER_SIZE,
    LX_SND_BUFFER_BYTES,
    LX_SND_TICK_TIME,
};
constexpr int LX_SND_FORMAT_S8 = 0, LX_SND_FORMAT_S16_LE = 2, LX_SND_FORMAT_S24_LE = 6, LX_SND_FORMAT_S32_LE = 10;

// snd_xferi: the result and the frames of one WRITEI or READI call.
struct linux_snd_xferi {
    int64_t result;
    uint64_t buf;
    uint64_t frames;
};
static_assert(sizeof(linux_snd_xferi) == 24);

struct linux_snd_status {
    int32_t state;
    int32_t pad0;
    int64_t trigger_sec, trigger_nsec;
    int64_t tstamp_sec, tstamp_nsec;
    uint64_t appl_ptr, hw_ptr;
    int64_t delay;
    uint64_t avail, avail_max, overrange;
    int32_t suspended_state;
    uint32_t audio_tstamp_data;
    int64_t audio_tstamp_sec, audio_tstamp_nsec;
    int64_t driver_tstamp_sec, driver_tstamp_nsec;
    uint32_t audio_tstamp_accuracy;
    uint8_t reserved[20];
};
static_assert(sizeof(linux_snd_status) == 152);
static_assert(offsetof(linux_snd_status, appl_ptr) == 40);
static_assert(offsetof(linux_snd_status, delay) == 56);

// snd_pcm_sync_ptr: flags, then a 64-byte status union and a 64-byte
// control union.
struct linux_snd_sync_ptr {
    uint32_t flags;
    uint32_t pad0;
    struct {
        int32_t state, pad1;
        uint64_t hw_ptr;
        int64_t tstamp_sec, tstamp_nsec;
        int32_t suspended_state;
        uint32_t pad2;
        int64_t audio_tstamp_sec, audio_tstamp_nsec;
        uint8_t rest[8];
    } s;
    struct {
        uint64_t appl_ptr, avail_min;
        uint8_t rest[48];
    } c;
};
static_assert(sizeof(linux_snd_sync_ptr) == 136);
static_assert(offsetof(linux_snd_sync_ptr, s.hw_ptr) == 16);
static_assert(offsetof(linux_snd_sync_ptr, c) == 72);
constexpr uint32_t LX_SND_SYNC_PTR_APPL = 2, LX_SND_SYNC_PTR_AVAIL_MIN = 4;
