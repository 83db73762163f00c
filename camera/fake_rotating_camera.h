// The rotating test camera: listed when "ro.boot.qemu.legacy_fake_camera" is
// true, it renders a textured square with GLES, seen from where the rotation
// sensor behind the QEMU pipe "FakeRotatingCameraSensor" puts it, into RGBA
// buffers, and from an RGBA buffer of each stream into YUV and JPEG.
#pragma once
#include "camera/abc3d.h"
#include "camera/hw_camera.h"

#include <cutils/native_handle.h>

#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

namespace hw {

// The scene picture's run-length codes as RGB 5-6-5 pixels: a code with bit
// 0 set is (m >> 3) + 1 pixels of palette colour (m >> 1) & 3; else with
// bit 1, ((next byte << 6) | (m >> 2)) + 1 white pixels; else (m >> 2) + 1
// white ones. Exactly pixels long: cut, or filled with white.
std::vector<uint16_t> decodeSceneRle(std::span<const uint8_t> codes, size_t pixels);

class FakeRotatingCamera : public HwCamera {
  public:
    explicit FakeRotatingCamera(bool isBackFacing);
    ~FakeRotatingCamera() override;

    std::tuple<int32_t, int64_t, int32_t, int32_t> overrideStreamParams(int32_t format, int64_t usage,
                                                                        int32_t dataspace) const override;
    bool configure(const CameraMetadata &sessionParams, size_t nStreams, const Stream *streams,
                   const HalStream *halStreams) override;
    void close() override { closeImpl(true); }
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
    struct BufferDeleter {
        void operator()(native_handle_t *h) const;
    };
    struct StreamInfo {
        std::unique_ptr<native_handle_t, BufferDeleter> rgbaBuffer;
        int64_t usage = 0;
        Rect<uint16_t> size{};
        int32_t pixelFormat = 0;
        int32_t blobBufferSize = 0;
        uint32_t stride = 0;
    };
    struct RenderParams {
        float cameraPosition[3];
        float cameraRotation[3];
    };

    void closeImpl(bool everything);
    CameraMetadata applyMetadata(const CameraMetadata &settings);
    CameraMetadata updateCaptureResultMetadata();
    bool initSensor();
    bool readSensors(float (&angles)[3]);
    bool initGL();
    bool renderIntoRGBA(const StreamInfo &si, const RenderParams &rp, const native_handle_t *target) const;
    bool captureFrameRGBA(const StreamInfo &si, const RenderParams &rp, CachedStreamBuffer *csb) const;
    bool captureFrameYUV(const StreamInfo &si, const RenderParams &rp, CachedStreamBuffer *csb) const;
    DelayedStreamBuffer captureFrameJpeg(const StreamInfo &si, const RenderParams &rp,
                                         CachedStreamBuffer *csb) const;

    const bool mIsBackFacing;
    AFStateMachine mAFStateMachine;
    std::unordered_map<int32_t, StreamInfo> mStreamInfoCache;
    int mSensorFd = -1;
    abc3d::EglContext mEglContext;
    abc3d::AutoTexture mGlSceneTexture;
    abc3d::AutoProgram mGlProgram;
    GLint mGlProgramAttrPositionLoc = -1, mGlProgramAttrTexCoordLoc = -1, mGlProgramUniformTextureLoc = -1,
          mGlProgramUniformPvmMatrixLoc = -1;
    CameraMetadata mCaptureResultMetadata;
    int64_t mFrameDurationNs = 0;
};

} // namespace hw
