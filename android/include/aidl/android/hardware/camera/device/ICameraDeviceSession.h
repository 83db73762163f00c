// android.hardware.camera.device.ICameraDeviceSession: one open camera, its
// stream configuration, capture requests and metadata queues.
#pragma once
#include <aidl/android/hardware/camera/device/Types.h>
#include <aidl/android/hardware/common/fmq/MQDescriptor.h>
#include <android/binder_aidl.h>

#include <memory>
#include <vector>

namespace aidl::android::hardware::camera::device {

using MetadataQueueDescriptor = ::aidl::android::hardware::common::fmq::MQDescriptor<
    int8_t, ::aidl::android::hardware::common::fmq::SynchronizedReadWrite>;

// One open camera seen over binder: an abstract interface, its proxy and its serving base. Streams
// are configured first, then capture requests refer to them by stream id, and results return
// through the callback given to ICameraDevice::open. Most calls wait for a reply, but two notices
// are sent one-way.
class ICameraDeviceSession : public ::ndk::ICInterface {
  public:
    static constexpr char descriptor[] = "android.hardware.camera.device.ICameraDeviceSession";
    static constexpr int32_t version = 3;
    static constexpr char hash[] = "tarvel-camera-device-session-3";
    // Codes run from CLOSE = 1 to CONFIGURE_STREAMS_V2 = 12 and are fixed on the wire, so
    // additions belong at the end. They are separate from the device's codes:
    // CONSTRUCT_DEFAULT_REQUEST_SETTINGS is 3 here and 10 in ICameraDevice.
    enum : transaction_code_t {
        CLOSE = 1,
        CONFIGURE_STREAMS,
        CONSTRUCT_DEFAULT_REQUEST_SETTINGS,
        FLUSH,
        GET_CAPTURE_REQUEST_METADATA_QUEUE,
        GET_CAPTURE_RESULT_METADATA_QUEUE,
        IS_RECONFIGURATION_REQUIRED,
        PROCESS_CAPTURE_REQUEST,
        SIGNAL_STREAM_FLUSH,
        SWITCH_TO_OFFLINE,
        REPEATING_REQUEST_END,
        CONFIGURE_STREAMS_V2,
    };

    static const AIBinder_Class *clazz();
    static std::shared_ptr<ICameraDeviceSession> fromBinder(const ::ndk::SpAIBinder &binder);

