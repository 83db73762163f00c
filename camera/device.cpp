/*
 * Answers the camera framework's queries about one camera and opens sessions on it. The fixed
 * traits and defaults are written here, the rest is read from the HwCamera the device owns, and
 * both go into a metadata map that is serialised into the caller's output. The default request
 * settings serve two ends: they are handed out per template, and their tags also supply the
 * request and result key lists of the characteristics. Opening needs the self pointer that make()
 * stores, so a device has to be created through make().
 */
#include "camera/device.h"

#include "camera/core/log.h"
#include "camera/session.h"

#include <algorithm>

namespace hw {

namespace {
using common::Status;

// A comma expression: it logs the refusal, then yields the error status, so it can stand after
// return. It has to be a macro, because __func__ and __LINE__ must expand in the refusing method
// for the log to name it.
#define NOT_SUPPORTED()                                                                                      \
    (::provider::log_print(::provider::LOG_ERROR, "%s:%s:%d failure: %s", "CameraDevice", __func__,          \
                           __LINE__, "Status::OPERATION_NOT_SUPPORTED"),                                     \
     toScopedAStatus(Status::OPERATION_NOT_SUPPORTED))

// Tags a capture result may carry on top of those a request carries. characteristics() merges them
// with the request tags through a map and sorts the outcome, so neither the order here nor an
// overlap with a request tag matters.
constexpr uint32_t kResultTags[] = {
    ANDROID_COLOR_CORRECTION_GAINS,
    ANDROID_COLOR_CORRECTION_TRANSFORM,
    ANDROID_CONTROL_AE_STATE,
    ANDROID_CONTROL_AF_STATE,
    ANDROID_CONTROL_AWB_STATE,
    ANDROID_FLASH_STATE,
    ANDROID_LENS_FOCUS_DISTANCE,
    ANDROID_LENS_STATE,
    ANDROID_REQUEST_PIPELINE_DEPTH,
    ANDROID_SENSOR_TIMESTAMP,
    ANDROID_SENSOR_ROLLING_SHUTTER_SKEW,
    ANDROID_SENSOR_NEUTRAL_COLOR_POINT,
    ANDROID_SENSOR_NOISE_PROFILE,
    ANDROID_STATISTICS_SCENE_FLICKER,
    ANDROID_STATISTICS_LENS_SHADING_MAP,
};

// Sorting makes the list independent of the map's own iteration order. The comparison is signed,
// so a tag with its top bit set turns negative and comes before the others.
std::vector<int32_t> sortedTags(const CameraMetadataMap &m) {
    std::vector<int32_t> v;
    for (const auto &[tag, value] : m) v.push_back((int32_t)tag);
    std::sort(v.begin(), v.end());
    return v;
}

// Packs a tag list into one metadata value, element by element and in order; an empty list gives a
// value to which nothing was added.
CameraMetadataValue int32s(const std::vector<int32_t> &v) {
    CameraMetadataValue r;
    for (int32_t x : v) r.add(x);
    return r;
}

// Shared exit of the metadata getters. The output is written only once serialisation has
// succeeded; on failure the caller gets INTERNAL_ERROR and its output stays as it was.
ndk::ScopedAStatus serialized(const CameraMetadataMap &m, CameraMetadata *out) {
    auto s = serializeCameraMetadataMap(m);
    if (!s) return toScopedAStatus(FAILURE_TEXT("Status::INTERNAL_ERROR", Status::INTERNAL_ERROR));
    *out = std::move(*s);
    return ndk::ScopedAStatus::ok();
}
} // namespace

// OK has to become the plain ok status, since a service-specific error is a failure to the client
// whatever number it holds. Other values travel as their enum number, which the client reads back
// as a Status.
ndk::ScopedAStatus toScopedAStatus(Status s) {
    return s == Status::OK ? ndk::ScopedAStatus::ok()
                           : ndk::ScopedAStatus::fromServiceSpecificError((int32_t)s);
}

// Takes over ownership of the camera; sessions opened later are given a plain pointer to it.
CameraDevice::CameraDevice(std::unique_ptr<HwCamera> camera) : mHwCamera(std::move(camera)) {}

// The self pointer can only be set after construction, when a shared owner exists. It is held
// weakly, as the lock() in open() shows, so the device does not keep itself alive.
std::shared_ptr<CameraDevice> CameraDevice::make(std::unique_ptr<HwCamera> camera) {
    auto d = ndk::SharedRefBase::make<CameraDevice>(std::move(camera));
    d->mSelf = d;
    return d;
}

// Builds the whole static description afresh on each call. The modes offered here and the defaults
// in constructDefaultRequestSettingsImpl() have to agree: a default such as antibanding AUTO must
// also be in the matching list of available modes. Change the two together.
CameraMetadataMap CameraDevice::characteristics() const {
    const HwCamera &cam = *mHwCamera;
    CameraMetadataMap m;
    using u8 = uint8_t;
    setValue<u8>(m, ANDROID_COLOR_CORRECTION_AVAILABLE_ABERRATION_MODES,
                 {ANDROID_COLOR_CORRECTION_ABERRATION_MODE_OFF});
    setValue<u8>(m, ANDROID_CONTROL_AE_AVAILABLE_ANTIBANDING_MODES,
                 {ANDROID_CONTROL_AE_ANTIBANDING_MODE_OFF, ANDROID_CONTROL_AE_ANTIBANDING_MODE_AUTO});
    setValue<u8>(m, ANDROID_CONTROL_AE_AVAILABLE_MODES,
                 {ANDROID_CONTROL_AE_MODE_OFF, ANDROID_CONTROL_AE_MODE_ON});
    {
        // The ranges are flattened into min, max pairs: 15-30 followed by 30-30 would become 15,
        // 30, 30, 30.
        CameraMetadataValue v;
        for (const FpsRange &r : cam.getTargetFpsRanges()) v.add(r.min).add(r.max);
        m[ANDROID_CONTROL_AE_AVAILABLE_TARGET_FPS_RANGES] = v;
    }
    auto [aeMin, aeMax, aeStep] = cam.getAeCompensationRange();
    setValue<int32_t>(m, ANDROID_CONTROL_AE_COMPENSATION_RANGE, {aeMin, aeMax});
    setValue<camera_metadata_rational_t>(m, ANDROID_CONTROL_AE_COMPENSATION_STEP, {aeStep});
    setValue<u8>(m, ANDROID_CONTROL_AF_AVAILABLE_MODES,
                 {ANDROID_CONTROL_AF_MODE_OFF, ANDROID_CONTROL_AF_MODE_AUTO});
    setValue<u8>(m, ANDROID_CONTROL_AVAILABLE_EFFECTS, {ANDROID_CONTROL_EFFECT_MODE_OFF});
    setValue<u8>(m, ANDROID_CONTROL_AVAILABLE_SCENE_MODES, {ANDROID_CONTROL_SCENE_MODE_DISABLED});
    setValue<u8>(m, ANDROID_CONTROL_AVAILABLE_VIDEO_STABILIZATION_MODES,
                 {ANDROID_CONTROL_VIDEO_STABILIZATION_MODE_OFF});
    setValue<u8>(m, ANDROID_CONTROL_AWB_AVAILABLE_MODES,
                 {ANDROID_CONTROL_AWB_MODE_OFF, ANDROID_CONTROL_AWB_MODE_AUTO});
    // The order is AE, AWB, AF, so only autofocus takes a metering region, and just one.
    setValue<int32_t>(m, ANDROID_CONTROL_MAX_REGIONS, {0, 0, 1});
    setValue<u8>(m, ANDROID_CONTROL_AE_LOCK_AVAILABLE, {ANDROID_CONTROL_AE_LOCK_AVAILABLE_FALSE});
    setValue<u8>(m, ANDROID_CONTROL_AWB_LOCK_AVAILABLE, {ANDROID_CONTROL_AWB_LOCK_AVAILABLE_FALSE});
    setValue<u8>(m, ANDROID_CONTROL_AVAILABLE_MODES, {ANDROID_CONTROL_MODE_OFF, ANDROID_CONTROL_MODE_AUTO});
    auto [zMin, zMax] = cam.getZoomRatioRange();
    setValue<float>(m, ANDROID_CONTROL_ZOOM_RATIO_RANGE, {zMin, zMax});
    setValue<u8>(m, ANDROID_EDGE_AVAILABLE_EDGE_MODES, {ANDROID_EDGE_MODE_OFF});
    auto [flashMax, flashDefault] = cam.getSupportedFlashStrength();
    // A maximum strength of zero or less means no flash. The strength tags are then left out
    // altogether, which also keeps them out of the characteristics key list built further down.
    if (flashMax > 0) {
        setValue<u8>(m, ANDROID_FLASH_INFO_AVAILABLE, {ANDROID_FLASH_INFO_AVAILABLE_TRUE});
        setValue<int32_t>(m, ANDROID_FLASH_INFO_STRENGTH_MAXIMUM_LEVEL, {flashMax});
        setValue<int32_t>(m, ANDROID_FLASH_INFO_STRENGTH_DEFAULT_LEVEL, {flashDefault});
    } else {
        setValue<u8>(m, ANDROID_FLASH_INFO_AVAILABLE, {ANDROID_FLASH_INFO_AVAILABLE_FALSE});
    }
    setValue<u8>(m, ANDROID_HOT_PIXEL_AVAILABLE_HOT_PIXEL_MODES, {ANDROID_HOT_PIXEL_MODE_OFF});
    {
        // Sizes are flattened into width, height pairs, in the order the camera gives them.
        CameraMetadataValue v;
        for (const auto &s : cam.getAvailableThumbnailSizes()) v.add((int32_t)s.width).add((int32_t)s.height);
        m[ANDROID_JPEG_AVAILABLE_THUMBNAIL_SIZES] = v;
    }
    setValue<int32_t>(m, ANDROID_JPEG_MAX_SIZE, {cam.getJpegMaxSize()});
    // The cast is on both arms because a choice made at run time between enum values would be a
    // narrowing conversion inside the braces. The single enum constants elsewhere need none, as
    // the compiler can see that they fit.
    setValue<u8>(m, ANDROID_LENS_FACING,
                 {cam.isBackFacing() ? (u8)ANDROID_LENS_FACING_BACK : (u8)ANDROID_LENS_FACING_FRONT});
    {
        CameraMetadataValue a, f;
        for (float x : cam.getAvailableApertures()) a.add(x);
        for (float x : cam.getAvailableFocalLength()) f.add(x);
        m[ANDROID_LENS_INFO_AVAILABLE_APERTURES] = a;
        m[ANDROID_LENS_INFO_AVAILABLE_FOCAL_LENGTHS] = f;
    }
    setValue<u8>(m, ANDROID_LENS_INFO_AVAILABLE_OPTICAL_STABILIZATION,
                 {ANDROID_LENS_OPTICAL_STABILIZATION_MODE_OFF});
    setValue<float>(m, ANDROID_LENS_INFO_HYPERFOCAL_DISTANCE, {cam.getHyperfocalDistance()});
    setValue<float>(m, ANDROID_LENS_INFO_MINIMUM_FOCUS_DISTANCE, {cam.getMinimumFocusDistance()});
    setValue<u8>(m, ANDROID_LENS_INFO_FOCUS_DISTANCE_CALIBRATION,
                 {ANDROID_LENS_INFO_FOCUS_DISTANCE_CALIBRATION_APPROXIMATE});
    setValue<int32_t>(m, ANDROID_LENS_INFO_SHADING_MAP_SIZE, {4, 3});
    setValue<u8>(m, ANDROID_NOISE_REDUCTION_AVAILABLE_NOISE_REDUCTION_MODES,
                 {ANDROID_NOISE_REDUCTION_MODE_OFF});
    auto [raw, processed, stalling] = cam.getMaxNumOutputStreams();
    setValue<int32_t>(m, ANDROID_REQUEST_MAX_NUM_OUTPUT_STREAMS, {raw, processed, stalling});
    setValue<int32_t>(m, ANDROID_REQUEST_MAX_NUM_INPUT_STREAMS, {0});
    setValue<u8>(m, ANDROID_REQUEST_PIPELINE_MAX_DEPTH, {cam.getPipelineMaxDepth()});
    // One partial result means that a capture's metadata is delivered in one piece.
    setValue<int32_t>(m, ANDROID_REQUEST_PARTIAL_RESULT_COUNT, {1});
    {
        CameraMetadataValue v;
        // Each set bit stands for the capability whose enum value is the bit's index, so a bitmap
        // of 0x5 lists capabilities 0 and 2.
        uint32_t caps = cam.getAvailableCapabilitiesBitmap();
        for (u8 i = 0; i < 32; i++)
            if (caps & (1u << i)) v.add(i);
        m[ANDROID_REQUEST_AVAILABLE_CAPABILITIES] = v;
    }
    setValue<float>(m, ANDROID_SCALER_AVAILABLE_MAX_DIGITAL_ZOOM, {cam.getMaxDigitalZoom()});
    {
        // Three parallel tables with one four-number entry for each pairing of resolution and
        // format: 3 resolutions and 2 formats give 6 entries, or 24 numbers, in each table. The
        // configurations are int32 and the durations int64, as their tags require, hence the same
        // format, width and height cast twice.
        CameraMetadataValue cfg, minDur, stall;
        for (const auto &r : cam.getSupportedResolutions())
            for (int32_t fmt : cam.getSupportedPixelFormats()) {
                cfg.add(fmt)
                    .add((int32_t)r.width)
                    .add((int32_t)r.height)
                    .add((int32_t)ANDROID_SCALER_AVAILABLE_STREAM_CONFIGURATIONS_OUTPUT);
                minDur.add((int64_t)fmt)
                    .add((int64_t)r.width)
                    .add((int64_t)r.height)
                    .add(cam.getMinFrameDurationNs());
                // Only BLOB, the format of JPEG output, holds up the stream after a frame; other
                // formats report a stall of 0.
                stall.add((int64_t)fmt)
                    .add((int64_t)r.width)
                    .add((int64_t)r.height)
                    .add(fmt == HAL_PIXEL_FORMAT_BLOB ? cam.getStallFrameDurationNs() : (int64_t)0);
            }
        m[ANDROID_SCALER_AVAILABLE_STREAM_CONFIGURATIONS] = cfg;
        m[ANDROID_SCALER_AVAILABLE_MIN_FRAME_DURATIONS] = minDur;
        m[ANDROID_SCALER_AVAILABLE_STALL_DURATIONS] = stall;
    }
    setValue<u8>(m, ANDROID_SCALER_CROPPING_TYPE, {ANDROID_SCALER_CROPPING_TYPE_CENTER_ONLY});
    setValue<int32_t>(m, ANDROID_SENSOR_ORIENTATION, {cam.getSensorOrientation()});
    setValue<int32_t>(m, ANDROID_SENSOR_BLACK_LEVEL_PATTERN, {64, 64, 64, 64});
    setValue<u8>(m, ANDROID_SENSOR_REFERENCE_ILLUMINANT1, {ANDROID_SENSOR_REFERENCE_ILLUMINANT1_D50});
    {
        // Turns nine numerators, row by row, and one shared denominator into the rationals these
        // tags hold.
        auto matrix = [](const int32_t(&n)[9], int32_t d) {
            CameraMetadataValue v;
            for (int32_t x : n) v.add(camera_metadata_rational_t{x, d});
            return v;
        };
        // 128/128 is 1, so this is the identity: no correction for the single unit.
        m[ANDROID_SENSOR_CALIBRATION_TRANSFORM1] = matrix({128, 0, 0, 0, 128, 0, 0, 0, 128}, 128);
        m[ANDROID_SENSOR_COLOR_TRANSFORM1] =
            matrix({3209, -1655, -502, -1002, 1962, 34, 73, -234, 1438}, 1024);
        // The rows add up to 986, 1023 and 844, over 1024 about 0.963, 0.999 and 0.824. That is
        // close to the D50 white point in XYZ and fits the D50 reference illuminant declared
        // above; new coefficients should keep these sums.
        m[ANDROID_SENSOR_FORWARD_MATRIX1] = matrix({446, 394, 146, 227, 734, 62, 14, 99, 731}, 1024);
    }
    setValue<int32_t>(m, ANDROID_SENSOR_AVAILABLE_TEST_PATTERN_MODES, {ANDROID_SENSOR_TEST_PATTERN_MODE_OFF});
    Rect<uint16_t> sensor = cam.getSensorSize();
    int32_t sw = sensor.width, sh = sensor.height;
    // Left, top, width, height. The active area covers the full pixel array, and the area before
    // distortion correction is the same because OFF is the only correction mode offered.
    setValue<int32_t>(m, ANDROID_SENSOR_INFO_ACTIVE_ARRAY_SIZE, {0, 0, sw, sh});
    float dpi = cam.getSensorDPI();
    setValue<float>(m, ANDROID_SENSOR_INFO_PHYSICAL_SIZE, {sw / dpi, sh / dpi});
    setValue<int32_t>(m, ANDROID_SENSOR_INFO_PIXEL_ARRAY_SIZE, {sw, sh});
    setValue<int32_t>(m, ANDROID_SENSOR_INFO_PRE_CORRECTION_ACTIVE_ARRAY_SIZE, {0, 0, sw, sh});
    auto [isoMin, isoMax] = cam.getSensorSensitivityRange();
    setValue<int32_t>(m, ANDROID_SENSOR_INFO_SENSITIVITY_RANGE, {isoMin, isoMax});
    // Analog gain is declared to reach half of the top sensitivity, in whole numbers: a maximum of
    // 1600 gives 800.
    setValue<int32_t>(m, ANDROID_SENSOR_MAX_ANALOG_SENSITIVITY, {isoMax / 2});
    setValue<u8>(m, ANDROID_SENSOR_INFO_COLOR_FILTER_ARRANGEMENT, {cam.getSensorColorFilterArrangement()});
    auto [expMin, expMax] = cam.getSensorExposureTimeRange();
    setValue<int64_t>(m, ANDROID_SENSOR_INFO_EXPOSURE_TIME_RANGE, {expMin, expMax});
    setValue<int64_t>(m, ANDROID_SENSOR_INFO_MAX_FRAME_DURATION, {cam.getSensorMaxFrameDuration()});
    setValue<int32_t>(m, ANDROID_SENSOR_INFO_WHITE_LEVEL, {1023});
    setValue<u8>(m, ANDROID_SENSOR_INFO_TIMESTAMP_SOURCE, {ANDROID_SENSOR_INFO_TIMESTAMP_SOURCE_UNKNOWN});
    setValue<u8>(m, ANDROID_SHADING_AVAILABLE_MODES, {ANDROID_SHADING_MODE_OFF, ANDROID_SHADING_MODE_FAST});
    setValue<u8>(m, ANDROID_STATISTICS_INFO_AVAILABLE_FACE_DETECT_MODES,
                 {ANDROID_STATISTICS_FACE_DETECT_MODE_OFF});
    setValue<int32_t>(m, ANDROID_STATISTICS_INFO_MAX_FACE_COUNT, {0});
    setValue<u8>(m, ANDROID_STATISTICS_INFO_AVAILABLE_HOT_PIXEL_MAP_MODES,
                 {ANDROID_STATISTICS_INFO_AVAILABLE_HOT_PIXEL_MAP_MODES_FALSE});
    setValue<u8>(m, ANDROID_STATISTICS_INFO_AVAILABLE_LENS_SHADING_MAP_MODES,
                 {ANDROID_STATISTICS_LENS_SHADING_MAP_MODE_OFF});
    setValue<u8>(m, ANDROID_INFO_SUPPORTED_HARDWARE_LEVEL, {ANDROID_INFO_SUPPORTED_HARDWARE_LEVEL_LIMITED});
    setValue<int32_t>(m, ANDROID_SYNC_MAX_LATENCY, {ANDROID_SYNC_MAX_LATENCY_UNKNOWN});
    setValue<u8>(m, ANDROID_DISTORTION_CORRECTION_AVAILABLE_MODES, {ANDROID_DISTORTION_CORRECTION_MODE_OFF});

    // Lists the tags the map holds at this point, so a new characteristic has to be set above this
    // line to be listed.
    m[ANDROID_REQUEST_AVAILABLE_CHARACTERISTICS_KEYS] = int32s(sortedTags(m));
    // Any template would do here, since the templates differ in their values and not in the tags
    // they set.
    CameraMetadataMap request = constructDefaultRequestSettingsImpl(RequestTemplate::PREVIEW);
    // Must be taken before the result tags are merged in below, or those would be offered as
    // request keys too.
    std::vector<int32_t> requestKeys = sortedTags(request);
    m[ANDROID_REQUEST_AVAILABLE_REQUEST_KEYS] = int32s(requestKeys);
    // Indexing is enough to insert a missing tag with an empty value and leaves a present one
    // alone. Only the keys of this map are used from here on, so the empty values never reach a
    // client.
    for (uint32_t t : kResultTags) request[t];
    m[ANDROID_REQUEST_AVAILABLE_RESULT_KEYS] = int32s(sortedTags(request));
    return m;
}

// Sets the same tags for every template; characteristics() relies on that when it derives its key
// lists from PREVIEW alone. A tag set only under some condition would break those lists for the
// other templates.
CameraMetadataMap CameraDevice::constructDefaultRequestSettingsImpl(RequestTemplate t) const {
    const HwCamera &cam = *mHwCamera;
    using u8 = uint8_t;
    const int32_t ti = (int32_t)t;
    // Switches exposure, focus, white balance and the overall control mode together: MANUAL turns
    // all of them off, any other template leaves them automatic.
    const bool automatic = t != RequestTemplate::MANUAL;
    CameraMetadataMap m;
    setValue<u8>(m, ANDROID_COLOR_CORRECTION_MODE, {ANDROID_COLOR_CORRECTION_MODE_FAST});
    setValue<u8>(m, ANDROID_COLOR_CORRECTION_ABERRATION_MODE, {ANDROID_COLOR_CORRECTION_ABERRATION_MODE_OFF});
    setValue<u8>(m, ANDROID_CONTROL_AE_ANTIBANDING_MODE, {ANDROID_CONTROL_AE_ANTIBANDING_MODE_AUTO});
    setValue<int32_t>(m, ANDROID_CONTROL_AE_EXPOSURE_COMPENSATION, {0});
    setValue<u8>(m, ANDROID_CONTROL_AE_LOCK, {ANDROID_CONTROL_AE_LOCK_OFF});
    setValue<u8>(m, ANDROID_CONTROL_AE_MODE,
                 {automatic ? (u8)ANDROID_CONTROL_AE_MODE_ON : (u8)ANDROID_CONTROL_AE_MODE_OFF});
    auto [fpsMin, fpsMax] = cam.getDefaultTargetFpsRange(t);
    setValue<int32_t>(m, ANDROID_CONTROL_AE_TARGET_FPS_RANGE, {fpsMin, fpsMax});
    setValue<u8>(m, ANDROID_CONTROL_AE_PRECAPTURE_TRIGGER, {ANDROID_CONTROL_AE_PRECAPTURE_TRIGGER_IDLE});
    setValue<u8>(m, ANDROID_CONTROL_AF_MODE,
                 {automatic ? (u8)ANDROID_CONTROL_AF_MODE_AUTO : (u8)ANDROID_CONTROL_AF_MODE_OFF});
    setValue<u8>(m, ANDROID_CONTROL_AF_TRIGGER, {ANDROID_CONTROL_AF_TRIGGER_IDLE});
    setValue<u8>(m, ANDROID_CONTROL_AWB_LOCK, {ANDROID_CONTROL_AWB_LOCK_OFF});
    setValue<u8>(m, ANDROID_CONTROL_AWB_MODE,
                 {automatic ? (u8)ANDROID_CONTROL_AWB_MODE_AUTO : (u8)ANDROID_CONTROL_AWB_MODE_OFF});
    // Template and capture intent share their numbering, so PREVIEW, 1 in both, passes straight
    // through, as does MANUAL with 6. A value outside 0 to 6 falls back to CUSTOM.
    setValue<u8>(m, ANDROID_CONTROL_CAPTURE_INTENT,
                 {ti >= 0 && ti < 7 ? (u8)ti : (u8)ANDROID_CONTROL_CAPTURE_INTENT_CUSTOM});
    setValue<u8>(m, ANDROID_CONTROL_EFFECT_MODE, {ANDROID_CONTROL_EFFECT_MODE_OFF});
    setValue<u8>(m, ANDROID_CONTROL_MODE,
                 {automatic ? (u8)ANDROID_CONTROL_MODE_AUTO : (u8)ANDROID_CONTROL_MODE_OFF});
    setValue<u8>(m, ANDROID_CONTROL_SCENE_MODE, {ANDROID_CONTROL_SCENE_MODE_DISABLED});
    setValue<u8>(m, ANDROID_CONTROL_VIDEO_STABILIZATION_MODE, {ANDROID_CONTROL_VIDEO_STABILIZATION_MODE_OFF});
    setValue<float>(m, ANDROID_CONTROL_ZOOM_RATIO, {cam.getZoomRatioRange().first});
    setValue<u8>(m, ANDROID_EDGE_MODE, {ANDROID_EDGE_MODE_OFF});
    setValue<u8>(m, ANDROID_FLASH_MODE, {ANDROID_FLASH_MODE_OFF});
    setValue<u8>(m, ANDROID_HOT_PIXEL_MODE, {ANDROID_HOT_PIXEL_MODE_OFF});
    setValue<int32_t>(m, ANDROID_JPEG_ORIENTATION, {0});
    setValue<u8>(m, ANDROID_JPEG_QUALITY, {85});
    setValue<u8>(m, ANDROID_JPEG_THUMBNAIL_QUALITY, {85});
    // A size of 0x0 asks for a JPEG without a thumbnail.
    setValue<int32_t>(m, ANDROID_JPEG_THUMBNAIL_SIZE, {0, 0});
    setValue<float>(m, ANDROID_LENS_APERTURE, {cam.getDefaultAperture()});
    setValue<float>(m, ANDROID_LENS_FOCAL_LENGTH, {cam.getDefaultFocalLength()});
    setValue<float>(m, ANDROID_LENS_FOCUS_DISTANCE, {cam.getMinimumFocusDistance()});
    setValue<u8>(m, ANDROID_LENS_OPTICAL_STABILIZATION_MODE, {ANDROID_LENS_OPTICAL_STABILIZATION_MODE_OFF});
    setValue<u8>(m, ANDROID_NOISE_REDUCTION_MODE, {ANDROID_NOISE_REDUCTION_MODE_OFF});
    setValue<int32_t>(m, ANDROID_SENSOR_TEST_PATTERN_MODE, {ANDROID_SENSOR_TEST_PATTERN_MODE_OFF});
    setValue<int32_t>(m, ANDROID_REQUEST_ID, {0});
    setValue<u8>(m, ANDROID_REQUEST_METADATA_MODE, {ANDROID_REQUEST_METADATA_MODE_FULL});
    Rect<uint16_t> s = cam.getSensorSize();
    setValue<int32_t>(m, ANDROID_SCALER_CROP_REGION, {0, 0, (int32_t)s.width - 1, (int32_t)s.height - 1});
    setValue<int64_t>(m, ANDROID_SENSOR_EXPOSURE_TIME, {cam.getDefaultSensorExpTime()});
    setValue<int64_t>(m, ANDROID_SENSOR_FRAME_DURATION, {cam.getDefaultSensorFrameDuration()});
    setValue<int32_t>(m, ANDROID_SENSOR_SENSITIVITY, {cam.getDefaultSensorSensitivity()});
    setValue<u8>(m, ANDROID_SHADING_MODE, {ANDROID_SHADING_MODE_OFF});
    setValue<u8>(m, ANDROID_STATISTICS_FACE_DETECT_MODE, {ANDROID_STATISTICS_FACE_DETECT_MODE_OFF});
    setValue<u8>(m, ANDROID_STATISTICS_SHARPNESS_MAP_MODE, {ANDROID_STATISTICS_SHARPNESS_MAP_MODE_OFF});
    setValue<u8>(m, ANDROID_STATISTICS_HOT_PIXEL_MAP_MODE, {ANDROID_STATISTICS_HOT_PIXEL_MAP_MODE_OFF});
    setValue<u8>(m, ANDROID_STATISTICS_LENS_SHADING_MAP_MODE, {ANDROID_STATISTICS_LENS_SHADING_MAP_MODE_OFF});
    setValue<u8>(m, ANDROID_BLACK_LEVEL_LOCK, {ANDROID_BLACK_LEVEL_LOCK_OFF});
    setValue<u8>(m, ANDROID_DISTORTION_CORRECTION_MODE, {ANDROID_DISTORTION_CORRECTION_MODE_OFF});
    return m;
}

ndk::ScopedAStatus CameraDevice::getCameraCharacteristics(CameraMetadata *out) {
    return serialized(characteristics(), out);
}
ndk::ScopedAStatus CameraDevice::getPhysicalCameraCharacteristics(const std::string &, CameraMetadata *) {
    return NOT_SUPPORTED();
}
// 100 is the whole of the resource budget that cameras open at the same time share, so this device
// claims all of it and names no particular conflicting devices.
ndk::ScopedAStatus CameraDevice::getResourceCost(common::CameraResourceCost *out) {
    out->resourceCost = 100;
    out->conflictingDevices.clear();
    return ndk::ScopedAStatus::ok();
}
// The verdict goes into the output: an unsupported combination is still an ok status, with false
// in it. The check itself is a static one of the session class and needs only the camera, not an
// open session.
ndk::ScopedAStatus CameraDevice::isStreamCombinationSupported(const device::StreamConfiguration &cfg,
                                                              bool *out) {
    *out = CameraDeviceSession::isStreamCombinationSupported(cfg, *mHwCamera);
    return ndk::ScopedAStatus::ok();
}
// A missing callback is refused with ILLEGAL_ARGUMENT before the output is touched. The session
// gets the device's shared pointer along with a plain pointer to the camera; the device owns that
// camera, so the pointer is good only as long as the device lives.
ndk::ScopedAStatus CameraDevice::open(const std::shared_ptr<device::ICameraDeviceCallback> &cb,
                                      std::shared_ptr<device::ICameraDeviceSession> *out) {
    auto self = mSelf.lock();
    // Fails only for a device that was not created through make(), as the self pointer is then
    // never set.
    FATAL_IF(!self);
    if (!cb) return toScopedAStatus(FAILURE_TEXT("Status::ILLEGAL_ARGUMENT", Status::ILLEGAL_ARGUMENT));
    *out = CameraDeviceSession::make(self, cb, mHwCamera.get());
    return ndk::ScopedAStatus::ok();
}
// Like the torch methods below, this refuses whatever the arguments are and leaves any output
// parameter unwritten.
ndk::ScopedAStatus CameraDevice::openInjectionSession(const std::shared_ptr<device::ICameraDeviceCallback> &,
                                                      ndk::SpAIBinder *) {
    return NOT_SUPPORTED();
}
ndk::ScopedAStatus CameraDevice::setTorchMode(bool) {
    return NOT_SUPPORTED();
}
ndk::ScopedAStatus CameraDevice::turnOnTorchWithStrengthLevel(int32_t) {
    return NOT_SUPPORTED();
}
ndk::ScopedAStatus CameraDevice::getTorchStrengthLevel(int32_t *) {
    return NOT_SUPPORTED();
}
ndk::ScopedAStatus CameraDevice::constructDefaultRequestSettings(RequestTemplate t, CameraMetadata *out) {
    return serialized(constructDefaultRequestSettingsImpl(t), out);
}
ndk::ScopedAStatus
CameraDevice::isStreamCombinationWithSettingsSupported(const device::StreamConfiguration &cfg, bool *out) {
    return isStreamCombinationSupported(cfg, out);
}
// Returns just the two zoom traits, whatever the configuration. They come from the same getters as
// in characteristics(), so the two answers agree; keep it so when changing either.
ndk::ScopedAStatus CameraDevice::getSessionCharacteristics(const device::StreamConfiguration &,
                                                           CameraMetadata *out) {
    CameraMetadataMap m;
    auto [zMin, zMax] = mHwCamera->getZoomRatioRange();
    setValue<float>(m, ANDROID_CONTROL_ZOOM_RATIO_RANGE, {zMin, zMax});
    setValue<float>(m, ANDROID_SCALER_AVAILABLE_MAX_DIGITAL_ZOOM, {mHwCamera->getMaxDigitalZoom()});
    return serialized(m, out);
}

} // namespace hw
