// The host-backed cameras: the fixed capabilities of a camera the host
// lists, its request settings turned into result metadata, and its own
// camera channel on which it sends the stream configuration and, for each
// request, the buffers the host is to fill.
#pragma once
#include "camera/core/qemu.h"
#include "camera/hw_camera.h"

#include <vector>

namespace hw {

class BaseQemuCamera : public HwCamera {
  public:
    explicit BaseQemuCamera(const qemu::Parameters &params);

    std::tuple<int32_t, int64_t, int32_t, int32_t> overrideStreamParams(int32_t format, int64_t usage,
                                                                        int32_t dataspace) const override;
    std::span<const FpsRange> getTargetFpsRanges() const override;
    std::span<const Rect<uint16_t>> getAvailableThumbnailSizes() const override;
    bool isBackFacing() const override;
    std::span<const float> getAvailableApertures() const override;
    std::tuple<int32_t, int32_t, int32_t> getMaxNumOutputStreams() const override;
    uint32_t getAvailableCapabilitiesBitmap() const override;
    std::span<const int32_t> getSupportedPixelFormats() const override;
    int32_t getSensorOrientation() const override;
    std::pair<int32_t, int32_t> getSensorSensitivityRange() const override;
    std::pair<int64_t, int64_t> getSensorExposureTimeRange() const override;
    std::span<const Rect<uint16_t>> getSupportedResolutions() const override;
    int32_t getDefaultSensorSensitivity() const override;
    uint8_t getPipelineMaxDepth() const override;
    Rect<uint16_t> getSensorSize() const override;
    uint8_t getSensorColorFilterArrangement() const override;
    int64_t getMinFrameDurationNs() const override;
    int64_t getSensorMaxFrameDuration() const override;
    std::pair<int32_t, int32_t> getDefaultTargetFpsRange(RequestTemplate t) const override;
    float getDefaultFocalLength() const override;
    int64_t getDefaultSensorExpTime() const override;
    int64_t getDefaultSensorFrameDuration() const override;

  protected:
    CameraMetadata applyMetadata(const CameraMetadata &settings);
    CameraMetadata updateCaptureResultMetadata();

    const qemu::Parameters &mParams;
    AFStateMachine mAFStateMachine{200, 1.0f, 2.0f};
    CameraMetadata mCaptureResultMetadata;
    int64_t mFrameDurationNs = 0, mSensorExposureDurationNs = 0;
    int32_t mSensorSensitivity = 0;
    float mAperture = 0;
};

class MinigbmQemuCamera : public BaseQemuCamera {
  public:
    explicit MinigbmQemuCamera(const qemu::Parameters &params);
    ~MinigbmQemuCamera() override;

    bool configure(const CameraMetadata &sessionParams, size_t nStreams, const Stream *streams,
                   const HalStream *halStreams) override;
    void close() override;
    CaptureAnswer processCaptureRequest(CameraMetadata settings,
                                        std::span<CachedStreamBuffer *> buffers) override;

    struct StreamInfo {
        int32_t id;
        int32_t blobBufferSize;
        int32_t pixelFormat;
        Rect<uint16_t> size;
    };

  private:
    // Opens the channel again and sends the configuration that it carried,
    // by the deadline: after a capture whose answer did not come whole.
    bool reconnect(qemu::Deadline by);

    std::vector<StreamInfo> mStreams;
    int mQemuChannel = -1;
    // The configure query the channel carries, and whether the channel was
    // closed because it fell out of step with the host (opened again by the
    // next request).
    std::string mConfigureQuery;
    bool mOutOfStep = false;
};

} // namespace hw
