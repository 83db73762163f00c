/*
 * Makes, checks and maps graphics buffers that are kept in a memory file and passed around as a
 * native handle: one descriptor followed by integers that describe the picture. allocate makes a
 * new buffer, and importBuffer makes a private copy of a received handle after holding its
 * description against the real file size. The lock functions do not repeat that size check, so a
 * received handle should be imported first. They share the table of mappings with unlock and
 * freeBuffer, which is keyed by the handle's address.
 */
#include "camera/core/buffers.h"

#include <common/gfx_buffer.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>

namespace gfx {

namespace {
// Guards g_maps.
std::mutex g_lock;
// Mappings of locked buffers, by handle.
std::map<const native_handle_t *, std::pair<void *, size_t>> g_maps;
std::atomic<uint64_t> g_next_id{1};

// The handle's shape is checked before its integers are read, since they are found by way of
// numFds. b is filled only when the result is true.
bool ours(const native_handle_t *h, tarvel_buffer_ints *b) {
    if (!h || !tarvel_handle_is_ours(h->numFds, h->numInts, h->data, true)) return false;
    *b = tarvel_buffer_from_ints(h->data + h->numFds);
    return true;
}

// Maps the whole picture, whatever part was asked for. The key is the handle's address, not the
// buffer: a second lock of one handle gives -EBUSY, while a clone can be mapped beside it.
int map_locked(const native_handle_t *h, void **base, tarvel_buffer_ints *b) {
    if (!ours(h, b)) return -EINVAL;
    std::lock_guard<std::mutex> l(g_lock);
    if (g_maps.count(h)) return -EBUSY;
    size_t len = (size_t)tarvel_buffer_data_size(*b);
    void *m = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, h->data[0], 0);
    if (m == MAP_FAILED) return -errno;
    g_maps[h] = {m, len};
    *base = m;
    return 0;
}

// The allocator's check, and for RAW16, which the camera service allocates
// itself and the allocator does not know, the same check with the sizes of a
// 2-byte format and Android's stride of a multiple of 16 pixels.
tarvel_buffer_fault check(tarvel_buffer_ints b, uint64_t file_size) {
    if (b.format == HAL_PIXEL_FORMAT_RAW16) {
        if (b.bytes_per_pixel != 2) return TARVEL_BUFFER_BAD_FORMAT;
        // A stride of 640 passes, 648 leaves 8 and is refused.
        if (b.stride % 16) return TARVEL_BUFFER_BAD_SIZE;
        // b is a copy, so the caller's format stays RAW16. RGB_565 also has 2 bytes per pixel, so
        // the size rules are the same.
        b.format = TARVEL_FMT_RGB_565;
    }
    return tarvel_buffer_check(b, file_size);
}
} // namespace

native_handle_t *allocate(int width, int height, int format, uint64_t usage, uint32_t *stride) {
    const tarvel_format_info *f = tarvel_format_lookup(format);
    tarvel_buffer_layout lay;
    if (!f || !tarvel_buffer_layout_for(*f, width, height, 0, false, &lay)) return nullptr;
    int fd = memfd_create("camera-buffer", MFD_CLOEXEC);
    if (fd < 0) return nullptr;
    // The new file is empty; this gives it its full size, and the added bytes read as zero.
    if (ftruncate(fd, (off_t)lay.total) != 0) {
        close(fd);
        return nullptr;
    }
    tarvel_buffer_ints b{};
    b.magic = TARVEL_BUFFER_MAGIC;
    b.width = width, b.height = height, b.stride = lay.stride, b.format = format, b.layer_count = 1;
    b.bytes_per_pixel = f->bytes_per_pixel;
    tarvel_put_u64(b.usage_lo, b.usage_hi, usage);
    // The process number in the upper half keeps ids of different processes apart: the first
    // buffer of process 5 gets 0x500000001.
    tarvel_put_u64(b.id_lo, b.id_hi, ((uint64_t)getpid() << 32) | g_next_id++);
    tarvel_put_u64(b.data_size_lo, b.data_size_hi, lay.data_size);
    native_handle_t *h = native_handle_create(TARVEL_BUFFER_NUM_FDS, TARVEL_BUFFER_NUM_INTS);
    // The descriptor is not in a handle yet and must be closed by hand; from data[0] = fd on, the
    // handle owns it.
    if (!h) {
        close(fd);
        return nullptr;
    }
    h->data[0] = fd;
    tarvel_buffer_to_ints(b, h->data + 1);
    if (stride) *stride = (uint32_t)lay.stride;
    return h;
}

