// The rotating test camera: listed when "ro.boot.qemu.legacy_fake_camera" is
// true, with its fixed capabilities and stream choices. Its picture follows
// an emulator's rotation sensor, which this system does not have, so it
// cannot be configured and answers every request with failed buffers.
#pragma once
#include "camera/hw_camera.h"

namespace hw {

class FakeRotatingCamera : public HwCamera {
  public:
    explicit FakeRotatingCamera(bool isBackFacing) : mIsBackFacing(isBackFacing) {}

    std::tuple<int32_t, int64_t, int32_t, int32_t> overrideStreamParams(int32_t format, int64_t usage,
                                                                        int32_t dataspace) const override;
    bool configure(const CameraMetadata &sessionParams, size_t nStreams, const Stream *streams,
                   const HalStream *halStreams) override;
    void close() override {}
    CaptureAnswer processCaptureRequest(CameraMetadata settings,
                                        std::span<CachedStreamBuffer *> buffers) override;

    std::span<const FpsRange> getTargetFpsRanges() const override;
    std::span<const Rect<uint16_t>> getAvailableThumbnailSizes() const override;
    bool isBackFacing() const override { return mIsBackFacing; }
    std::span<const float> getAvailableFocalLength() const override;
    std::tuple<int32_t, int32_t, int32_t> getMaxNumOutputStreams() const override { return {0, 2, 1}; }
    std::span<const int32_t> getSupportedPixelFormats() const override;
    std::span<const Rect<uint16_t>> getSupportedResolutions() const override;
    int64_t getMinFrameDurationNs() const override { return 33333333; }
    Rect<uint16_t> getSensorSize() const override { return {1920, 1080}; }
    uint8_t getSensorColorFilterArrangement() const override { return 4; }
    std::pair<int64_t, int64_t> getSensorExposureTimeRange() const override { return {100000, 100000000}; }
    int64_t getSensorMaxFrameDuration() const override { return 500000000; }
    std::pair<int32_t, int32_t> getDefaultTargetFpsRange(RequestTemplate t) const override;
    float getDefaultFocalLength() const override { return 2.8f; }
    int64_t getDefaultSensorExpTime() const override { return 10000000; }
    int64_t getDefaultSensorFrameDuration() const override { return 33333333; }

  private:
    const bool mIsBackFacing;
};

} // namespace hw
