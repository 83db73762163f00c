// android.hardware.camera.device: the parcelables of a camera device and its
// sessions (metadata, streams and their configuration, buffers, requests,
// results and notifications), fields in their declared order.
#pragma once
#include <aidl/android/hardware/common/NativeHandle.h>
#include <aidl/android/hardware/graphics/common/Types.h>
#include <android/binder_parcel_utils.h>

#include <string>
#include <vector>

namespace aidl::android::hardware::camera::device {

using ::aidl::android::hardware::common::NativeHandle;
using ::aidl::android::hardware::graphics::common::BufferUsage;
using ::aidl::android::hardware::graphics::common::Dataspace;
using ::aidl::android::hardware::graphics::common::PixelFormat;

// A camera_metadata_t buffer as bytes.
struct CameraMetadata {
    std::vector<uint8_t> metadata;
    // A parcel holds fields by position, without names or tags for each one, so both sides must
    // list them in the same order. The same holds for each such list below: reordering one changes
    // the wire format even though the struct still compiles.
    TARVEL_PARCELABLE_FIELDS(metadata)
};

// The values go over the wire as int32, so they are written out and must not be renumbered.
enum class RequestTemplate : int32_t {
    PREVIEW = 1,
    STILL_CAPTURE = 2,
    VIDEO_RECORD = 3,
    VIDEO_SNAPSHOT = 4,
    ZERO_SHUTTER_LAG = 5,
    MANUAL = 6,
    // Start of the range for vendor templates, far above the standard 1 to 6; a received value
    // from here up need not match a named enumerator.
    VENDOR_TEMPLATE_START = 0x40000000,
};

enum class StreamType : int32_t { OUTPUT = 0, INPUT = 1 };
enum class StreamRotation : int32_t { ROTATION_0 = 0, ROTATION_90 = 1, ROTATION_180 = 2, ROTATION_270 = 3 };
enum class StreamConfigurationMode : int32_t { NORMAL_MODE = 0, CONSTRAINED_HIGH_SPEED_MODE = 1 };
enum class BufferStatus : int32_t { OK = 0, ERROR = 1 };
// Starts at 1, unlike the enums above, so a zeroed value is not a valid code.
enum class ErrorCode : int32_t { ERROR_DEVICE = 1, ERROR_REQUEST = 2, ERROR_RESULT = 3, ERROR_BUFFER = 4 };

// One stream as the caller asks for it. The id is chosen by the caller and ties together the
// HalStream answer, the buffers and the flush notices. The default of -1 marks a stream not yet
// given one.
struct Stream {
    int32_t id = -1;
    StreamType streamType = StreamType::OUTPUT;
    int32_t width = 0, height = 0;
    PixelFormat format = PixelFormat::UNSPECIFIED;
    BufferUsage usage = BufferUsage::CPU_READ_NEVER;
    Dataspace dataSpace = Dataspace::UNKNOWN;
    StreamRotation rotation = StreamRotation::ROTATION_0;
    std::string physicalCameraId;
    int32_t bufferSize = 0;
    int32_t groupId = -1;
    std::vector<int32_t> sensorPixelModesUsed;
    int64_t dynamicRangeProfile = 1;
    int64_t useCase = 0;
    int32_t colorSpace = -1;
    TARVEL_PARCELABLE_FIELDS(id, streamType, width, height, format, usage, dataSpace, rotation,
                             physicalCameraId, bufferSize, groupId, sensorPixelModesUsed, dynamicRangeProfile,
                             useCase, colorSpace)
};

// The full set of streams wanted, not a change to the earlier set. The counter travels with it so
// that a later signalStreamFlush can be matched to this configuration.
struct StreamConfiguration {
    std::vector<Stream> streams;
    StreamConfigurationMode operationMode = StreamConfigurationMode::NORMAL_MODE;
    CameraMetadata sessionParams;
    int32_t streamConfigCounter = 0;
    bool multiResolutionInputImage = false;
    TARVEL_PARCELABLE_FIELDS(streams, operationMode, sessionParams, streamConfigCounter,
                             multiResolutionInputImage)
};

// The device's answer for one requested stream, matched by id. It can override the format and data
// space asked for, so a caller must use these values when it allocates buffers.
struct HalStream {
    int32_t id = -1;
    PixelFormat overrideFormat = PixelFormat::UNSPECIFIED;
    BufferUsage producerUsage = BufferUsage::CPU_READ_NEVER;
    BufferUsage consumerUsage = BufferUsage::CPU_READ_NEVER;
    int32_t maxBuffers = 0;
    Dataspace overrideDataSpace = Dataspace::UNKNOWN;
    std::string physicalCameraId;
    bool supportOffline = false;
    TARVEL_PARCELABLE_FIELDS(id, overrideFormat, producerUsage, consumerUsage, maxBuffers, overrideDataSpace,
                             physicalCameraId, supportOffline)
};

struct ConfigureStreamsRet {
    std::vector<HalStream> halStreams;
    bool enableHalBufferManager = false;
    TARVEL_PARCELABLE_FIELDS(halStreams, enableHalBufferManager)
};

// One buffer on its way to or from the device. acquireFence is to be waited on before the buffer
// is used, and releaseFence before it is reused by the receiver of a result. An empty handle means
// there is nothing to wait for.
struct StreamBuffer {
    int32_t streamId = -1;
    int64_t bufferId = 0;
    NativeHandle buffer;
    BufferStatus status = BufferStatus::OK;
    NativeHandle acquireFence;
    NativeHandle releaseFence;
    TARVEL_PARCELABLE_FIELDS(streamId, bufferId, buffer, status, acquireFence, releaseFence)
};

// Names a buffer by the same pair of ids as StreamBuffer, without the handle, so the receiver can
// drop what it cached for it.
struct BufferCache {
    int32_t streamId = -1;
    int64_t bufferId = 0;
    TARVEL_PARCELABLE_FIELDS(streamId, bufferId)
};

struct PhysicalCameraSetting {
    int64_t fmqSettingsSize = 0;
    std::string physicalCameraId;
    CameraMetadata settings;
    TARVEL_PARCELABLE_FIELDS(fmqSettingsSize, physicalCameraId, settings)
};

// One frame to capture. frameNumber comes back in results and messages, which is how they are
// matched to the request.
struct CaptureRequest {
    int32_t frameNumber = 0;
    // When above 0, this many bytes of settings wait in the session's request metadata queue and
    // the settings field is not used; 0 means they are in the parcel.
    int64_t fmqSettingsSize = 0;
    CameraMetadata settings;
    std::vector<StreamBuffer> outputBuffers;
    // A plain member rather than an optional one, so it is always in the parcel; its default
    // streamId of -1 stands for no input.
    StreamBuffer inputBuffer;
    int32_t inputWidth = 0, inputHeight = 0;
    std::vector<PhysicalCameraSetting> physicalCameraSettings;
    TARVEL_PARCELABLE_FIELDS(frameNumber, fmqSettingsSize, settings, outputBuffers, inputBuffer, inputWidth,
                             inputHeight, physicalCameraSettings)
};

struct PhysicalCameraMetadata {
    int64_t fmqMetadataSize = 0;
    std::string physicalCameraId;
    CameraMetadata metadata;
    TARVEL_PARCELABLE_FIELDS(fmqMetadataSize, physicalCameraId, metadata)
};

// Results for one frame may arrive in several pieces with the same frameNumber, and partialResult
// tells the pieces apart. fmqResultSize works like the size in a request, but for the result
// queue.
struct CaptureResult {
    int32_t frameNumber = 0;
    int64_t fmqResultSize = 0;
    CameraMetadata result;
    std::vector<StreamBuffer> outputBuffers;
    StreamBuffer inputBuffer;
    int32_t partialResult = 0;
    std::vector<PhysicalCameraMetadata> physicalCameraMetadata;
    TARVEL_PARCELABLE_FIELDS(frameNumber, fmqResultSize, result, outputBuffers, inputBuffer, partialResult,
                             physicalCameraMetadata)
};

struct ErrorMsg {
    int32_t frameNumber = 0;
    int32_t errorStreamId = -1;
    ErrorCode errorCode = ErrorCode::ERROR_DEVICE;
    TARVEL_PARCELABLE_FIELDS(frameNumber, errorStreamId, errorCode)
};

struct ShutterMsg {
    int32_t frameNumber = 0;
    int64_t timestamp = 0;
    int64_t readoutTimestamp = 0;
    TARVEL_PARCELABLE_FIELDS(frameNumber, timestamp, readoutTimestamp)
};

// A union: its tag, then the one field it holds.
struct NotifyMsg {
    // These numbers go on the wire ahead of the payload and select which type the reader parses.
    enum Tag : int32_t { error = 0, shutter = 1 };
    Tag tag = error;
    ErrorMsg errorMsg;
    ShutterMsg shutterMsg;

