// The graphics buffer allocator: global surfaces from the runner where the
// format has a surface form and surfaces can be had, memfds of the same
// layout otherwise, each described by the sixteen ints of this system's
// handle. It keeps which process allocated each buffer.
#include "common/gfx_buffer.h"
#include "hal/hal.h"
#include "hal/runner_calls.h"

#include <aidl/android/hardware/graphics/allocator/IAllocator.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>

using aidl::android::hardware::common::NativeHandle;
using namespace aidl::android::hardware::graphics::allocator;
using ndk::ScopedAStatus;

namespace {

// Turns a buffer descriptor into a layout, backing memory and a native handle. allocate2 looks up
// the format, works out one layout for the whole call, then for each buffer asks make_surface for
// memory and falls back to a sealed memfd when it gets none. Each buffer takes a fresh id, which
// goes into the handle's ints and into the owner map, so tarvel_buffer_owner can later answer for
// it. Counters and the no-surfaces flag are atomics shared by calls on any thread; the owner map
// has its own mutex.
std::atomic<uint64_t> g_next_id{1};
std::atomic<uint64_t> g_buffers{0}, g_surfaces{0};
std::atomic<int> g_yuv_logged{0};
// Set once the runner has said it makes no surfaces: every buffer is a memfd.
std::atomic<bool> g_no_surfaces{false};

// Guards g_owner alone and is held just around the map access, so a slow surface or memfd call
// never blocks an owner lookup.
std::mutex g_owner_lock;
// Keyed by buffer id. Ids only grow, so begin() is the oldest entry still kept.
std::map<uint64_t, int32_t> g_owner;
// Nothing removes an entry when its buffer is freed, so this limit is what keeps the map from
// growing for ever.
constexpr size_t OWNER_MAX = 65536;

ScopedAStatus error(AllocationError e) {
    return ScopedAStatus::fromServiceSpecificError((int32_t)e);
}

class Allocator : public BnAllocator {
  public:
    // The older entry point takes an encoded descriptor, which is not decoded here: callers have
    // to use allocate2.
    ScopedAStatus allocate(const std::vector<uint8_t> &, int32_t, AllocationResult *) override {
        return error(AllocationError::UNSUPPORTED);
    }

    ScopedAStatus allocate2(const BufferDescriptorInfo &info, int32_t count,
                            AllocationResult *result) override {
        int32_t format = (int32_t)info.format;
        uint64_t usage = (uint64_t)info.usage;
        const tarvel_format_info *f = tarvel_format_lookup(format);
        // A count of 0 passes: the loop then does not run and the call succeeds with an empty
        // buffer list.
        if (info.width < 1 || info.height < 1 || count < 0) return error(AllocationError::BAD_DESCRIPTOR);
        if (!f) {
            ALLOCATOR_LOG("format %#x is not supported (%dx%d)\n", format, info.width, info.height);
            return error(AllocationError::UNSUPPORTED);
        }
        // A YUV format gets a memfd even if the table gives it a surface form. The flag is read
        // once, so the layout below and every buffer of this call agree on it.
        bool surface = f->iosurface && !f->yuv && !g_no_surfaces.load();
        tarvel_buffer_layout l;
        if (!tarvel_buffer_layout_for(*f, info.width, info.height, info.reservedSize, surface, &l))
            return error(AllocationError::BAD_DESCRIPTOR);
        result->buffers.clear();
        for (int32_t n = 0; n < count; n++) {
            int fd = -1;
            if (surface) fd = make_surface(info, *f, usage, l);
            if (fd < 0) {
                // Sealed against shrinking: every process that maps the
                // buffer can read all of it whatever its owner does with
                // its own descriptor.
                fd = memfd_create("tarvel-gralloc", MFD_CLOEXEC | MFD_ALLOW_SEALING);
                if (fd < 0) return error(AllocationError::NO_RESOURCES);
                // A new memfd has size 0, so it is grown to the full layout here. The seal forbids
                // shrinking only. No handle owns the descriptor yet, which is why the failure path
                // closes it by hand.
                if (ftruncate(fd, (off_t)l.total) != 0 || fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK) != 0) {
                    close(fd);
                    return error(AllocationError::NO_RESOURCES);
                }
            }
            result->stride = l.stride;
            // Filled by position, so the order must follow the struct's fields. Seven values are
            // known here; of the nine zeros, eight are overwritten below as the low and high
            // halves of four 64-bit values.
            tarvel_buffer_ints b{TARVEL_BUFFER_MAGIC,
                                 info.width,
                                 info.height,
                                 l.stride,
                                 format,
                                 info.layerCount,
                                 f->bytes_per_pixel,
                                 0,
                                 0,
                                 0,
                                 0,
                                 0,
                                 0,
                                 0,
                                 0,
                                 0};
            // fetch_add returns the value before the addition, so the first buffer gets id 1 and
            // no two buffers share an id.
            uint64_t id = g_next_id.fetch_add(1);
            tarvel_put_u64(b.usage_lo, b.usage_hi, usage);
            tarvel_put_u64(b.id_lo, b.id_hi, id);
            tarvel_put_u64(b.data_size_lo, b.data_size_hi, l.data_size);
            // A negative reservedSize is stored as 0, since the cast to unsigned would otherwise
            // make it a huge size.
            tarvel_put_u64(b.reserved_lo, b.reserved_hi,
                           info.reservedSize > 0 ? (uint64_t)info.reservedSize : 0);
            {
                std::lock_guard<std::mutex> lk(g_owner_lock);
                // Tested before the insert, so the map settles at 65537 entries: from then on each
                // new buffer pushes out the one with the lowest id, even if that buffer is still
                // in use.
                if (g_owner.size() > OWNER_MAX) g_owner.erase(g_owner.begin());
                // The calling pid belongs to the binder call this thread is serving, so it has to
                // be read here and not later from another thread.
                g_owner[id] = AIBinder_getCallingPid();
            }
            NativeHandle h;
            // From here the handle owns the descriptor and closes it when the handle is destroyed.
            h.fds.emplace_back(fd);
            h.ints.resize(TARVEL_BUFFER_NUM_INTS);
            tarvel_buffer_to_ints(b, h.ints.data());
            result->buffers.push_back(std::move(h));
            uint64_t k = ++g_buffers;
            bool yuv_log = f->yuv && g_yuv_logged.fetch_add(1) < 3;
            if (k <= 5 || k % 100 == 0 || yuv_log)
                ALLOCATOR_LOG("buffer %ld: %dx%d format %#x usage %#llx\n", (long)k, info.width, info.height,
                              format, (unsigned long long)usage);
        }
        return ScopedAStatus::ok();
    }

