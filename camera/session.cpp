/*
 * Runs one camera session: checks stream configurations, takes capture requests, and answers each
 * with buffers and metadata through the client's callback. Request settings and buffers are
 * checked on the caller's thread, then queued for the capture thread, which paces frames and calls
 * the camera; buffers that take longer go to a second thread. Imported buffers stay in a cache
 * keyed by buffer id, and a request holds plain pointers into it, so an entry must outlive the
 * request using it. A count of buffers in flight ties it together: it rises before queueing, falls
 * after the callback, and flushing waits for zero, which must happen before the camera closes and
 * the cache is emptied.
 */
#include "camera/session.h"

#include "camera/core/buffers.h"
#include "camera/core/log.h"
#include "camera/device.h"
#include "camera/metadata.h"
#include "camera/provider.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstring>
#include <ctime>

namespace hw {

using aidl::android::hardware::common::NativeHandle;
using common::Status;
using device::BufferStatus;
using device::CaptureResult;
using device::ErrorCode;
using device::ErrorMsg;
using device::NotifyMsg;
using device::ShutterMsg;

namespace {

const char *statusName(Status s) {
    switch (s) {
    case Status::ILLEGAL_ARGUMENT:
        return "Status::ILLEGAL_ARGUMENT";
    case Status::OPERATION_NOT_SUPPORTED:
        return "Status::OPERATION_NOT_SUPPORTED";
    case Status::INTERNAL_ERROR:
        return "Status::INTERNAL_ERROR";
    default:
        return "Status::?";
    }
}

Status refuse(const char *fn, int line, Status s) {
    ::provider::log_print(::provider::LOG_ERROR, "%s:%s:%d failure: %s", "CameraDeviceSession", fn, line,
                          statusName(s));
    return s;
}
// A macro, so that the function name and line in the log are those of the refusing caller, not of
// the helper.
#define REFUSE(S) refuse(__func__, __LINE__, (S))

// The single descriptor of a fence handle, duplicated; -1 for none.
int fenceOf(const NativeHandle &h) {
    if (h.fds.empty() || !h.ints.empty()) return -1;
    if (h.fds.size() > 1) {
        ::provider::log_print(::provider::LOG_ERROR,
                              "%s:%d failure: unexpected fence shape, nfds=%zu, must be one", __func__,
                              __LINE__, h.fds.size());
        return -1;
    }
    // The handle keeps its own descriptor and closes it in its own time, so the cached buffer
    // needs a copy that it can close or give away. The close-on-exec flag keeps the copy out of
    // programs the process starts.
    int fd = fcntl(h.fds[0].get(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        ::provider::log_print(::provider::LOG_ERROR, "%s:%d failure: fcntl failed with %s (%d)", __func__,
                              __LINE__, strerror(errno), errno);
    return fd;
}

// Gives nullptr for a format without a name here; the caller then prints the number in hex.
const char *formatName(int32_t f) {
    switch (f) {
    case 0:
        return "UNSPECIFIED";
    case 1:
        return "RGBA_8888";
    case 33:
        return "BLOB";
    case 34:
        return "IMPLEMENTATION_DEFINED";
    case 35:
        return "YCBCR_420_888";
    default:
        return nullptr;
    }
}

// Changes no state, so it serves both the support query and the real configuration. The first bad
// stream refuses the whole configuration; on success the result has one entry per stream, in the
// same order, which the camera's configure relies on when it gets both arrays with a single count.
std::pair<Status, std::vector<HalStream>> configureStreamsStatic(const device::StreamConfiguration &cfg,
                                                                 const HwCamera &cam) {
    std::vector<HalStream> hal;
    if (cfg.multiResolutionInputImage) return {REFUSE(Status::OPERATION_NOT_SUPPORTED), {}};
    if (cfg.streams.empty()) return {REFUSE(Status::ILLEGAL_ARGUMENT), {}};
    for (const Stream &s : cfg.streams) {
        if (s.streamType == device::StreamType::INPUT) return {REFUSE(Status::OPERATION_NOT_SUPPORTED), {}};
        // Sizes must fit 16 bits, because the cameras keep them as Rect<uint16_t>: 65535 passes,
        // while 65536 would wrap to 0.
        if (s.width < 1 || s.height < 1 || s.width > 0xffff || s.height > 0xffff ||
            s.rotation != device::StreamRotation::ROTATION_0 || s.bufferSize < 0)
            return {REFUSE(Status::ILLEGAL_ARGUMENT), {}};
        const int32_t format = (int32_t)s.format, ds = (int32_t)s.dataSpace;
        const int64_t usage = (int64_t)s.usage;
        auto [oFormat, oUsage, oDataspace, maxBuffers] = cam.overrideStreamParams(format, usage, ds);
        // The fourth value does double duty: 1 or more is the number of buffers the stream may
        // use, anything lower is a refusal, and the kError constants say which input was at fault.
        if (maxBuffers < 1) {
            const char *c = "CameraDeviceSession";
            if (maxBuffers == kErrorBadFormat)
                ::provider::log_print(::provider::LOG_ERROR, "%s:%s:%d unexpected format=0x%x", c, __func__,
                                      __LINE__, format);
            else if (maxBuffers == kErrorBadUsage)
                ::provider::log_print(::provider::LOG_ERROR,
                                      "%s:%s:%d unexpected usage=0x%" PRIx64
                                      " for format=0x%x and dataSpace=0x%x",
                                      c, __func__, __LINE__, usage, format, ds);
            else if (maxBuffers == kErrorBadDataspace)
                ::provider::log_print(
                    ::provider::LOG_ERROR,
                    "%s:%s:%d unexpected dataSpace=0x%x for format=0x%x and usage=0x%" PRIx64, c, __func__,
                    __LINE__, ds, format, usage);
            else
                ::provider::log_print(::provider::LOG_ERROR,
                                      "%s:%s:%d something is not right for format=0x%x usage=0x%" PRIx64
                                      " and dataSpace=0x%x",
                                      c, __func__, __LINE__, format, usage, ds);
            return {REFUSE(Status::ILLEGAL_ARGUMENT), {}};
        }
        HalStream h;
        h.id = s.id;
        h.overrideFormat = (device::PixelFormat)oFormat;
        h.producerUsage = (device::BufferUsage)oUsage;
        h.consumerUsage = (device::BufferUsage)0;
        h.maxBuffers = maxBuffers;
        h.overrideDataSpace = (device::Dataspace)oDataspace;
        h.physicalCameraId = s.physicalCameraId;
        h.supportOffline = false;
        hal.push_back(std::move(h));
    }
    return {Status::OK, std::move(hal)};
}

// A list of one result, moved in: results hold descriptors and do not copy.
std::vector<CaptureResult> one(CaptureResult cr) {
    std::vector<CaptureResult> v;
    v.push_back(std::move(cr));
    return v;
}

// Takes an absolute CLOCK_MONOTONIC time, so a sleep cut short by a signal can simply be started
// again without working out what is left. For example, 1500000000 becomes 1 s and 500000000 ns.
// The call returns its error number directly rather than through errno.
void sleepUntil(int64_t ns) {
    timespec t{(time_t)(ns / 1000000000), (long)(ns % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
    }
}

} // namespace

// ---- CachedStreamBuffer ----

std::unique_ptr<CachedStreamBuffer> CachedStreamBuffer::make(const StreamBuffer &sb) {
    if (sb.bufferId == 0 || sb.streamId < 0) return FAILURE_TEXT("bufferId == 0 || streamId < 0", nullptr);
    const NativeHandle &h = sb.buffer;
    // Checked while the sizes are still size_t, so the casts to int below cannot cut them short.
    if (h.fds.size() > NATIVE_HANDLE_MAX_FDS || h.ints.size() > NATIVE_HANDLE_MAX_INTS)
        return FAILURE_TEXT("handle shape", nullptr);
    // The descriptors are borrowed for the import, which duplicates them.
    native_handle_t *tmp = native_handle_create((int)h.fds.size(), (int)h.ints.size());
    if (!tmp) return FAILURE_TEXT("native_handle_create", nullptr);
    for (size_t i = 0; i < h.fds.size(); i++) tmp->data[i] = h.fds[i].get();
    // A native handle stores its descriptors first and its integers right behind them: with 1
    // descriptor and 2 integers, the integers land in data[1] and data[2].
    for (size_t i = 0; i < h.ints.size(); i++) tmp->data[h.fds.size() + i] = h.ints[i];
    native_handle_t *buf = gfx::importBuffer(tmp);
    // Frees only the temporary struct and closes no descriptor; those still belong to the incoming
    // handle. It comes before the null check so that a failed import does not leak the struct.
    native_handle_delete(tmp);
    if (!buf) return FAILURE_TEXT("importBufferNoValidate", nullptr);
    std::unique_ptr<CachedStreamBuffer> c(new CachedStreamBuffer);
    c->mBuffer = buf;
    c->mBufferId = sb.bufferId;
    c->mStreamId = sb.streamId;
    c->mAcquireFence = fenceOf(sb.acquireFence);
    return c;
}

// Destroying a buffer that a request still uses would leave that request with a dangling pointer,
// so it is fatal. Every path that drops a buffer has to call finish first.
CachedStreamBuffer::~CachedStreamBuffer() {
    FATAL_IF(!mProcessed);
    gfx::freeBuffer(mBuffer);
    if (mAcquireFence >= 0) ::close(mAcquireFence);
}

// Puts a cached buffer back in flight for a new request. The pixel buffer stays imported and only
// the fence is replaced. The earlier request must have been finished.
void CachedStreamBuffer::importAcquireFence(const NativeHandle &fence) {
    FATAL_IF(!mProcessed);
    if (mAcquireFence >= 0) ::close(mAcquireFence);
    mAcquireFence = fenceOf(fence);
    mProcessed = false;
}

bool CachedStreamBuffer::waitAcquireFence(unsigned timeoutMs) {
    if (mAcquireFence < 0) return true;
    // On a timeout or error the fence is kept, so that finish can still hand it back to the
    // client.
    if (gfx::sync_wait(mAcquireFence, (int)timeoutMs) != 0) return FAILURE_TEXT("sync_wait", false);
    ::close(mAcquireFence);
    mAcquireFence = -1;
    return true;
}

// Ends the buffer's part in a request and builds the entry that returns it to the client. May be
// called once per request: a second call is fatal until importAcquireFence puts the buffer in
// flight again.
StreamBuffer CachedStreamBuffer::finish(bool success) {
    FATAL_IF(mProcessed);
    StreamBuffer sb;
    sb.streamId = mStreamId;
    sb.bufferId = mBufferId;
    sb.status = success ? BufferStatus::OK : BufferStatus::ERROR;
    if (mAcquireFence >= 0) {
        // A fence nobody waited for goes back as the release fence, so the client does not touch
        // the buffer before it signals. The descriptor now belongs to the result, and clearing the
        // field stops the destructor from closing it a second time.
        sb.releaseFence.fds.emplace_back(mAcquireFence);
        mAcquireFence = -1;
    }
    mProcessed = true;
    return sb;
}

// ---- CameraDeviceSession ----

CameraDeviceSession::CameraDeviceSession(std::shared_ptr<CameraDevice> parent,
                                         std::shared_ptr<device::ICameraDeviceCallback> cb, HwCamera *camera)
    : mParent(std::move(parent)), mCb(std::move(cb)), mHwCamera(camera) {
    FATAL_IF(!mRequestQueue.isValid());
    FATAL_IF(!mResultQueue.isValid());
    // The threads start last, in the body, because they use the queues, mutexes and camera pointer
    // at once and need all members built.
    mCaptureThread = std::thread(&CameraDeviceSession::captureThreadLoop, this);
    mDelayedCaptureThread = std::thread(&CameraDeviceSession::delayedCaptureThreadLoop, this);
}

std::shared_ptr<CameraDeviceSession>
CameraDeviceSession::make(std::shared_ptr<CameraDevice> parent,
                          std::shared_ptr<device::ICameraDeviceCallback> cb, HwCamera *camera) {
    // Binder objects are reference counted through SharedRefBase and have to be created by its
    // make.
    return ndk::SharedRefBase::make<CameraDeviceSession>(std::move(parent), std::move(cb), camera);
}

// Returns all buffers first, then stops the threads. Each stop flag is set under its queue's
// mutex, so a thread cannot check the flag, miss the change and then sleep through the
// notification. Both threads must be joined before the members they use go away.
CameraDeviceSession::~CameraDeviceSession() {
    closeImpl();
    {
        std::lock_guard<std::mutex> l(mCaptureQueueMutex);
        mCaptureStop = true;
    }
    mCaptureQueueCv.notify_one();
    {
        std::lock_guard<std::mutex> l(mDelayedQueueMutex);
        mDelayedStop = true;
    }
    mDelayedQueueCv.notify_one();
    mCaptureThread.join();
    mDelayedCaptureThread.join();
}

// The order matters: flush brings back every buffer in flight, so the camera closes with no work
// pending and clearing the cache does not hit the fatal check in the buffer destructor.
void CameraDeviceSession::closeImpl() {
    flush();
    mHwCamera->close();
    std::lock_guard<std::mutex> l(mCacheMutex);
    mStreamBufferCache.clear();
}

bool CameraDeviceSession::isStreamCombinationSupported(const device::StreamConfiguration &cfg,
                                                       const HwCamera &cam) {
    return configureStreamsStatic(cfg, cam).first == Status::OK;
}

ndk::ScopedAStatus CameraDeviceSession::close() {
    closeImpl();
    return ndk::ScopedAStatus::ok();
}

ndk::ScopedAStatus CameraDeviceSession::configureStreams(const device::StreamConfiguration &cfg,
                                                         std::vector<HalStream> *out) {
    ::provider::log_print(
        ::provider::LOG_DEBUG,
        "%s:%s:%d cfg={ .streams.size=%zu, .operationMode=%u, .cfg.sessionParams.size()=%zu,  "
        ".streamConfigCounter=%d, .multiResolutionInputImage=%s }",
        "CameraDeviceSession", __func__, __LINE__, cfg.streams.size(), (unsigned)cfg.operationMode,
        cfg.sessionParams.metadata.size(), cfg.streamConfigCounter,
        cfg.multiResolutionInputImage ? "true" : "false");
    for (const Stream &s : cfg.streams) {
        char fmt[16];
        const char *name = formatName((int32_t)s.format);
        // Format 0x22 would print by name, an unknown one as hex. The text lives in fmt, so name
        // is valid only within this pass of the loop.
        if (!name) snprintf(fmt, sizeof fmt, "0x%x", (unsigned)s.format), name = fmt;
        // Unsigned, so the shifts below bring in no sign bits. They split the value into its
        // fields: 0x8c20000 prints as low 0, s 2, t 3, r 1.
        uint32_t ds = (uint32_t)s.dataSpace;
        ::provider::log_print(
            ::provider::LOG_DEBUG,
            "%s:%s:%d stream={ .id=%d, .streamType=%u, .width=%d, .height=%d, .format=%s, "
            ".usage=0x%" PRIx64 ", .dataSpace={ .low=0x%x, .s=%u, .t=%u, .r=%u }, .rotation=%u, "
            ".physicalCameraId='%s', .bufferSize=%d, .groupId=%d, .dynamicRangeProfile=0x%x }",
            "CameraDeviceSession", __func__, __LINE__, s.id, (unsigned)s.streamType, s.width, s.height, name,
            (uint64_t)s.usage, ds & 0xffff, (ds >> 16) & 0x3f, (ds >> 22) & 0x1f, (ds >> 27) & 0x7,
            (unsigned)s.rotation, s.physicalCameraId.c_str(), s.bufferSize, s.groupId,
            (unsigned)s.dynamicRangeProfile);
    }
    auto [status, hal] = configureStreamsStatic(cfg, *mHwCamera);
    // A configuration refused here has changed nothing: the camera and the cached buffers keep
    // their earlier stream infos.
    if (status != Status::OK) return toScopedAStatus(status);
    FATAL_IF_TEXT(hal.size() != cfg.streams.size(), "halStreams.size() != nStreams");
    // The camera replaces its stream infos, also when it then refuses: no
    // cached buffer may keep pointing at the old ones.
    {
        std::lock_guard<std::mutex> l(mCacheMutex);
        for (auto &[id, csb] : mStreamBufferCache) csb->setStreamInfo(nullptr);
    }
    if (!mHwCamera->configure(cfg.sessionParams, cfg.streams.size(), cfg.streams.data(), hal.data()))
        return toScopedAStatus(REFUSE(Status::INTERNAL_ERROR));
    *out = std::move(hal);
    // The output is filled only on this path; after a refusal the caller's vector is as it was.
    return ndk::ScopedAStatus::ok();
}

ndk::ScopedAStatus CameraDeviceSession::configureStreamsV2(const device::StreamConfiguration &cfg,
                                                           device::ConfigureStreamsRet *out) {
    return configureStreams(cfg, &out->halStreams);
}

ndk::ScopedAStatus CameraDeviceSession::constructDefaultRequestSettings(RequestTemplate t,
                                                                        CameraMetadata *out) {
    return mParent->constructDefaultRequestSettings(t, out);
}

// While the flag is set, the capture thread answers queued requests with errors instead of
// capturing, and the delayed thread tells its work to give up. The flag is cleared only once the
// count of buffers in flight has reached zero.
ndk::ScopedAStatus CameraDeviceSession::flush() {
    mFlushing.store(true, std::memory_order_release);
    waitFlushingDone(monotonicNs());
    mFlushing.store(false, std::memory_order_release);
    return ndk::ScopedAStatus::ok();
}

ndk::ScopedAStatus CameraDeviceSession::getCaptureRequestMetadataQueue(device::MetadataQueueDescriptor *out) {
    *out = mRequestQueue.dupeDesc();
    return ndk::ScopedAStatus::ok();
}

ndk::ScopedAStatus CameraDeviceSession::getCaptureResultMetadataQueue(device::MetadataQueueDescriptor *out) {
    *out = mResultQueue.dupeDesc();
    return ndk::ScopedAStatus::ok();
}

ndk::ScopedAStatus CameraDeviceSession::isReconfigurationRequired(const CameraMetadata &,
                                                                  const CameraMetadata &, bool *out) {
    *out = false;
    return ndk::ScopedAStatus::ok();
}

// Stops at the first request that is refused, with the output holding how many were queued before
// it. If the second of three fails, it is 1: the first still runs and the third is never looked
// at.
ndk::ScopedAStatus
CameraDeviceSession::processCaptureRequest(const std::vector<device::CaptureRequest> &requests,
                                           const std::vector<device::BufferCache> &cachesToRemove,
                                           int32_t *out) {
    {
        std::lock_guard<std::mutex> l(mCacheMutex);
        for (const auto &bc : cachesToRemove) {
            auto it = mStreamBufferCache.find(bc.bufferId);
            // An id that was never cached, or was already removed, is no error.
            if (it == mStreamBufferCache.end()) continue;
            // A buffer still in a request stays until that request is answered.
            if (!it->second->processed()) {
                FAILURE_TEXT("removing a buffer in flight", 0);
                continue;
            }
            mStreamBufferCache.erase(it);
        }
    }
    *out = 0;
    for (const auto &r : requests) {
        Status s = processOneCaptureRequest(r);
        if (s != Status::OK) return toScopedAStatus(s);
        ++*out;
    }
    return ndk::ScopedAStatus::ok();
}

// Runs on the caller's thread and does everything that can be refused before queueing: settings
// are read and checked, then buffers are imported or reused, counted and handed to the capture
// thread. The answer itself arrives later through the callback.
Status CameraDeviceSession::processOneCaptureRequest(const device::CaptureRequest &r) {
    if (!r.inputBuffer.buffer.fds.empty() || !r.inputBuffer.buffer.ints.empty() || r.inputWidth ||
        r.inputHeight || !r.physicalCameraSettings.empty())
        return REFUSE(Status::OPERATION_NOT_SUPPORTED);
    if (r.outputBuffers.empty() || r.fmqSettingsSize < 0) return REFUSE(Status::ILLEGAL_ARGUMENT);

    HwCaptureRequest req;
    req.frameNumber = r.frameNumber;
    // A positive size means the settings were written to the shared queue, and exactly that many
    // bytes are taken; zero means they came inside the request.
    if (r.fmqSettingsSize > 0) {
        // More than the queue holds can never be all there.
        if ((uint64_t)r.fmqSettingsSize > mRequestQueue.getQuantumCount())
            return REFUSE(Status::INTERNAL_ERROR);
        req.settings.metadata.resize((size_t)r.fmqSettingsSize);
        if (!mRequestQueue.read((int8_t *)req.settings.metadata.data(), req.settings.metadata.size()))
            return REFUSE(Status::INTERNAL_ERROR);
    } else {
        req.settings = r.settings;
    }
    // Settings are the peer's: a buffer that is not sound metadata is refused.
    if (!req.settings.metadata.empty() && !metadataOf(req.settings)) return REFUSE(Status::ILLEGAL_ARGUMENT);

    {
        std::lock_guard<std::mutex> l(mCacheMutex);
        // Check every buffer before any is taken, so a refusal leaves none in flight.
        for (size_t i = 0; i < r.outputBuffers.size(); i++) {
            const StreamBuffer &sb = r.outputBuffers[i];
            auto it = mStreamBufferCache.find(sb.bufferId);
            if (it != mStreamBufferCache.end() && !it->second->processed())
                return REFUSE(Status::ILLEGAL_ARGUMENT);
            // Two entries with the same id would put one cached buffer into the request twice, and
            // finishing it the second time would be fatal.
            for (size_t j = 0; j < i; j++)
                if (r.outputBuffers[j].bufferId == sb.bufferId) return REFUSE(Status::ILLEGAL_ARGUMENT);
        }
        // Runs parallel to outputBuffers: a null entry means that the id is already cached. New
        // buffers wait here so that a failed import leaves the cache untouched.
        std::vector<std::unique_ptr<CachedStreamBuffer>> fresh(r.outputBuffers.size());
        for (size_t i = 0; i < r.outputBuffers.size(); i++) {
            const StreamBuffer &sb = r.outputBuffers[i];
            if (mStreamBufferCache.count(sb.bufferId)) continue;
            fresh[i] = CachedStreamBuffer::make(sb);
            if (!fresh[i]) {
                // The buffers imported so far count as in flight from birth, so they must be
                // finished before the vector destroys them. The returned entries are dropped,
                // since the client is told by the status.
                for (auto &f : fresh)
                    if (f) f->finish(false);
                return REFUSE(Status::ILLEGAL_ARGUMENT);
            }
        }
        for (size_t i = 0; i < r.outputBuffers.size(); i++) {
            const StreamBuffer &sb = r.outputBuffers[i];
            CachedStreamBuffer *csb;
            if (fresh[i]) {
                csb = fresh[i].get();
                mStreamBufferCache[sb.bufferId] = std::move(fresh[i]);
            } else {
                csb = mStreamBufferCache[sb.bufferId].get();
                // For a known id only the fence is taken from the request; the handle imported the
                // first time is used again.
                csb->importAcquireFence(sb.acquireFence);
            }
            // The cache owns the buffer. The plain pointer stays good because an entry in flight
            // is not removed on the client's request, and closing flushes before it clears the
            // cache.
            req.buffers.push_back(csb);
        }
    }
    {
        // Counted before the request is queued: the capture thread may return the buffers at once,
        // and notifyBuffersReturned is fatal when more come back than were counted.
        std::lock_guard<std::mutex> l(mNumBuffersInFlightMutex);
        mNumBuffersInFlight += req.buffers.size();
    }
    std::unique_lock<std::mutex> l(mCaptureQueueMutex);
    // After the stop the capture thread may already have left, and a queued request would never be
    // answered, so it is disposed of here. The lock is released first, so the client's callback
    // does not run under it.
    if (mCaptureStop) {
        l.unlock();
        disposeCaptureRequest(std::move(req));
        return REFUSE(Status::INTERNAL_ERROR);
    }
    mCaptureQueue.push_back(std::move(req));
    l.unlock();
    mCaptureQueueCv.notify_one();
    return Status::OK;
}

ndk::ScopedAStatus CameraDeviceSession::signalStreamFlush(const std::vector<int32_t> &, int32_t) {
    return toScopedAStatus(REFUSE(Status::OPERATION_NOT_SUPPORTED));
}

ndk::ScopedAStatus CameraDeviceSession::switchToOffline(const std::vector<int32_t> &, ndk::SpAIBinder *) {
    return toScopedAStatus(REFUSE(Status::OPERATION_NOT_SUPPORTED));
}

ndk::ScopedAStatus CameraDeviceSession::repeatingRequestEnd(int32_t, const std::vector<int32_t> &) {
    return ndk::ScopedAStatus::ok();
}

// Takes requests one by one, starts each at its frame time, and sends shutter and result.
// nextFrameNs is the earliest start of the next frame.
void CameraDeviceSession::captureThreadLoop() {
    setThreadPriority(1, -10);
    int64_t nextFrameNs = monotonicNs();
    for (;;) {
        HwCaptureRequest req;
        {
            std::unique_lock<std::mutex> l(mCaptureQueueMutex);
            mCaptureQueueCv.wait(l, [&] { return !mCaptureQueue.empty() || mCaptureStop; });
            // Stop alone does not end the loop; requests still queued are answered first.
            if (mCaptureQueue.empty()) return;
            req = std::move(mCaptureQueue.front());
            mCaptureQueue.pop_front();
        }
        if (mFlushing.load(std::memory_order_acquire)) {
            disposeCaptureRequest(std::move(req));
            continue;
        }
        int64_t now = monotonicNs();
        // An early frame waits for its slot, while a late one moves the schedule instead of being
        // followed by a burst to catch up. With the next frame due at 133 ms, a request at 120
        // starts at 133; one at 150 starts at 150, and a 33 ms frame then puts the next at 183.
        if (now < nextFrameNs)
            sleepUntil(nextFrameNs);
        else
            nextFrameNs = now;
        const int64_t shutterNs = nextFrameNs;

        // Only the settings are moved out; the frame number and buffer pointers are still needed
        // below. The answer carries the buffers that are ready, plus callables that each produce
        // one more buffer later.
        CaptureAnswer a = mHwCamera->processCaptureRequest(std::move(req.settings), req.buffers);
        for (auto &d : a.delayed) {
            std::unique_lock<std::mutex> l(mDelayedQueueMutex);
            // With the delayed thread stopping, the work is called here with false, so its buffer
            // still goes back, as part of this frame's own result.
            if (mDelayedStop) {
                l.unlock();
                a.buffers.push_back(d(false));
            } else {
                mDelayedQueue.push_back({std::move(d), req.frameNumber});
                l.unlock();
                mDelayedQueueCv.notify_one();
            }
        }
        mCb->notify({NotifyMsg::make_shutter(
            ShutterMsg{req.frameNumber, shutterNs, shutterNs + a.exposureDurationNs})});
        metadataSetShutterTimestamp(&a.metadata, shutterNs);
        CaptureResult cr;
        cr.frameNumber = req.frameNumber;
        // 1 marks a result that carries metadata, 0 one with buffers only. The second kind is also
        // what the delayed thread and disposal send.
        cr.partialResult = a.metadata.metadata.empty() ? 0 : 1;
        cr.result = std::move(a.metadata);
        cr.outputBuffers = std::move(a.buffers);
        cr.inputBuffer.streamId = -1;
        consumeCaptureResult(std::move(cr));
        // A duration below 1 is how the camera reports failure. The result has gone out by then,
        // so the buffers are already returned, and the schedule does not advance.
        if (a.frameDurationNs < 1)
            mCb->notify({NotifyMsg::make_error(ErrorMsg{req.frameNumber, -1, ErrorCode::ERROR_DEVICE})});
        else
            nextFrameNs += a.frameDurationNs;
    }
}

// Finishes the slow buffers, each in a result of its own under the frame number of its request.
// Like the capture thread, it empties its queue before it obeys the stop.
void CameraDeviceSession::delayedCaptureThreadLoop() {
    for (;;) {
        DelayedCaptureResult d;
        {
            std::unique_lock<std::mutex> l(mDelayedQueueMutex);
            mDelayedQueueCv.wait(l, [&] { return !mDelayedQueue.empty() || mDelayedStop; });
            if (mDelayedQueue.empty()) return;
            d = std::move(mDelayedQueue.front());
            mDelayedQueue.pop_front();
        }
        CaptureResult cr;
        cr.frameNumber = d.frameNumber;
        // The flag is read when the work starts, not when it was queued, so a flush also cuts
        // short work already waiting in line.
        cr.outputBuffers.push_back(d.delayed(!mFlushing.load(std::memory_order_acquire)));
        cr.inputBuffer.streamId = -1;
        cr.partialResult = 0;
        consumeCaptureResult(std::move(cr));
    }
}

// Answers a request without capturing it: an error for the whole request, marked by stream id -1,
// then all its buffers returned as failed. The camera never sees it.
void CameraDeviceSession::disposeCaptureRequest(HwCaptureRequest req) {
    mCb->notify({NotifyMsg::make_error(ErrorMsg{req.frameNumber, -1, ErrorCode::ERROR_REQUEST})});
    CaptureResult cr;
    cr.frameNumber = req.frameNumber;
    for (CachedStreamBuffer *csb : req.buffers) {
        FATAL_IF(!csb);
        cr.outputBuffers.push_back(csb->finish(false));
    }
    cr.inputBuffer.streamId = -1;
    cr.partialResult = 0;
    // Taken now, because the move below empties the result.
    size_t n = cr.outputBuffers.size();
    {
        std::lock_guard<std::mutex> l(mResultMutex);
        mCb->processCaptureResult(one(std::move(cr)));
    }
    notifyBuffersReturned(n);
}

// Sends one result to the client from either thread, passing the metadata through the shared queue
// when it fits.
void CameraDeviceSession::consumeCaptureResult(CaptureResult cr) {
    size_t n = cr.outputBuffers.size();
    {
        // Held over both the queue write and the callback, so the client gets the results in the
        // order their metadata lies in the queue. Otherwise two threads could swap them, and one
        // frame would be read with another's bytes.
        std::lock_guard<std::mutex> l(mResultMutex);
        auto &md = cr.result.metadata;
        // When the queue lacks room or the write fails, the metadata simply stays inside the
        // result and the size field is not set.
        if (!md.empty() && mResultQueue.availableToWrite() >= md.size() &&
            mResultQueue.write((const int8_t *)md.data(), md.size())) {
            cr.fmqResultSize = (int64_t)md.size();
            md.clear();
        }
        mCb->processCaptureResult(one(std::move(cr)));
    }
    // Only after the callback, so that a flush does not end before the client has been given the
    // buffers.
    notifyBuffersReturned(n);
}

void CameraDeviceSession::notifyBuffersReturned(size_t n) {
    std::lock_guard<std::mutex> l(mNumBuffersInFlightMutex);
    if (mNumBuffersInFlight < n)
        ::provider::log_fatal("%s:%d: mNumBuffersInFlight < numBuffersToReturn: mNumBuffersInFlight=%zu "
                              "numBuffersToReturn=%zu",
                              __func__, __LINE__, mNumBuffersInFlight, n);
    mNumBuffersInFlight -= n;
    // Notified with the mutex held, and only at zero, which is the one value waitFlushingDone
    // waits for.
    if (mNumBuffersInFlight == 0) mNoBuffersInFlight.notify_all();
}

// Gives the buffers one second to come back; running out of time is fatal, since closing would go
// on to free buffers still in use. The start time serves only to measure the delay for the
// warning: 250 ms logs one, 80 ms does not.
void CameraDeviceSession::waitFlushingDone(int64_t start) {
    std::unique_lock<std::mutex> l(mNumBuffersInFlightMutex);
    if (mNumBuffersInFlight == 0) return;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
    if (!mNoBuffersInFlight.wait_until(l, deadline, [&] { return mNumBuffersInFlight == 0; }))
        ::provider::log_fatal(
            "%s:%s:%d: %zu buffers are still in flight after %dms of waiting, some buffers might "
            "have leaked",
            "CameraDeviceSession", __func__, __LINE__, mNumBuffersInFlight, 1000);
    int64_t ms = (monotonicNs() - start) / 1000000;
    if (ms > 100)
        ::provider::log_print(
            ::provider::LOG_WARN,
            "%s:%s:%d: flushing took %dms, Android recommends %dms latency and requires no more "
            "than %dms",
            "CameraDeviceSession", __func__, __LINE__, (int)ms, 100, 1000);
}

} // namespace hw