    // The braces fill tag, errorMsg and shutterMsg by position, so reordering those members would
    // break both makers.
    static NotifyMsg make_error(const ErrorMsg &e) { return NotifyMsg{error, e, {}}; }
    static NotifyMsg make_shutter(const ShutterMsg &s) { return NotifyMsg{shutter, {}, s}; }
    binder_status_t writeToParcel(AParcel *p) const {
        // The tag goes first because the reader needs it to know what follows. Both messages have
        // storage here, but only the selected one is written.
        binder_status_t s = AParcel_writeInt32(p, tag);
        if (s != STATUS_OK) return s;
        return tag == error ? ::ndk::AParcel_writeData(p, errorMsg) : ::ndk::AParcel_writeData(p, shutterMsg);
    }
    binder_status_t readFromParcel(const AParcel *p) {
        int32_t t;
        binder_status_t s = AParcel_readInt32(p, &t);
        if (s != STATUS_OK) return s;
        // The tag is set before the payload is read, so after a failed read it already names the
        // new kind; callers must go by the returned status.
        if (t == error) return tag = error, ::ndk::AParcel_readData(p, &errorMsg);
        if (t == shutter) return tag = shutter, ::ndk::AParcel_readData(p, &shutterMsg);
        // An unknown tag, such as 2, is refused and leaves the object as it was.
        return STATUS_BAD_VALUE;
    }
};

} // namespace aidl::android::hardware::camera::device
