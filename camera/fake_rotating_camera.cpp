#include "camera/fake_rotating_camera.h"

#include "camera/core/log.h"
#include "camera/core/props.h"
#include "camera/provider.h"
#include "camera/session.h"

namespace hw {

namespace {
constexpr int64_t kCameraOutput = 0x20000, kCpuWriteOften = 0x30, kVideoEncoder = 0x10000,
                  kGpuRenderTarget = 0x200;
constexpr FpsRange kFpsRanges[] = {{2, 15}, {15, 15}, {2, 30}, {30, 30}};
constexpr Rect<uint16_t> kThumbnails[] = {{0, 0}, {44, 36}, {64, 36}, {64, 48}};
constexpr float kFocalLengths[] = {2.8f};
constexpr int32_t kFormats[] = {HAL_PIXEL_FORMAT_IMPLEMENTATION_DEFINED, HAL_PIXEL_FORMAT_YCBCR_420_888,
                                HAL_PIXEL_FORMAT_RGBA_8888, HAL_PIXEL_FORMAT_BLOB};
constexpr Rect<uint16_t> kResolutions[] = {{176, 144},  {320, 240},  {640, 480},  {1024, 576},
                                           {1280, 720}, {1600, 900}, {1920, 1080}};
constexpr char kSensorName[] = "FakeRotatingCameraSensor";
} // namespace

std::tuple<int32_t, int64_t, int32_t, int32_t>
FakeRotatingCamera::overrideStreamParams(int32_t format, int64_t usage, int32_t dataspace) const {
    const int32_t maxBuffers = (usage & kVideoEncoder) ? 8 : 4;
    const int32_t jfif = HAL_DATASPACE_V0_JFIF;
    switch (format) {
    case HAL_PIXEL_FORMAT_RGBA_8888:
        return {format, usage | kCameraOutput | kGpuRenderTarget, 0, maxBuffers};
    case HAL_PIXEL_FORMAT_BLOB:
        if (dataspace == jfif) return {format, usage | kCameraOutput | kCpuWriteOften, jfif, 4};
        return {format, usage, dataspace, FAILURE_TEXT("kErrorBadDataspace", kErrorBadDataspace)};
    case HAL_PIXEL_FORMAT_IMPLEMENTATION_DEFINED:
        if (usage & kVideoEncoder)
            return {HAL_PIXEL_FORMAT_YCBCR_420_888, usage | kCameraOutput | kCpuWriteOften, jfif, 8};
        return {HAL_PIXEL_FORMAT_RGBA_8888, usage | kCameraOutput | kGpuRenderTarget, 0, 4};
    case HAL_PIXEL_FORMAT_YCBCR_420_888:
        return {format, usage | kCameraOutput | kCpuWriteOften, jfif, maxBuffers};
    default:
        return {format, usage, dataspace, FAILURE_TEXT("kErrorBadFormat", kErrorBadFormat)};
    }
}

bool FakeRotatingCamera::configure(const CameraMetadata &, size_t, const Stream *, const HalStream *) {
    ::provider::log_print(::provider::LOG_ERROR, "%s:%s:%d qemu_pipe_open_ns failed for '%s'",
                          "FakeRotatingCamera", __func__, __LINE__, kSensorName);
    return false;
}

CaptureAnswer FakeRotatingCamera::processCaptureRequest(CameraMetadata settings,
                                                        std::span<CachedStreamBuffer *> buffers) {
    CaptureAnswer a{};
    a.metadata = std::move(settings);
    for (CachedStreamBuffer *csb : buffers) a.buffers.push_back(csb->finish(false));
    a.frameDurationNs = FAILURE_TEXT("-1", -1);
    return a;
}

std::span<const FpsRange> FakeRotatingCamera::getTargetFpsRanges() const {
    return kFpsRanges;
}
std::span<const Rect<uint16_t>> FakeRotatingCamera::getAvailableThumbnailSizes() const {
    return kThumbnails;
}
std::span<const float> FakeRotatingCamera::getAvailableFocalLength() const {
    return kFocalLengths;
}
std::span<const int32_t> FakeRotatingCamera::getSupportedPixelFormats() const {
    return kFormats;
}
std::span<const Rect<uint16_t>> FakeRotatingCamera::getSupportedResolutions() const {
    return kResolutions;
}

std::pair<int32_t, int32_t> FakeRotatingCamera::getDefaultTargetFpsRange(RequestTemplate t) const {
    switch (t) {
    case RequestTemplate::PREVIEW:
    case RequestTemplate::VIDEO_RECORD:
    case RequestTemplate::VIDEO_SNAPSHOT:
        return {30, 30};
    default:
        return {2, 30};
    }
}

bool listFakeRotatingCameras(const HwCameraFactoryCollector &collect) {
    if (::provider::get_bool_property("ro.boot.qemu.legacy_fake_camera", false))
        collect([]() -> std::unique_ptr<HwCamera> { return std::make_unique<FakeRotatingCamera>(true); });
    return true;
}

} // namespace hw
