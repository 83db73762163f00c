// The fast message queue's shared ring: one memfd holding the read counter,
// the write counter (each 8 bytes, counting bytes ever read and written) and
// the data. The counters are read with acquire and written with release
// order, so each side sees the other's bytes before their count.
#include <fmq/AidlMessageQueue.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace android::fmq_internal {

using aidl::android::hardware::common::NativeHandle;
using aidl::android::hardware::common::fmq::GrantorDescriptor;

namespace {
constexpr int32_t kReadOff = 0, kWriteOff = 8, kDataOff = 64;
// The largest queue a peer's descriptor may describe.
constexpr int64_t kMaxBytes = 64 << 20;

bool map_ring(ring *r, int fd, size_t size) {
    size_t len = kDataOff + size;
    void *m = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (m == MAP_FAILED) return false;
    r->map = m, r->map_len = len, r->fd = fd, r->size = size;
    r->read = (uint64_t *)((uint8_t *)m + kReadOff);
    r->write = (uint64_t *)((uint8_t *)m + kWriteOff);
    r->data = (uint8_t *)m + kDataOff;
    return true;
}
} // namespace

bool create(ring *r, size_t bytes) {
    if (bytes == 0 || bytes > (size_t)kMaxBytes) return false;
    int fd = memfd_create("fmq", MFD_CLOEXEC);
    if (fd < 0) return false;
    if (ftruncate(fd, (off_t)(kDataOff + bytes)) != 0 || !map_ring(r, fd, bytes)) {
        close(fd);
        return false;
    }
    return true;
}

bool attach(ring *r, const std::vector<GrantorDescriptor> &g, const NativeHandle &h, int32_t quantum) {
    if (quantum != 1 || g.size() < 3 || h.fds.size() != 1) return false;
    const GrantorDescriptor &rd = g[0], &wr = g[1], &data = g[2];
    if (rd.fdIndex != 0 || wr.fdIndex != 0 || data.fdIndex != 0 || rd.offset != kReadOff ||
        wr.offset != kWriteOff || data.offset != kDataOff || data.extent < 1 || data.extent > kMaxBytes)
        return false;
    struct stat st;
    int fd = h.fds[0].get();
    if (fd < 0 || fstat(fd, &st) != 0 || st.st_size < kDataOff + data.extent) return false;
    int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return false;
    if (!map_ring(r, own, (size_t)data.extent)) {
        close(own);
        return false;
    }
    return true;
}

void release(ring *r) {
    if (r->map) munmap(r->map, r->map_len);
    if (r->fd >= 0) close(r->fd);
    *r = ring{};
}

std::vector<GrantorDescriptor> grantors(const ring &r) {
    return {{0, kReadOff, 8}, {0, kWriteOff, 8}, {0, kDataOff, (int64_t)r.size}};
}

NativeHandle handle(const ring &r) {
    NativeHandle h;
    h.fds.emplace_back(r.fd >= 0 ? fcntl(r.fd, F_DUPFD_CLOEXEC, 0) : -1);
    return h;
}

// A peer can write any counters; a distance beyond the size reads as empty.
size_t available_to_read(const ring &r) {
    uint64_t w = __atomic_load_n(r.write, __ATOMIC_ACQUIRE), rd = __atomic_load_n(r.read, __ATOMIC_ACQUIRE);
    uint64_t n = w - rd;
    return n <= r.size ? (size_t)n : 0;
}

bool read(ring &r, void *dst, size_t n) {
    if (n > available_to_read(r)) return false;
    uint64_t rd = __atomic_load_n(r.read, __ATOMIC_ACQUIRE);
    size_t at = (size_t)(rd % r.size), first = std::min(n, r.size - at);
    memcpy(dst, r.data + at, first);
    memcpy((uint8_t *)dst + first, r.data, n - first);
    __atomic_store_n(r.read, rd + n, __ATOMIC_RELEASE);
    return true;
}

bool write(ring &r, const void *src, size_t n) {
    uint64_t w = __atomic_load_n(r.write, __ATOMIC_ACQUIRE), rd = __atomic_load_n(r.read, __ATOMIC_ACQUIRE);
    if (w - rd > r.size || n > r.size - (w - rd)) return false;
    size_t at = (size_t)(w % r.size), first = std::min(n, r.size - at);
    memcpy(r.data + at, src, first);
    memcpy(r.data, (const uint8_t *)src + first, n - first);
    __atomic_store_n(r.write, w + n, __ATOMIC_RELEASE);
    return true;
}

} // namespace android::fmq_internal
