/*
 * Implements cameras whose frames are produced by the QEMU host. configure describes the streams
 * over a channel, and each capture then sends the host handles of the buffers to fill. RGBA and
 * YUV buffers are filled directly; for JPEG and RAW16 the host fills a temporary buffer, which a
 * delayed job converts into the real one. BaseQemuCamera keeps the result metadata between
 * requests, so a request without settings repeats it with only the autofocus moved on.
 * mQemuChannel, mConfigureQuery and mOutOfStep together decide whether a lost channel can be
 * opened again.
 */
#include "camera/qemu_camera.h"

#include "camera/core/buffers.h"
#include "camera/core/log.h"
#include "camera/metadata.h"
#include "camera/provider.h"
#include "camera/session.h"

#include <unistd.h>

#include <deque>

namespace hw {

namespace {
constexpr int64_t kCameraOutput = 0x20000, kCpuWriteOften = 0x30, kVideoEncoder = 0x10000, kCpuReadOften = 3;
constexpr int32_t kJfif = HAL_DATASPACE_V0_JFIF, kSrgbLinear = HAL_DATASPACE_SRGB_LINEAR, kUnknown = 0;
constexpr int64_t kMinFrameDurationNs = 33333333, kMaxFrameDurationNs = 500000000,
                  kDefaultFrameDurationNs = 66666666;
constexpr int64_t kDefaultExposureNs = 10000000;

constexpr FpsRange kFpsRanges[] = {{2, 15}, {15, 15}, {2, 30}, {30, 30}};
constexpr float kApertures[] = {1.4f, 2.0f, 2.8f, 4.0f, 5.6f, 8.0f, 11.0f, 16.0f};
constexpr int32_t kFormats[] = {HAL_PIXEL_FORMAT_IMPLEMENTATION_DEFINED, HAL_PIXEL_FORMAT_YCBCR_420_888,
                                HAL_PIXEL_FORMAT_RGBA_8888, HAL_PIXEL_FORMAT_RAW16, HAL_PIXEL_FORMAT_BLOB};
constexpr float kLensShadingMap[48] = {
    1.3f, 1.2f, 1.15f, 1.2f, 1.2f, 1.2f,  1.15f, 1.2f, 1.1f, 1.2f, 1.2f, 1.2f, 1.3f, 1.2f,  1.3f,  1.3f,
    1.2f, 1.2f, 1.25f, 1.1f, 1.1f, 1.1f,  1.1f,  1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.2f, 1.3f,  1.25f, 1.2f,
    1.3f, 1.2f, 1.2f,  1.3f, 1.2f, 1.15f, 1.1f,  1.2f, 1.2f, 1.1f, 1.0f, 1.2f, 1.3f, 1.15f, 1.2f,  1.3f};

// The host handle of a buffer: what the host is told to fill.
uint32_t hostHandleOf(const native_handle_t *h) {
    gfx::info i;
    return gfx::describe(h, &i) ? (uint32_t)i.id : 0;
}

// Sets a kept trigger back to idle in place. Without it, frames that repeat the kept metadata
// would go on reporting a start or cancel that was given once.
void updateAfTrigger(CameraMetadata *kept, const char *cls, const char *fn) {
    camera_metadata_t *m = metadataOf(*kept);
    camera_metadata_ro_entry_t e;
    if (!m || find_camera_metadata_ro_entry(m, ANDROID_CONTROL_AF_TRIGGER, &e) != 0 || !e.count ||
        e.data.u8[0] == ANDROID_CONTROL_AF_TRIGGER_IDLE)
        return;
    const uint8_t idle = ANDROID_CONTROL_AF_TRIGGER_IDLE;
    if (update_camera_metadata_entry(m, e.index, &idle, 1, nullptr) != 0)
        ::provider::log_print(::provider::LOG_WARN,
                              "%s:%s:%d: update_camera_metadata_entry(ANDROID_CONTROL_AF_TRIGGER) failed",
                              cls, fn, __LINE__);
}

// Replaces the value of an entry that is already there with a single T; a missing entry is logged
// and not added. T must match the tag's type, since the library copies by the entry's type and
// cannot check the pointer.
template <class T> void updateInPlace(CameraMetadata *kept, uint32_t tag, T v, const char *name) {
    camera_metadata_t *m = metadataOf(*kept);
    camera_metadata_ro_entry_t e;
    if (!m || find_camera_metadata_ro_entry(m, tag, &e) != 0) {
        ::provider::log_print(::provider::LOG_WARN, "%s:%s:%d: find_camera_metadata_ro_entry(%s) failed",
                              "BaseQemuCamera", "updateCaptureResultMetadata", __LINE__, name);
        return;
    }
    if (update_camera_metadata_entry(m, e.index, &v, 1, nullptr) != 0)
        ::provider::log_print(::provider::LOG_WARN, "%s:%s:%d: update_camera_metadata_entry(%s) failed",
                              "BaseQemuCamera", "updateCaptureResultMetadata", __LINE__, name);
}
} // namespace

BaseQemuCamera::BaseQemuCamera(const qemu::Parameters &params) : mParams(params) {}

std::tuple<int32_t, int64_t, int32_t, int32_t>
BaseQemuCamera::overrideStreamParams(int32_t format, int64_t usage, int32_t dataspace) const {
    const int64_t u = usage | kCameraOutput | kCpuWriteOften;
    const bool video = usage & kVideoEncoder;
    // The dataspace follows from the format, whatever was asked, except for BLOB, which is
    // accepted with JFIF only. A refusal returns the request's values as given, with the negative
    // error in the place of max buffers.
    switch (format) {
    case HAL_PIXEL_FORMAT_RGBA_8888:
        return {format, u, kUnknown, video ? 8 : 4};
    case HAL_PIXEL_FORMAT_RAW16:
        return {format, u, kSrgbLinear, 4};
    case HAL_PIXEL_FORMAT_BLOB:
        if (dataspace == kJfif) return {format, u, kJfif, 4};
        return {format, usage, dataspace, FAILURE_TEXT("kErrorBadDataspace", kErrorBadDataspace)};
    case HAL_PIXEL_FORMAT_IMPLEMENTATION_DEFINED:
        if (video) return {HAL_PIXEL_FORMAT_YCBCR_420_888, u, kJfif, 8};
        return {HAL_PIXEL_FORMAT_RGBA_8888, u, kUnknown, 4};
    case HAL_PIXEL_FORMAT_YCBCR_420_888:
        return {format, u, kJfif, video ? 8 : 4};
    default:
        return {format, usage, dataspace, FAILURE_TEXT("kErrorBadFormat", kErrorBadFormat)};
    }
}

std::span<const FpsRange> BaseQemuCamera::getTargetFpsRanges() const {
    return kFpsRanges;
}
std::span<const Rect<uint16_t>> BaseQemuCamera::getAvailableThumbnailSizes() const {
    return mParams.thumbnailSizes;
}
bool BaseQemuCamera::isBackFacing() const {
    return mParams.isBackFacing;
}
std::span<const float> BaseQemuCamera::getAvailableApertures() const {
    return kApertures;
}
std::tuple<int32_t, int32_t, int32_t> BaseQemuCamera::getMaxNumOutputStreams() const {
    return {1, 2, 1};
}
uint32_t BaseQemuCamera::getAvailableCapabilitiesBitmap() const {
    return 41;
}
std::span<const int32_t> BaseQemuCamera::getSupportedPixelFormats() const {
    return kFormats;
}
int32_t BaseQemuCamera::getSensorOrientation() const {
    return mParams.sensorOrientation;
}
std::pair<int32_t, int32_t> BaseQemuCamera::getSensorSensitivityRange() const {
    return {25, 1600};
}
std::pair<int64_t, int64_t> BaseQemuCamera::getSensorExposureTimeRange() const {
    return {50000, 500000000};
}
std::span<const Rect<uint16_t>> BaseQemuCamera::getSupportedResolutions() const {
    return mParams.supportedResolutions;
}
int32_t BaseQemuCamera::getDefaultSensorSensitivity() const {
    return 200;
}
uint8_t BaseQemuCamera::getPipelineMaxDepth() const {
    return 4;
}
Rect<uint16_t> BaseQemuCamera::getSensorSize() const {
    return mParams.sensorSize;
}
uint8_t BaseQemuCamera::getSensorColorFilterArrangement() const {
    // RGGB in Android's numbering, the order that convertRGBAtoRAW16 writes.
    return 0;
}
int64_t BaseQemuCamera::getMinFrameDurationNs() const {
    return kMinFrameDurationNs;
}
int64_t BaseQemuCamera::getSensorMaxFrameDuration() const {
    return kMaxFrameDurationNs;
}
std::pair<int32_t, int32_t> BaseQemuCamera::getDefaultTargetFpsRange(RequestTemplate t) const {
    switch (t) {
    case RequestTemplate::PREVIEW:
    case RequestTemplate::VIDEO_RECORD:
    case RequestTemplate::VIDEO_SNAPSHOT:
        return {30, 30};
    default:
        return {2, 30};
    }
}
float BaseQemuCamera::getDefaultFocalLength() const {
    return 1.0f;
}
int64_t BaseQemuCamera::getDefaultSensorExpTime() const {
    return kDefaultExposureNs;
}
int64_t BaseQemuCamera::getDefaultSensorFrameDuration() const {
    return kMinFrameDurationNs;
}

// Takes new settings into the camera's state and builds the result metadata from them: the
// request's own entries first, then the camera's values on top. The result for this frame is
// returned, and one with its trigger cleared is kept for frames without settings.
CameraMetadata BaseQemuCamera::applyMetadata(const CameraMetadata &settings) {
    const camera_metadata_t *s = metadataOf(settings);
    mFrameDurationNs = getFrameDuration(s, kDefaultFrameDurationNs, kMinFrameDurationNs, kMaxFrameDurationNs);
    // An exposure given in the settings is taken as it is. The default comes to 10000000 ns, as
    // the frame duration is at least 33333333 ns and so the larger of the two.
    mSensorExposureDurationNs = findValue<int64_t>(s, ANDROID_SENSOR_EXPOSURE_TIME)
                                    .value_or(std::min(mFrameDurationNs, kDefaultExposureNs));
    mSensorSensitivity = findValue<int32_t>(s, ANDROID_SENSOR_SENSITIVITY).value_or(200);
    mAperture = findValue<float>(s, ANDROID_LENS_APERTURE).value_or(4.0f);
    // A missing mode or trigger reads as 0, off and idle, so settings without an AF mode reset the
    // simulation.
    auto [afState, focus] = mAFStateMachine(findValue<uint8_t>(s, ANDROID_CONTROL_AF_MODE).value_or(0),
                                            findValue<uint8_t>(s, ANDROID_CONTROL_AF_TRIGGER).value_or(0));

    CameraMetadataMap m = parseCameraMetadataMap(settings);
    setValue<float>(m, ANDROID_COLOR_CORRECTION_GAINS, {1.0f, 1.0f, 1.0f, 1.0f});
    {
        CameraMetadataValue v;
        // Indices 0, 4 and 8 are the diagonal of the 3x3 matrix: 128/128 there and 0/128 elsewhere
        // make the identity.
        for (int i = 0; i < 9; i++) v.add(camera_metadata_rational_t{i % 4 == 0 ? 128 : 0, 128});
        m[ANDROID_COLOR_CORRECTION_TRANSFORM] = v;
    }
    setValue<uint8_t>(m, ANDROID_CONTROL_AE_STATE, {ANDROID_CONTROL_AE_STATE_CONVERGED});
    setValue<uint8_t>(m, ANDROID_CONTROL_AF_STATE, {afState});
    setValue<uint8_t>(m, ANDROID_CONTROL_AWB_STATE, {ANDROID_CONTROL_AWB_STATE_CONVERGED});
    setValue<uint8_t>(m, ANDROID_FLASH_STATE, {ANDROID_FLASH_STATE_UNAVAILABLE});
    setValue<float>(m, ANDROID_LENS_APERTURE, {mAperture});
    setValue<float>(m, ANDROID_LENS_FOCUS_DISTANCE, {focus});
    setValue<uint8_t>(m, ANDROID_LENS_STATE, {getAfLensState(afState)});
    setValue<uint8_t>(m, ANDROID_REQUEST_PIPELINE_DEPTH, {4});
    setValue<int64_t>(m, ANDROID_SENSOR_FRAME_DURATION, {mFrameDurationNs});
    setValue<int64_t>(m, ANDROID_SENSOR_EXPOSURE_TIME, {mSensorExposureDurationNs});
    setValue<int32_t>(m, ANDROID_SENSOR_SENSITIVITY, {mSensorSensitivity});
    // Holds the place, so that metadataSetShutterTimestamp, which only updates, finds the entry.
    setValue<int64_t>(m, ANDROID_SENSOR_TIMESTAMP, {0});
    setValue<camera_metadata_rational_t>(m, ANDROID_SENSOR_NEUTRAL_COLOR_POINT,
                                         {{1023, 1}, {1023, 1}, {1023, 1}});
    {
        CameraMetadataValue v;
        // Four pairs of doubles. The literals must stay double, since floats would fail the size
        // check in serializeCameraMetadataMap.
        for (int i = 0; i < 4; i++) v.add(1.0).add(0.000001);
        m[ANDROID_SENSOR_NOISE_PROFILE] = v;
    }
    setValue<int64_t>(m, ANDROID_SENSOR_ROLLING_SHUTTER_SKEW, {50000});
    setValue<uint8_t>(m, ANDROID_STATISTICS_SCENE_FLICKER, {ANDROID_STATISTICS_SCENE_FLICKER_NONE});
    if (findValue<uint8_t>(s, ANDROID_STATISTICS_LENS_SHADING_MAP_MODE) ==
        ANDROID_STATISTICS_LENS_SHADING_MAP_MODE_ON) {
        CameraMetadataValue v;
        for (float f : kLensShadingMap) v.add(f);
        m[ANDROID_STATISTICS_LENS_SHADING_MAP] = v;
    }
    // If serializing fails, the previous result stays and is returned again.
    if (auto r = serializeCameraMetadataMap(m)) mCaptureResultMetadata = std::move(*r);
    // Copied before the trigger is cleared: this frame reports the trigger it was given, the
    // repeats report idle.
    CameraMetadata copy = mCaptureResultMetadata;
    updateAfTrigger(&mCaptureResultMetadata, "BaseQemuCamera", __func__);
    return copy;
}

// Result for a frame without settings: the kept metadata with the AF state and focus distance of
// this moment. Both entries can be updated in place because applyMetadata has set them.
CameraMetadata BaseQemuCamera::updateCaptureResultMetadata() {
    auto [afState, focus] = mAFStateMachine();
    updateInPlace<uint8_t>(&mCaptureResultMetadata, ANDROID_CONTROL_AF_STATE, afState,
                           "ANDROID_CONTROL_AF_STATE");
    updateInPlace<float>(&mCaptureResultMetadata, ANDROID_LENS_FOCUS_DISTANCE, focus,
                         "ANDROID_LENS_FOCUS_DISTANCE");
    return metadataCompact(mCaptureResultMetadata);
}

MinigbmQemuCamera::MinigbmQemuCamera(const qemu::Parameters &params) : BaseQemuCamera(params) {}

MinigbmQemuCamera::~MinigbmQemuCamera() {
    close();
}

bool MinigbmQemuCamera::configure(const CameraMetadata &sessionParams, size_t nStreams, const Stream *streams,
                                  const HalStream *halStreams) {
    // For an RGBA stream 0 and a JPEG stream 1 the query reads configure
    // streams=0:1280x720@1,1:640x480@23, where the last field is the format sent, in hex.
    std::string query = "configure streams=";
    std::vector<StreamInfo> infos;
    for (size_t i = 0; i < nStreams; i++) {
        FATAL_IF(streams[i].id != halStreams[i].id);
        int32_t format = (int32_t)halStreams[i].overrideFormat;
        // The host fills a temporary buffer of YUV for a JPEG and of RGBA for RAW16.
        int32_t sent = format == HAL_PIXEL_FORMAT_BLOB    ? HAL_PIXEL_FORMAT_YCBCR_420_888
                       : format == HAL_PIXEL_FORMAT_RAW16 ? HAL_PIXEL_FORMAT_RGBA_8888
                                                          : format;
        char item[64];
        snprintf(item, sizeof item, "%s%d:%ux%u@%X", i ? "," : "", streams[i].id, (unsigned)streams[i].width,
                 (unsigned)streams[i].height, (unsigned)sent);
        query += item;
        // Keeps the stream's own format, not the one sent, because processCaptureRequest tells by
        // it which buffers need a conversion.
        infos.push_back({streams[i].id,
                         streams[i].bufferSize,
                         format,
                         {(uint16_t)streams[i].width, (uint16_t)streams[i].height}});
    }
    if (mQemuChannel < 0) {
        mQemuChannel = qemu::qemuOpenChannel("name=" + mParams.name);
        if (mQemuChannel < 0) return FAILURE_TEXT("qemuOpenChannel", false);
    }
    if (qemu::qemuRunQuery(mQemuChannel, query.c_str(), query.size() + 1, nullptr) < 0) {
        close();
        return FAILURE_TEXT("qemuRunQuery", false);
    }
    // Taken over only after the host has accepted them; the query is kept because reconnect has to
    // send it again.
    mStreams = std::move(infos);
    mConfigureQuery = std::move(query);
    mOutOfStep = false;
    // Fills mCaptureResultMetadata, so that a first request without settings has something to
    // repeat. The returned copy is not needed.
    applyMetadata(sessionParams);
    return true;
}

// May be called repeatedly, as the descriptor is reset after closing. Clearing mOutOfStep also
// keeps later requests from reconnecting until the camera is configured again.
void MinigbmQemuCamera::close() {
    if (mQemuChannel >= 0) ::close(mQemuChannel);
    mQemuChannel = -1;
    mStreams.clear();
    mConfigureQuery.clear();
    mOutOfStep = false;
}

// Opens a new channel and repeats the last accepted configuration on it, within the capture's
// deadline. When opening fails or the host's answer does not come whole, mOutOfStep stays set and
// the next request tries again.
bool MinigbmQemuCamera::reconnect(qemu::Deadline by) {
    int fd = qemu::qemuOpenChannel("name=" + mParams.name);
    if (fd < 0) return FAILURE_TEXT("qemuOpenChannel", false);
    bool inStep = false;
    if (qemu::qemuRunQueryBy(fd, mConfigureQuery.c_str(), mConfigureQuery.size() + 1, nullptr, by, &inStep) < 0) {
        ::close(fd);
        // A host that refuses the configuration it took before closes the camera.
        if (inStep) mOutOfStep = false, mStreams.clear(), mConfigureQuery.clear();
        return FAILURE_TEXT("qemuRunQuery", false);
    }
    mQemuChannel = fd;
    mOutOfStep = false;
    return true;
}

// Runs one frame: settles the metadata, sends the host the buffers to fill, then finishes the
// direct ones and turns the rest into jobs. Each buffer is finished once, here or in its job, even
// when a step fails.
CaptureAnswer MinigbmQemuCamera::processCaptureRequest(CameraMetadata settings,
                                                       std::span<CachedStreamBuffer *> buffers) {
    CaptureAnswer a{};
    a.metadata = settings.metadata.empty() ? updateCaptureResultMetadata() : applyMetadata(settings);
    a.exposureDurationNs = mSensorExposureDurationNs;
    // One deadline for the request's whole exchange with the host.
    const qemu::Deadline by = qemu::deadlineIn(qemu::kCaptureTimeoutMs);
    // mOutOfStep tells a channel lost during a capture from a camera that was closed, which is not
    // reopened here. Whether it worked shows in mQemuChannel.
    if (mQemuChannel < 0 && mOutOfStep) reconnect(by);
    if (mQemuChannel < 0) {
        for (CachedStreamBuffer *csb : buffers) a.buffers.push_back(csb->finish(false));
        a.frameDurationNs = FAILURE_TEXT("processCaptureRequest", -1);
        return a;
    }
    // si is copied, since mStreams may have been replaced or cleared by the time the job runs;
    // temp belongs to the job, which frees it.
    struct Job {
        CachedStreamBuffer *csb;
        native_handle_t *temp;
        StreamInfo si;
    };
    std::vector<CachedStreamBuffer *> direct;
    std::vector<Job> jobs;
    std::string query = "capture bufs=";
    bool first = true;
    for (CachedStreamBuffer *csb : buffers) {
        FATAL_IF(!csb);
        // Looked up by id when the buffer has none yet, then remembered on it. The pointer leads
        // into mStreams and holds only until that is replaced or cleared.
        auto *si = (const StreamInfo *)csb->getStreamInfo();
        if (!si) {
            for (const StreamInfo &s : mStreams)
                if (s.id == csb->getStreamId()) si = &s;
            if (!si) {
                ::provider::log_print(::provider::LOG_ERROR,
                                      "%s:%s:%d: could not find stream=%d in the cache", "MinigbmQemuCamera",
                                      __func__, __LINE__, csb->getStreamId());
                a.buffers.push_back(csb->finish(false));
                continue;
            }
            csb->setStreamInfo((void *)si);
        }
        const native_handle_t *sent = csb->getBuffer();
        if (si->pixelFormat == HAL_PIXEL_FORMAT_RAW16 || si->pixelFormat == HAL_PIXEL_FORMAT_BLOB) {
            int tf = si->pixelFormat == HAL_PIXEL_FORMAT_RAW16 ? HAL_PIXEL_FORMAT_RGBA_8888
                                                               : HAL_PIXEL_FORMAT_YCBCR_420_888;
            native_handle_t *temp =
                gfx::allocate(si->size.width, si->size.height, tf, kCameraOutput | kCpuReadOften);
            if (!temp) {
                a.buffers.push_back(FAILURE_TEXT("allocate", csb)->finish(false));
                continue;
            }
            jobs.push_back({csb, temp, *si});
            sent = temp;
        } else {
            direct.push_back(csb);
        }
        char item[48];
        // Items are stream id and host handle, as in capture bufs=0:17,1:18. The comma depends on
        // first, not on the position, because skipped buffers add no item.
        snprintf(item, sizeof item, "%s%d:%u", first ? "" : ",", si->id, hostHandleOf(sent));
        query += item;
        first = false;
    }
    // A host that stalls mid-frame fails this request, not the session: a
    // channel left out of step is closed, and the next request opens a new
    // one with the same configuration.
    bool inStep = false;
    bool ok = qemu::qemuRunQueryBy(mQemuChannel, query.c_str(), query.size() + 1, nullptr, by, &inStep) >= 0;
    // A refusal that came whole leaves the channel usable: ok is false then, but inStep is true.
    if (!inStep) {
        ::provider::log_print(::provider::LOG_ERROR,
                              "%s:%s:%d: the host's answer to a capture did not come whole within %dms: the "
                              "channel is opened again",
                              "MinigbmQemuCamera", __func__, __LINE__, qemu::kCaptureTimeoutMs);
        ::close(mQemuChannel);
        mQemuChannel = -1;
        mOutOfStep = true;
    }
    for (CachedStreamBuffer *csb : direct) a.buffers.push_back(csb->finish(ok));
    // The jobs may run after another request has rewritten the member, so each carries its own
    // copy for the JPEG's EXIF data.
    CameraMetadata kept = mCaptureResultMetadata;
    for (Job &j : jobs) {
        // Must be run exactly once: it frees temp and finishes the stream buffer on each path, and
        // nothing else does. With false it skips both the wait and the conversion.
        auto job = [j, kept](bool success) mutable -> StreamBuffer {
            bool done = false;
            // The stream's buffer may be in use until its acquire fence signals, so it is not
            // written before.
            if (success && j.csb->waitAcquireFence(100)) {
                if (j.si.pixelFormat == HAL_PIXEL_FORMAT_BLOB) {
                    android_ycbcr ycbcr;
                    if (gfx::lockYCbCr(j.temp, kCpuReadOften, 0, 0, j.si.size.width, j.si.size.height,
                                       &ycbcr) == 0) {
                        // A negative blob size becomes 0, which compressJpeg refuses as too small,
                        // instead of wrapping to a huge size_t.
                        done = compressJpeg(j.si.size, ycbcr, metadataOf(kept), j.csb->getBuffer(),
                                            (size_t)std::max(j.si.blobBufferSize, 0));
                        FATAL_IF(gfx::unlock(j.temp) != 0);
                    } else {
                        FAILURE_TEXT("lockYCbCr", 0);
                    }
                } else {
                    void *rgba;
                    if (gfx::lock(j.temp, kCpuReadOften, 0, 0, j.si.size.width, j.si.size.height, &rgba) ==
                        0) {
                        done = convertRGBAtoRAW16(j.si.size, rgba, j.csb->getBuffer());
                        FATAL_IF(gfx::unlock(j.temp) != 0);
                    } else {
                        FAILURE_TEXT("lock", 0);
                    }
                }
            }
            gfx::freeBuffer(j.temp);
            j.temp = nullptr;
            return j.csb->finish(done);
        };
        // When the host failed there is nothing to convert, so the job runs at once with false to
        // release its buffers.
        if (ok)
            a.delayed.push_back(std::move(job));
        else
            a.buffers.push_back(job(false));
    }
    // Also given when ok is false: the buffers carry that failure, while -1 marks a request that
    // found no channel.
    a.frameDurationNs = mFrameDurationNs;
    return a;
}

bool listQemuCameras(const HwCameraFactoryCollector &collect) {
    // The parameters live as long as the program: the factories refer to them.
    static std::deque<qemu::Parameters> params;
    return qemu::listQemuCameras([&](qemu::Parameters &&p) {
        // A deque does not move its elements when it grows at the end, so the pointers held by
        // earlier factories stay valid; a vector would break them.
        params.push_back(std::move(p));
        const qemu::Parameters *mine = &params.back();
        collect([mine]() -> std::unique_ptr<HwCamera> { return std::make_unique<MinigbmQemuCamera>(*mine); });
    });
}

} // namespace hw
