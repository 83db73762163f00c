// A fast message queue of one-byte elements between two processes, in the
// shape of libfmq's AidlMessageQueue with synchronized read and write: a
// ring in shared memory with a read counter and a write counter, where a
// write that does not fit and a read of more than is there both fail whole.
// The creator makes the memory; the peer maps it from the descriptor, whose
// grantors are checked against the memory's size before anything is mapped.
#pragma once
#include <aidl/android/hardware/common/fmq/MQDescriptor.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace android {

namespace fmq_internal {
// The mapped queue; null members when it could not be made.
struct ring {
    uint64_t *read = nullptr, *write = nullptr;
    uint8_t *data = nullptr;
    size_t size = 0;
    void *map = nullptr;
    size_t map_len = 0;
    int fd = -1;
};
bool create(ring *r, size_t bytes);
bool attach(ring *r, const std::vector<aidl::android::hardware::common::fmq::GrantorDescriptor> &grantors,
            const aidl::android::hardware::common::NativeHandle &handle, int32_t quantum);
void release(ring *r);
// The grantors of a ring and a duplicate of its memory's descriptor.
std::vector<aidl::android::hardware::common::fmq::GrantorDescriptor> grantors(const ring &r);
aidl::android::hardware::common::NativeHandle handle(const ring &r);
size_t available_to_read(const ring &r);
bool read(ring &r, void *dst, size_t n);
bool write(ring &r, const void *src, size_t n);
} // namespace fmq_internal

template <class T, class Flavor> class AidlMessageQueue {
    static_assert(sizeof(T) == 1, "only queues of bytes are made");

  public:
    using Descriptor = aidl::android::hardware::common::fmq::MQDescriptor<T, Flavor>;

    // A new queue of n elements; no event flag is made.
    explicit AidlMessageQueue(size_t n, bool configureEventFlag = false) {
        (void)configureEventFlag;
        fmq_internal::create(&mRing, n);
    }
    // The peer's side of a queue.
    explicit AidlMessageQueue(const Descriptor &d, bool resetPointers = false) {
        (void)resetPointers;
        fmq_internal::attach(&mRing, d.grantors, d.handle, d.quantum);
    }
    AidlMessageQueue(const AidlMessageQueue &) = delete;
    ~AidlMessageQueue() { fmq_internal::release(&mRing); }

    bool isValid() const { return mRing.data != nullptr; }
    size_t getQuantumCount() const { return mRing.size; }
    size_t availableToRead() const { return isValid() ? fmq_internal::available_to_read(mRing) : 0; }
    size_t availableToWrite() const { return isValid() ? mRing.size - availableToRead() : 0; }
    bool read(T *data, size_t n) { return isValid() && fmq_internal::read(mRing, data, n); }
    bool write(const T *data, size_t n) { return isValid() && fmq_internal::write(mRing, data, n); }
    // A descriptor with a duplicate of the memory's descriptor.
    Descriptor dupeDesc() const {
        Descriptor d;
        d.grantors = fmq_internal::grantors(mRing);
        d.handle = fmq_internal::handle(mRing);
        d.quantum = 1;
        d.flags = 1; // synchronized read and write
        return d;
    }

  private:
    fmq_internal::ring mRing;
};

} // namespace android