    // Ends the session by an explicit call, apart from the release of the caller's last reference
    // to the proxy.
    virtual ::ndk::ScopedAStatus close() = 0;
    virtual ::ndk::ScopedAStatus configureStreams(const StreamConfiguration &cfg,
                                                  std::vector<HalStream> *out) = 0;
    virtual ::ndk::ScopedAStatus constructDefaultRequestSettings(RequestTemplate type,
                                                                 CameraMetadata *out) = 0;
    virtual ::ndk::ScopedAStatus flush() = 0;
    // The descriptor lets the caller attach to a shared memory queue of bytes. Request settings
    // can then travel there instead of in the parcel, and the request gives only their size.
    virtual ::ndk::ScopedAStatus getCaptureRequestMetadataQueue(MetadataQueueDescriptor *out) = 0;
    // The same arrangement in the other direction, for result metadata; it is a separate queue, so
    // the two directions do not share counters.
    virtual ::ndk::ScopedAStatus getCaptureResultMetadataQueue(MetadataQueueDescriptor *out) = 0;
    // Both sets of parameters are passed, so the answer does not depend on the session remembering
    // the old ones.
    virtual ::ndk::ScopedAStatus isReconfigurationRequired(const CameraMetadata &oldParams,
                                                           const CameraMetadata &newParams, bool *out) = 0;
    // Takes a batch. The int in out is the number of requests processed, which can show how far a
    // batch got when it fails part way. The caches to remove name buffers by stream id and buffer
    // id.
    virtual ::ndk::ScopedAStatus processCaptureRequest(const std::vector<CaptureRequest> &requests,
                                                       const std::vector<BufferCache> &cachesToRemove,
                                                       int32_t *out) = 0;
    // The counter is the one sent in StreamConfiguration. It lets the receiver tell which
    // configuration a notice belongs to, which is needed because this call is one-way and can be
    // handled after a newer configureStreams has been issued.
    virtual ::ndk::ScopedAStatus signalStreamFlush(const std::vector<int32_t> &streamIds,
                                                   int32_t streamConfigCounter) = 0;
    // The offline session is never offered, so only the refusal travels.
    virtual ::ndk::ScopedAStatus switchToOffline(const std::vector<int32_t> &streamsToKeep,
                                                 ::ndk::SpAIBinder *out) = 0;
    virtual ::ndk::ScopedAStatus repeatingRequestEnd(int32_t frameNumber,
                                                     const std::vector<int32_t> &streamIds) = 0;
    // Differs from configureStreams in its result: the HalStream list comes wrapped with a flag
    // for the buffer manager.
    virtual ::ndk::ScopedAStatus configureStreamsV2(const StreamConfiguration &cfg,
                                                    ConfigureStreamsRet *out) = 0;
};

// The caller's side of the session. Argument order must follow the interface's declaration, since
// a parcel holds values without names.
class BpCameraDeviceSession : public ::ndk::BpCInterface<ICameraDeviceSession> {
  public:
    using BpCInterface::BpCInterface;
    ::ndk::ScopedAStatus close() override { return ::ndk::aidl::call(asBinder(), CLOSE, 0); }
    ::ndk::ScopedAStatus configureStreams(const StreamConfiguration &c, std::vector<HalStream> *o) override {
        return ::ndk::aidl::call(asBinder(), CONFIGURE_STREAMS, 0, c, o);
    }
    ::ndk::ScopedAStatus constructDefaultRequestSettings(RequestTemplate t, CameraMetadata *o) override {
        return ::ndk::aidl::call(asBinder(), CONSTRUCT_DEFAULT_REQUEST_SETTINGS, 0, t, o);
    }
    ::ndk::ScopedAStatus flush() override { return ::ndk::aidl::call(asBinder(), FLUSH, 0); }
    ::ndk::ScopedAStatus getCaptureRequestMetadataQueue(MetadataQueueDescriptor *o) override {
        return ::ndk::aidl::call(asBinder(), GET_CAPTURE_REQUEST_METADATA_QUEUE, 0, o);
    }
    ::ndk::ScopedAStatus getCaptureResultMetadataQueue(MetadataQueueDescriptor *o) override {
        return ::ndk::aidl::call(asBinder(), GET_CAPTURE_RESULT_METADATA_QUEUE, 0, o);
    }
    ::ndk::ScopedAStatus isReconfigurationRequired(const CameraMetadata &a, const CameraMetadata &b,
                                                   bool *o) override {
        return ::ndk::aidl::call(asBinder(), IS_RECONFIGURATION_REQUIRED, 0, a, b, o);
    }
    ::ndk::ScopedAStatus processCaptureRequest(const std::vector<CaptureRequest> &r,
                                               const std::vector<BufferCache> &c, int32_t *o) override {
        return ::ndk::aidl::call(asBinder(), PROCESS_CAPTURE_REQUEST, 0, r, c, o);
    }
    ::ndk::ScopedAStatus signalStreamFlush(const std::vector<int32_t> &ids, int32_t counter) override {
        // One-way: the call returns once the transaction is queued, so an OK status does not show
        // that the session acted on it, and errors from the implementation do not come back.
        return ::ndk::aidl::call(asBinder(), SIGNAL_STREAM_FLUSH, FLAG_ONEWAY, ids, counter);
    }
    ::ndk::ScopedAStatus switchToOffline(const std::vector<int32_t> &keep, ::ndk::SpAIBinder *o) override {
        return ::ndk::aidl::call(asBinder(), SWITCH_TO_OFFLINE, 0, keep, o);
    }
    ::ndk::ScopedAStatus repeatingRequestEnd(int32_t frame, const std::vector<int32_t> &ids) override {
        // Also one-way, which is possible only because the method has no out value.
        return ::ndk::aidl::call(asBinder(), REPEATING_REQUEST_END, FLAG_ONEWAY, frame, ids);
    }
    ::ndk::ScopedAStatus configureStreamsV2(const StreamConfiguration &c, ConfigureStreamsRet *o) override {
        return ::ndk::aidl::call(asBinder(), CONFIGURE_STREAMS_V2, 0, c, o);
    }
};

// Base for the object that serves a session; its binder carries the session's class, so a peer can
// check what it received.
class BnCameraDeviceSession : public ::ndk::BnCInterface<ICameraDeviceSession> {
  protected:
    ::ndk::SpAIBinder createBinder() override { return newBinder(clazz()); }
};

} // namespace aidl::android::hardware::camera::device
