// The camera back-end that a camera device and its sessions drive, with the
// capability getters' default answers, the helpers every camera uses, and
// the autofocus simulation.
#pragma once
#include "camera/core/types.h"

#include <aidl/android/hardware/camera/device/Types.h>
#include <cutils/native_handle.h>
#include <system/camera_metadata.h>
#include <system/graphics.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <tuple>
#include <vector>

namespace hw {

using aidl::android::hardware::camera::device::CameraMetadata;
using aidl::android::hardware::camera::device::HalStream;
using aidl::android::hardware::camera::device::RequestTemplate;
using aidl::android::hardware::camera::device::Stream;
using aidl::android::hardware::camera::device::StreamBuffer;

class CachedStreamBuffer;

// Work a camera finishes after the frame (JPEG, conversions): called once
// with ok = false when the session is flushing or closing.
using DelayedStreamBuffer = std::function<StreamBuffer(bool ok)>;

// Refusals of overrideStreamParams, as its max buffers.
constexpr int32_t kErrorBadFormat = -1, kErrorBadUsage = -2, kErrorBadDataspace = -3;

struct FpsRange {
    int32_t min, max;
};

// What a camera gives back for one request. MinigbmQemuCamera puts each buffer of the request in
// exactly one of the two lists: finished in buffers, or still owed in delayed.
struct CaptureAnswer {
    int64_t frameDurationNs; // below 1: the request failed
    int64_t exposureDurationNs;
    CameraMetadata metadata;
    std::vector<StreamBuffer> buffers;
    // Each entry has to be run, with false if need be, or its stream buffer is never finished.
    std::vector<DelayedStreamBuffer> delayed;
};

// The pure methods are what a concrete camera must supply; the others have answers it may
// override, as BaseQemuCamera does for the apertures and the sensitivity range.
class HwCamera {
  public:
    virtual ~HwCamera() = default;

    // (format, usage, dataspace, max buffers or a refusal below 1)
    virtual std::tuple<int32_t, int64_t, int32_t, int32_t> overrideStreamParams(int32_t format, int64_t usage,
                                                                                int32_t dataspace) const = 0;
    // streams and halStreams run in parallel: nStreams entries each, with the same stream id at
    // the same index.
    virtual bool configure(const CameraMetadata &sessionParams, size_t nStreams, const Stream *streams,
                           const HalStream *halStreams) = 0;
    virtual void close() = 0;
    // In MinigbmQemuCamera, empty settings mean that the previous ones still hold.
    virtual CaptureAnswer processCaptureRequest(CameraMetadata settings,
                                                std::span<CachedStreamBuffer *> buffers) = 0;

    virtual std::span<const FpsRange> getTargetFpsRanges() const = 0;
    virtual std::tuple<int32_t, int32_t, camera_metadata_rational_t> getAeCompensationRange() const;
    virtual std::pair<float, float> getZoomRatioRange() const;
    virtual std::pair<int32_t, int32_t> getSupportedFlashStrength() const;
    virtual std::span<const Rect<uint16_t>> getAvailableThumbnailSizes() const = 0;
    virtual int32_t getJpegMaxSize() const;
    virtual bool isBackFacing() const = 0;
    virtual std::span<const float> getAvailableApertures() const;
    virtual std::span<const float> getAvailableFocalLength() const;
    virtual float getHyperfocalDistance() const;
    virtual float getMinimumFocusDistance() const;
    virtual std::tuple<int32_t, int32_t, int32_t> getMaxNumOutputStreams() const = 0;
    virtual uint8_t getPipelineMaxDepth() const;
    virtual uint32_t getAvailableCapabilitiesBitmap() const;
    virtual std::span<const int32_t> getSupportedPixelFormats() const = 0;
    virtual std::span<const Rect<uint16_t>> getSupportedResolutions() const = 0;
    virtual float getMaxDigitalZoom() const;
    virtual int64_t getMinFrameDurationNs() const = 0;
    virtual int64_t getStallFrameDurationNs() const;
    virtual int32_t getSensorOrientation() const;
    virtual Rect<uint16_t> getSensorSize() const = 0;
    virtual uint8_t getSensorColorFilterArrangement() const = 0;
    virtual float getSensorDPI() const;
    virtual std::pair<int32_t, int32_t> getSensorSensitivityRange() const;
    virtual std::pair<int64_t, int64_t> getSensorExposureTimeRange() const = 0;
    virtual int64_t getSensorMaxFrameDuration() const = 0;
    virtual std::pair<int32_t, int32_t> getDefaultTargetFpsRange(RequestTemplate t) const = 0;
    virtual float getDefaultAperture() const;
    virtual float getDefaultFocalLength() const = 0;
    virtual int32_t getDefaultSensorSensitivity() const;
    virtual int64_t getDefaultSensorExpTime() const = 0;
    virtual int64_t getDefaultSensorFrameDuration() const = 0;

    static int64_t getFrameDuration(const camera_metadata_t *m, int64_t def, int64_t min, int64_t max);
    static uint8_t getAfLensState(uint8_t afState);
    // JPEG with EXIF into a BLOB buffer of blobSize bytes, with the blob
    // trailer in its last 8 bytes.
    static bool compressJpeg(Rect<uint16_t> size, const android_ycbcr &image,
                             const camera_metadata_t *metadata, const native_handle_t *blob, size_t blobSize);
    // rgba holds size.width * size.height * 4 bytes with no row padding, and both sides must be
    // even; raw16 may have any stride that its memory can hold.
    static bool convertRGBAtoRAW16(Rect<uint16_t> size, const void *rgba, const native_handle_t *raw16);
};

// Pretends to focus by letting time pass. mState is inactive, scanning or locked: a start trigger
// leads from any of them to scanning, the deadline to locked, and a cancel or a mode other than
// AUTO back to inactive. Each call returns the state with the focus distance that belongs to it.
class AFStateMachine {
  public:
    AFStateMachine(int focusingTimeMs, float focused, float unfocused);
    std::pair<uint8_t, float> operator()(uint8_t afMode, uint8_t afTrigger);
    // For a frame that repeats the previous settings: only time moves the state, so an old trigger
    // is not applied twice.
    std::pair<uint8_t, float> operator()();

  private:
    std::pair<uint8_t, float> doAF(int64_t now);
    uint8_t mState;
    // In monotonicNs time; meaningful only while mState is scanning, since a start trigger sets
    // both together.
    int64_t mDeadline = 0;
    int64_t mFocusingTimeNs;
    // mFocused is the distance reported once locked, mUnfocused the one for the other states.
    float mFocused, mUnfocused;
};

// Unaffected by changes of the wall clock, so deadlines built on it stay right.
int64_t monotonicNs();

} // namespace hw