    // The verdict is in *r and the status is ok either way. The layout is not computed, so a yes
    // covers the format and a positive size but not reservedSize.
    ScopedAStatus isSupported(const BufferDescriptorInfo &info, bool *r) override {
        *r = info.width >= 1 && info.height >= 1 && tarvel_format_lookup((int32_t)info.format);
        return ScopedAStatus::ok();
    }

    ScopedAStatus getIMapperLibrarySuffix(std::string *r) override {
        *r = "tarvel";
        return ScopedAStatus::ok();
    }

  private:
    // A surface of the buffer's layout, or -1 (a memfd of the same layout
    // follows).
    static int make_surface(const BufferDescriptorInfo &info, const tarvel_format_info &f, uint64_t usage,
                            const tarvel_buffer_layout &l) {
        // The request goes both ways: surface_id and bytes_per_row are read back from it after the
        // call.
        tarvel_iosurface_request r{(uint32_t)info.width,
                                   (uint32_t)info.height,
                                   (uint32_t)f.bytes_per_pixel,
                                   tarvel_surface_format(f, usage),
                                   l.total,
                                   (int64_t)l.bytes_per_row,
                                   0,
                                   0};
        int fd = tarvel_call_surface_create(&r);
        if (fd >= 0) {
            if (++g_surfaces <= 3)
                ALLOCATOR_LOG("buffer as IOSurface %u: %dx%d format %#x, %llu bytes a row\n", r.surface_id,
                              info.width, info.height, (int32_t)info.format,
                              (unsigned long long)r.bytes_per_row);
            return fd;
        }
        // ENOSYS is taken as final for the whole process, so later calls skip surfaces altogether.
        // Any other error concerns this buffer alone and the next one tries again.
        if (fd == -ENOSYS)
            g_no_surfaces.store(true);
        else
            ALLOCATOR_LOG("no IOSurface for %dx%d format %#x (errno %d): a memfd (same layout)\n", info.width,
                          info.height, (int32_t)info.format, -fd);
        return -1;
    }
};

} // namespace

std::shared_ptr<ndk::ICInterface> tarvel_make_allocator() {
    return ndk::SharedRefBase::make<Allocator>();
}

const char *tarvel_allocator_descriptor() {
    return IAllocator::descriptor;
}

int32_t tarvel_buffer_owner(uint64_t id) {
    std::lock_guard<std::mutex> l(g_owner_lock);
    auto it = g_owner.find(id);
    // 0 stands for unknown: an id that was never given out, or one whose entry was pushed out of
    // the map.
    return it == g_owner.end() ? 0 : it->second;
}
