/*
 * Supplies default answers to the capability queries, and static helpers that work on a frame's
 * metadata and pixels. compressJpeg and convertRGBAtoRAW16 lock a destination buffer, fill it and
 * unlock it before returning. AFStateMachine simulates focusing with a deadline on the monotonic
 * clock: a start trigger sets the deadline and later calls compare the time with it. It has no
 * thread or timer, so its state moves only when a caller polls it.
 */
#include "camera/hw_camera.h"

#include "camera/core/buffers.h"
#include "camera/core/jpeg.h"
#include "camera/core/log.h"

#include <cstring>
#include <ctime>

namespace hw {

namespace {
constexpr float kApertures[] = {4.0f};
constexpr float kFocalLengths[] = {1.0f};
constexpr uint64_t kCpuWriteOften = 0x30;
} // namespace

int64_t monotonicNs() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    // Widened before the multiplication, so that a 32-bit tv_sec cannot overflow: 3 s and 5 ns
    // give 3000000005.
    return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

std::tuple<int32_t, int32_t, camera_metadata_rational_t> HwCamera::getAeCompensationRange() const {
    return {-6, 6, {1, 2}};
}
std::pair<float, float> HwCamera::getZoomRatioRange() const {
    return {1.0f, 1.0f};
}
std::pair<int32_t, int32_t> HwCamera::getSupportedFlashStrength() const {
    return {0, 0};
}
int32_t HwCamera::getJpegMaxSize() const {
    Rect<uint16_t> s = getSensorSize();
    // One byte for each sensor pixel plus the 8 bytes that compressJpeg keeps for its trailer:
    // 4000x3000 gives 12000008.
    return (int32_t)s.width * s.height + 8;
}
std::span<const float> HwCamera::getAvailableApertures() const {
    return kApertures;
}
std::span<const float> HwCamera::getAvailableFocalLength() const {
    return kFocalLengths;
}
float HwCamera::getHyperfocalDistance() const {
    return 0.1f;
}
float HwCamera::getMinimumFocusDistance() const {
    return 0.1f;
}
uint8_t HwCamera::getPipelineMaxDepth() const {
    return 4;
}
uint32_t HwCamera::getAvailableCapabilitiesBitmap() const {
    return 33;
}
float HwCamera::getMaxDigitalZoom() const {
    return 1.0f;
}
int64_t HwCamera::getStallFrameDurationNs() const {
    return 250000000;
}
int32_t HwCamera::getSensorOrientation() const {
    return 90;
}
float HwCamera::getSensorDPI() const {
    return 500.0f;
}
std::pair<int32_t, int32_t> HwCamera::getSensorSensitivityRange() const {
    return {25, 800};
}
float HwCamera::getDefaultAperture() const {
    return 4.0f;
}
int32_t HwCamera::getDefaultSensorSensitivity() const {
    return 100;
}

// Frame duration in ns, from the target rate range when AE is on and from the requested sensor
// duration when AE is off or its mode is missing. def is returned unclamped when the deciding
// entry is unusable; a found value is held within min and max.
int64_t HwCamera::getFrameDuration(const camera_metadata_t *m, int64_t def, int64_t min, int64_t max) {
    camera_metadata_ro_entry_t e;
    int64_t d;
    if (m && find_camera_metadata_ro_entry(m, ANDROID_CONTROL_AE_MODE, &e) == 0 && e.count &&
        e.data.u8[0] != ANDROID_CONTROL_AE_MODE_OFF) {
        if (find_camera_metadata_ro_entry(m, ANDROID_CONTROL_AE_TARGET_FPS_RANGE, &e) != 0 || e.count < 2)
            return def;
        int64_t s = (int64_t)e.data.i32[0] + e.data.i32[1];
        // Below 2 the halved sum would be 0 or negative, and the division would trap or use a
        // wrapped divisor.
        if (s < 2) return def;
        // Period of the range's midpoint, rounded down to a whole rate: {15, 30} sums to 45,
        // halves to 22 and gives 45454545 ns.
        d = 1000000000u / (uint32_t)(s / 2);
    } else {
        if (!m || find_camera_metadata_ro_entry(m, ANDROID_SENSOR_FRAME_DURATION, &e) != 0 || !e.count)
            return def;
        d = e.data.i64[0];
    }
    return std::max(std::min(d, max), min);
}

uint8_t HwCamera::getAfLensState(uint8_t afState) {
    // Only an active scan counts as a moving lens; a state above 6 is logged and reported as
    // stationary.
    if (afState <= 6)
        return afState == ANDROID_CONTROL_AF_STATE_ACTIVE_SCAN ? ANDROID_LENS_STATE_MOVING
                                                               : ANDROID_LENS_STATE_STATIONARY;
    ::provider::log_print(::provider::LOG_WARN, "%s:%s:%d unexpected AF state=%d", "HwCamera", __func__,
                          __LINE__, afState);
    return ANDROID_LENS_STATE_STATIONARY;
}

bool HwCamera::compressJpeg(Rect<uint16_t> size, const android_ycbcr &image,
                            const camera_metadata_t *metadata, const native_handle_t *blob, size_t blobSize) {
    // The picture's 4:2:0 planes need an even size; a stream of another is
    // the camera service's, and its buffer fails rather than the provider.
    if ((size.width & 1) || (size.height & 1)) return FAILURE_TEXT("(width & 1) || (height & 1)", false);
    void *mem = nullptr;
    // The size must leave room for the trailer and fit the int width with which the blob is locked
    // as a single row.
    if (blobSize < 8 || blobSize > INT32_MAX ||
        gfx::lock(blob, kCpuWriteOften, 0, 0, (int)blobSize, 1, &mem) != 0)
        return FAILURE_TEXT("lock", false);
    // The encoder is offered 8 bytes less than the blob holds: of 1000 bytes, 992 are for the
    // picture and the trailer starts at offset 992.
    size_t n = jpeg::compressYUV(image, size.width, size.height, metadata, mem, blobSize - 8);
    if (n) {
        uint8_t trailer[8];
        int32_t id = 0x00FF, len = (int32_t)n;
        memcpy(trailer, &id, 4);
        memcpy(trailer + 4, &len, 4);
        memcpy((uint8_t *)mem + blobSize - 8, trailer, 8);
    }
    // Reached after a failed compression too, since the lock is held either way; no trailer is
    // written in that case.
    FATAL_IF_TEXT(gfx::unlock(blob) != 0, "gbm.unlock(jpegBuffer) != NO_ERROR");
    return n != 0;
}

bool HwCamera::convertRGBAtoRAW16(Rect<uint16_t> size, const void *rgba, const native_handle_t *raw16) {
    if ((size.width & 1) || (size.height & 1)) return FAILURE_TEXT("(width & 1) || (height & 1)", false);
    // Rows are the buffer's stride of 2-byte samples apart, whatever padding
    // its maker chose; a buffer whose memory cannot hold them is refused.
    gfx::info info;
    void *mem = nullptr;
    // Computed in 64 bits, so that a large stride and height cannot wrap around and pass the
    // check.
    if (!gfx::describe(raw16, &info) ||
        2ull * (uint64_t)info.stride * (uint64_t)info.height > info.data_size ||
        gfx::lock(raw16, kCpuWriteOften, 0, 0, size.width, size.height, &mem) != 0)
        return FAILURE_TEXT("lock", false);
    const uint8_t *src = (const uint8_t *)rgba;
    const size_t stride = (size_t)info.stride;
    // Spreads 8 bits over about 10: 0 stays 0, 128 becomes 512 and 255 becomes 1021.
    auto sample = [](uint8_t v) { return (uint16_t)((v * 16410 + 8) >> 12); };
    for (unsigned y = 0; y < size.height; y++) {
        uint16_t *row = (uint16_t *)mem + y * stride;
        const uint8_t *s = src + (size_t)y * size.width * 4;
        for (unsigned x = 0; x < size.width; x++) {
            const uint8_t *p = s + x * 4;
            // RGGB mosaic: even rows alternate red and green, odd rows green and blue, so one
            // channel of each source pixel is kept.
            row[x] = sample((y & 1) == 0 ? ((x & 1) == 0 ? p[0] : p[1]) : ((x & 1) == 0 ? p[1] : p[2]));
        }
    }
    FATAL_IF_TEXT(gfx::unlock(raw16) != 0, "GraphicBufferMapper::get().unlock(raw16Buffer) != NO_ERROR");
    return true;
}

AFStateMachine::AFStateMachine(int focusingTimeMs, float focused, float unfocused)
    : mState(ANDROID_CONTROL_AF_STATE_INACTIVE), mFocusingTimeNs((int64_t)focusingTimeMs * 1000000),
      mFocused(focused), mUnfocused(unfocused) {}

// Handles a frame that carries settings. Any mode but AUTO drops a running or finished focus, and
// a start trigger begins a new scan even when the lens is already locked.
std::pair<uint8_t, float> AFStateMachine::operator()(uint8_t afMode, uint8_t afTrigger) {
    int64_t now = monotonicNs();
    if (afMode == ANDROID_CONTROL_AF_MODE_OFF) {
        mState = ANDROID_CONTROL_AF_STATE_INACTIVE;
        return {mState, mUnfocused};
    }
    if (afMode != ANDROID_CONTROL_AF_MODE_AUTO) {
        ::provider::log_print(::provider::LOG_WARN, "%s:%s:%d unexpected mode=%d", "AFStateMachine", __func__,
                              __LINE__, afMode);
        mState = ANDROID_CONTROL_AF_STATE_INACTIVE;
        return {mState, mUnfocused};
    }
    switch (afTrigger) {
    case ANDROID_CONTROL_AF_TRIGGER_START:
        mState = ANDROID_CONTROL_AF_STATE_ACTIVE_SCAN;
        // With a focusing time of 200 ms, a start at 1000 ms is still scanning at 1199 ms and
        // locks on the first call from 1200 ms on.
        mDeadline = now + mFocusingTimeNs;
        return {mState, mUnfocused};
    case ANDROID_CONTROL_AF_TRIGGER_CANCEL:
        mState = ANDROID_CONTROL_AF_STATE_INACTIVE;
        return {mState, mUnfocused};
    case ANDROID_CONTROL_AF_TRIGGER_IDLE:
        break;
    default:
        ::provider::log_print(::provider::LOG_WARN, "%s:%s:%d unexpected trigger=%d", "AFStateMachine",
                              __func__, __LINE__, afTrigger);
    }
    return doAF(now);
}

std::pair<uint8_t, float> AFStateMachine::operator()() {
    return doAF(monotonicNs());
}

std::pair<uint8_t, float> AFStateMachine::doAF(int64_t now) {
    switch (mState) {
    case ANDROID_CONTROL_AF_STATE_INACTIVE:
        return {mState, mUnfocused};
    case ANDROID_CONTROL_AF_STATE_ACTIVE_SCAN:
        if (now < mDeadline) return {mState, mUnfocused};
        mState = ANDROID_CONTROL_AF_STATE_FOCUSED_LOCKED;
        // The call that finds the deadline passed reports the locked state and the focused
        // distance at once, with no frame in between.
        [[fallthrough]];
    case ANDROID_CONTROL_AF_STATE_FOCUSED_LOCKED:
        return {mState, mFocused};
    default:
        ::provider::log_print(::provider::LOG_WARN, "%s:%s:%d unexpected state=%d", "AFStateMachine", "doAF",
                              __LINE__, mState);
        return {ANDROID_CONTROL_AF_STATE_INACTIVE, mUnfocused};
    }
}

} // namespace hw