// The clone has its own descriptor, so the caller keeps h and releases the result with freeBuffer.
// The file's real size is used because touching a mapping beyond the end of its file raises
// SIGBUS.
native_handle_t *importBuffer(const native_handle_t *h) {
    tarvel_buffer_ints b;
    struct stat st;
    if (!ours(h, &b) || fstat(h->data[0], &st) != 0 || check(b, (uint64_t)st.st_size) != TARVEL_BUFFER_OK)
        return nullptr;
    return native_handle_clone(h);
}

void freeBuffer(native_handle_t *h) {
    if (!h) return;
    // Must come before the delete: an entry left behind would answer -EBUSY to a later handle that
    // gets the same address. That the buffer may not be locked does not matter here.
    unlock(h);
    native_handle_close(h);
    native_handle_delete(h);
}

bool describe(const native_handle_t *h, info *out) {
    tarvel_buffer_ints b;
    if (!ours(h, &b)) return false;
    *out = {b.width,
            b.height,
            b.stride,
            b.format,
            tarvel_buffer_usage(b),
            tarvel_buffer_data_size(b),
            tarvel_buffer_id(b)};
    return true;
}

// The rectangle only moves the returned address; rows are still b.stride pixels apart. With stride
// 640, 4 bytes per pixel, left 10 and top 2, it is (2 * 640 + 10) * 4 = 5160 bytes past the base.
int lock(const native_handle_t *h, uint64_t usage, int left, int top, int width, int height, void **out) {
    (void)usage;
    tarvel_buffer_ints b;
    if (!ours(h, &b) || tarvel_format_is_yuv(b.format)) return -EINVAL;
    if (left < 0 || top < 0 || width < 0 || height < 0 || left + width > b.width || top + height > b.height)
        return -EINVAL;
    void *base;
    if (int r = map_locked(h, &base, &b)) return r;
    *out = (uint8_t *)base + ((size_t)top * b.stride + left) * b.bytes_per_pixel;
    return 0;
}

int lockYCbCr(const native_handle_t *h, uint64_t usage, int left, int top, int width, int height,
              android_ycbcr *out) {
    (void)usage;
    tarvel_buffer_ints b;
    if (!ours(h, &b) || b.format != TARVEL_FMT_YCBCR_420_888) return -EINVAL;
    // The planes are returned from their start, so a rectangle must begin at 0, 0.
    if (left != 0 || top != 0 || width < 0 || height < 0 || width > b.width || height > b.height)
        return -EINVAL;
    void *base;
    if (int r = map_locked(h, &base, &b)) return r;
    tarvel_yuv_planes p = tarvel_yuv_layout(b.format, (uint64_t)b.stride, (uint64_t)b.height);
    uint8_t *m = (uint8_t *)base;
    *out = android_ycbcr{m + p.y, m + p.u, m + p.v, p.y_stride, p.c_stride, p.c_step, {}};
    return 0;
}

// Needs the very handle that was locked; a clone of it is not found and gives -EINVAL.
int unlock(const native_handle_t *h) {
    std::lock_guard<std::mutex> l(g_lock);
    auto it = g_maps.find(h);
    if (it == g_maps.end()) return -EINVAL;
    munmap(it->second.first, it->second.second);
    g_maps.erase(it);
    return 0;
}

// A fence descriptor becomes readable when it signals. Returns 0 then, -ETIME when the time runs
// out, and -EINVAL for a fence in error or a descriptor that is not open; a negative timeout waits
// without limit.
int sync_wait(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        int r = poll(&p, 1, timeout_ms);
        if (r > 0) return (p.revents & (POLLERR | POLLNVAL)) ? -EINVAL : 0;
        if (r == 0) return -ETIME;
        if (errno != EINTR) return -errno;
    }
}

} // namespace gfx
