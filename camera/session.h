// CameraDeviceSession: one open camera. It checks and configures streams,
// queues capture requests, paces them at the camera's frame rate on a
// capture thread, finishes the camera's delayed work on a second thread, and
// sends shutters and results back through the session callback, with the
// result metadata through a fast message queue when it fits.
#pragma once
#include "camera/hw_camera.h"

#include <aidl/android/hardware/camera/device/ICameraDevice.h>
#include <fmq/AidlMessageQueue.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace hw {

using namespace aidl::android::hardware::camera;
class CameraDevice;

// One imported output buffer, kept by buffer id across requests.
class CachedStreamBuffer {
  public:
    // Null when the handle is not a sound buffer of this system, the id is 0
    // or the stream id negative: such a buffer is the peer's fault.
    static std::unique_ptr<CachedStreamBuffer> make(const StreamBuffer &sb);
    ~CachedStreamBuffer();
    CachedStreamBuffer(const CachedStreamBuffer &) = delete;

    void importAcquireFence(const aidl::android::hardware::common::NativeHandle &fence);
    bool waitAcquireFence(unsigned timeoutMs);
    StreamBuffer finish(bool success);

    const native_handle_t *getBuffer() const { return mBuffer; }
    int64_t getBufferId() const { return mBufferId; }
    int32_t getStreamId() const { return mStreamId; }
    void *getStreamInfo() const { return mStreamInfo; }
    void setStreamInfo(void *s) { mStreamInfo = s; }
    bool processed() const { return mProcessed; }

  private:
    CachedStreamBuffer() = default;
    native_handle_t *mBuffer = nullptr;
    void *mStreamInfo = nullptr;
    int64_t mBufferId = 0;
    int mAcquireFence = -1;
    int32_t mStreamId = -1;
    bool mProcessed = false;
};

class CameraDeviceSession : public device::BnCameraDeviceSession {
  public:
    CameraDeviceSession(std::shared_ptr<CameraDevice> parent,
                        std::shared_ptr<device::ICameraDeviceCallback> cb, HwCamera *camera);
    ~CameraDeviceSession() override;
    static std::shared_ptr<CameraDeviceSession> make(std::shared_ptr<CameraDevice> parent,
                                                     std::shared_ptr<device::ICameraDeviceCallback> cb,
                                                     HwCamera *camera);

    ndk::ScopedAStatus close() override;
    ndk::ScopedAStatus configureStreams(const device::StreamConfiguration &cfg,
                                        std::vector<HalStream> *out) override;
    ndk::ScopedAStatus constructDefaultRequestSettings(RequestTemplate t, CameraMetadata *out) override;
    ndk::ScopedAStatus flush() override;
    ndk::ScopedAStatus getCaptureRequestMetadataQueue(device::MetadataQueueDescriptor *out) override;
    ndk::ScopedAStatus getCaptureResultMetadataQueue(device::MetadataQueueDescriptor *out) override;
    ndk::ScopedAStatus isReconfigurationRequired(const CameraMetadata &, const CameraMetadata &,
                                                 bool *out) override;
    ndk::ScopedAStatus processCaptureRequest(const std::vector<device::CaptureRequest> &requests,
                                             const std::vector<device::BufferCache> &cachesToRemove,
                                             int32_t *out) override;
    ndk::ScopedAStatus signalStreamFlush(const std::vector<int32_t> &, int32_t) override;
    ndk::ScopedAStatus switchToOffline(const std::vector<int32_t> &, ndk::SpAIBinder *) override;
    ndk::ScopedAStatus repeatingRequestEnd(int32_t, const std::vector<int32_t> &) override;
    ndk::ScopedAStatus configureStreamsV2(const device::StreamConfiguration &cfg,
                                          device::ConfigureStreamsRet *out) override;

    static bool isStreamCombinationSupported(const device::StreamConfiguration &cfg, const HwCamera &camera);

  private:
    using MetadataQueue =
        android::AidlMessageQueue<int8_t, aidl::android::hardware::common::fmq::SynchronizedReadWrite>;
    struct HwCaptureRequest {
        CameraMetadata settings;
        std::vector<CachedStreamBuffer *> buffers;
        int32_t frameNumber;
    };
    struct DelayedCaptureResult {
        DelayedStreamBuffer delayed;
        int32_t frameNumber;
    };

    common::Status processOneCaptureRequest(const device::CaptureRequest &r);
    void captureThreadLoop();
    void delayedCaptureThreadLoop();
    void disposeCaptureRequest(HwCaptureRequest req);
    void consumeCaptureResult(device::CaptureResult cr);
    void notifyBuffersReturned(size_t n);
    void waitFlushingDone(int64_t start);
    void closeImpl();

    std::shared_ptr<CameraDevice> mParent;
    std::shared_ptr<device::ICameraDeviceCallback> mCb;
    HwCamera *mHwCamera;
    MetadataQueue mRequestQueue{0x40000}, mResultQueue{0x40000};
    std::mutex mResultMutex;

    // Binder threads use the cache at once, so it has a lock of its own.
    std::mutex mCacheMutex;
    std::map<int64_t, std::unique_ptr<CachedStreamBuffer>> mStreamBufferCache;

    std::mutex mCaptureQueueMutex;
    std::condition_variable mCaptureQueueCv;
    std::deque<HwCaptureRequest> mCaptureQueue;
    bool mCaptureStop = false;

    std::mutex mDelayedQueueMutex;
    std::condition_variable mDelayedQueueCv;
    std::deque<DelayedCaptureResult> mDelayedQueue;
    bool mDelayedStop = false;

    std::mutex mNumBuffersInFlightMutex;
    std::condition_variable mNoBuffersInFlight;
    size_t mNumBuffersInFlight = 0;

    std::atomic<bool> mFlushing{false};
    std::thread mCaptureThread, mDelayedCaptureThread;
};

} // namespace hw
