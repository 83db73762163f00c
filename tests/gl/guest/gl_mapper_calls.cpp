// The graphics mapper on buffers that another process allocated: buffers
// from the HAL service's allocator over Binder, mapper.tarvel loaded as
// Android's mapper loader loads it. Prints each failed check and a summary.
#include "common/gfx_buffer.h"
#include "mapper/aimapper.h"
#include "mapper/metadata.h"

#include <aidl/android/hardware/graphics/allocator/IAllocator.h>
#include <aidlcommonsupport/NativeHandle.h>
#include <android/binder_manager.h>

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

using aidl::android::hardware::graphics::allocator::AllocationResult;
using aidl::android::hardware::graphics::allocator::BufferDescriptorInfo;
using aidl::android::hardware::graphics::allocator::IAllocator;
namespace common = aidl::android::hardware::graphics::common;

int g_checks, g_failed;

// A failed check does not stop the test. The counters belong to this process, so the forked child
// reports through its exit status instead.
#define CHECK(cond, ...)                                        \
    do {                                                        \
        g_checks++;                                             \
        if (!(cond)) {                                          \
            g_failed++;                                         \
            printf("FAIL line %d: %s: ", __LINE__, #cond);      \
            printf(__VA_ARGS__);                                \
            printf("\n");                                       \
        }                                                       \
    } while (0)

AIMapperV5 *m;
const ARect k_all = {0, 0, 1 << 20, 1 << 20};

native_handle_t *allocate(int w, int h, int format, uint64_t usage, int64_t reserved = 0) {
    static std::shared_ptr<IAllocator> a = IAllocator::fromBinder(
        ndk::SpAIBinder(AServiceManager_waitForService("android.hardware.graphics.allocator.IAllocator/default")));
    BufferDescriptorInfo info;
    info.width = w, info.height = h, info.layerCount = 1, info.reservedSize = reserved;
    info.format = static_cast<common::PixelFormat>(format);
    info.usage = static_cast<common::BufferUsage>(usage);
    AllocationResult r;
    if (!a || !a->allocate2(info, 1, &r).isOk() || r.buffers.size() != 1) return nullptr;
    // The duplicate has descriptors of its own and so outlives r. The caller closes and deletes
    // it.
    return android::dupFromAidl(r.buffers[0]);
}

tarvel_buffer_ints ints_of(buffer_handle_t h) { return tarvel_buffer_from_ints(h->data + 1); }

uint32_t generation(buffer_handle_t h, uint8_t *base) {
    return tarvel_trailer_generation(tarvel_trailer(base, tarvel_buffer_data_size(ints_of(h))));
}

// Encoded metadata is a header followed by the value, so a 32 bit value is the last 4 of the n
// bytes. An error comes back as a negative n and gives -1.
int32_t get_i32(buffer_handle_t h, int64_t type) {
    uint8_t buf[128];
    int32_t n = m->getStandardMetadata(h, type, buf, sizeof buf);
    int32_t v = -1;
    if (n >= 4) memcpy(&v, buf + n - 4, 4);
    return v;
}

// Lays out the name's length in 8 bytes, the name without its terminator, the type in 8 bytes and
// the value in 4: 20 bytes plus the name.
std::vector<uint8_t> encoded(int64_t type, int32_t v) {
    std::vector<uint8_t> out;
    auto put = [&](const void *p, size_t n) { out.insert(out.end(), (const uint8_t *)p, (const uint8_t *)p + n); };
    int64_t len = strlen(TARVEL_MD_STANDARD);
    put(&len, 8);
    put(TARVEL_MD_STANDARD, len);
    put(&type, 8);
    put(&v, 4);
    return out;
}

// android_ycbcr as the platform's buffer mapper derives it from the plane layouts.
struct ycbcr {
    uint8_t *y, *cb, *cr;
    int64_t ystride, cstride, step;
};

ycbcr ycbcr_of(buffer_handle_t h, uint8_t *base) {
    // The first call has no buffer and yields the size, the second fills it. The walk below takes
    // the fields strictly in order, so those it does not need must still be read past.
    std::vector<uint8_t> v(m->getStandardMetadata(h, TARVEL_MD_PLANE_LAYOUTS, nullptr, 0));
    m->getStandardMetadata(h, TARVEL_MD_PLANE_LAYOUTS, v.data(), v.size());
    const uint8_t *p = v.data();
    auto i64 = [&] {
        int64_t x;
        memcpy(&x, p, 8);
        p += 8;
        return x;
    };
    // Since C++17 the right side is evaluated first, so p has already passed the 8 byte length
    // when that length is added to it.
    auto skip_str = [&] { p += i64(); };
    skip_str();
    i64();
    ycbcr out{};
    for (int64_t planes = i64(); planes > 0; planes--) {
        // Room for two components a plane, as many as interleaved chroma has; n must not be
        // larger.
        int64_t types[2] = {}, offs[2] = {}, n = i64();
        for (int64_t c = 0; c < n; c++) {
            skip_str();
            types[c] = i64(), offs[c] = i64();
            i64();
        }
        // The offset and the stride are in bytes, but the increment, like a component's own
        // offset, is in bits: hence the divisions by 8. An increment of 16 gives a step of 2.
        int64_t offset = i64(), inc = i64(), stride = i64();
        for (int k = 0; k < 5; k++) i64();
        for (int64_t c = 0; c < n; c++) {
            uint8_t *at = base + offset + offs[c] / 8;
            if (types[c] == 1) out.y = at, out.ystride = stride;
            if (types[c] == 2) out.cb = at, out.cstride = stride, out.step = inc / 8;
            if (types[c] == 4) out.cr = at;
        }
    }
    return out;
}

void rgba_buffer() {
    native_handle_t *h0 = allocate(64, 32, TARVEL_FMT_RGBA_8888, 0x33, 4096);
    CHECK(h0, "no buffer from the allocator");
    if (!h0) return;
    void *p = nullptr;
    CHECK(m->lock(h0, 3, k_all, -1, &p) == AIMAPPER_ERROR_BAD_BUFFER, "a handle as received is not imported");
    buffer_handle_t c = nullptr;
    CHECK(m->importBuffer(h0, &c) == AIMAPPER_ERROR_NONE && c && c != h0, "import");
    uint32_t fds = 0, ints = 0;
    CHECK(m->getTransportSize(c, &fds, &ints) == AIMAPPER_ERROR_NONE && fds == 1 && ints == 16, "transport");
    uint8_t *base = nullptr;
    // The small region must not move the address: lock returns the buffer's first byte, as the
    // second lock over k_all confirms.
    CHECK(m->lock(c, 0x33, ARect{5, 5, 6, 6}, -1, (void **)&base) == AIMAPPER_ERROR_NONE && base, "lock");
    void *again = nullptr;
    // The descriptor given as the fence passes to the mapper, hence a duplicate of 0. This lock
    // nests in the first one, which is why two unlocks follow.
    CHECK(m->lock(c, 3, k_all, dup(0), &again) == AIMAPPER_ERROR_NONE && again == base, "the first byte for any region");
    uint32_t g0 = generation(c, base);
    memset(base, 0x5a, 64 * 4);
    // Preset to 7, so that -1 afterwards proves that unlock wrote it.
    int fence = 7;
    CHECK(m->unlock(c, &fence) == AIMAPPER_ERROR_NONE && fence == -1, "unlock");
    m->unlock(c, &fence);
    // base is read after the last unlock, so the mapping has to last until freeBuffer.
    CHECK(generation(c, base) == g0 + 2, "each unlock one generation: %u then %u", g0, generation(c, base));

    tarvel_buffer_ints b = ints_of(c);
    uint8_t buf[256];
    int32_t n = m->getStandardMetadata(c, TARVEL_MD_BUFFER_ID, buf, sizeof buf);
    int64_t id = 0;
    if (n >= 8) memcpy(&id, buf + n - 8, 8);
    CHECK(n > 8 && static_cast<uint64_t>(id) == tarvel_buffer_id(b), "buffer id");
    n = m->getStandardMetadata(c, TARVEL_MD_ALLOCATION_SIZE, buf, sizeof buf);
    int64_t size = 0;
    memcpy(&size, buf + n - 8, 8);
    CHECK(static_cast<uint64_t>(size) == tarvel_buffer_data_size(b) + 4096 + TARVEL_TRAILER_SIZE, "allocation size");
    CHECK(get_i32(c, TARVEL_MD_STRIDE) == b.stride && b.stride >= 64, "stride %d", b.stride);
    // The number is that of the width, so the name alone must cause the refusal. The getters
    // return an error negated, the setters as it is.
    AIMapper_MetadataType other{"vendor.Type", TARVEL_MD_WIDTH};
    CHECK(m->getMetadata(c, other, buf, sizeof buf) == -AIMAPPER_ERROR_UNSUPPORTED, "another type name");
    AIMapper_MetadataType width{TARVEL_MD_STANDARD, TARVEL_MD_WIDTH};
    CHECK(m->getMetadata(c, width, buf, sizeof buf) > 0, "by name");
    CHECK(m->getStandardMetadata(c, 24, buf, sizeof buf) == -AIMAPPER_ERROR_UNSUPPORTED, "type 24");
    std::vector<uint8_t> w(tarvel_md_encode({}, TARVEL_MD_WIDTH, nullptr, 0));
    tarvel_md_encode({}, TARVEL_MD_WIDTH, w.data(), w.size());
    // A well-formed width is refused as unsupported, yet the same bytes cut by one are a bad
    // value, so the encoding is judged before the type.
    CHECK(m->setStandardMetadata(c, TARVEL_MD_WIDTH, w.data(), w.size()) == AIMAPPER_ERROR_UNSUPPORTED, "width");
    CHECK(m->setStandardMetadata(c, TARVEL_MD_WIDTH, w.data(), w.size() - 1) == AIMAPPER_ERROR_BAD_VALUE, "truncated");
    CHECK(m->setStandardMetadata(c, TARVEL_MD_CTA861_3, nullptr, 0) == AIMAPPER_ERROR_NONE, "empty CTA-861.3");

    // Dataspace set here is read by another process that imported the same buffer.
    auto ds = encoded(TARVEL_MD_DATASPACE, 0x1234);
    CHECK(m->setStandardMetadata(c, TARVEL_MD_DATASPACE, ds.data(), ds.size()) == AIMAPPER_ERROR_NONE, "dataspace");
    // After the fork a plain write in one process is not seen by the other, so the 0xa5 that the
    // child puts in byte 1 reaches base[1] only through the buffer's shared memory.
    pid_t child = fork();
    if (child == 0) {
        buffer_handle_t c2 = nullptr;
        bool ok = m->importBuffer(h0, &c2) == AIMAPPER_ERROR_NONE && get_i32(c2, TARVEL_MD_DATASPACE) == 0x1234;
        uint8_t *p2 = nullptr;
        ok = ok && m->lock(c2, 3, k_all, -1, (void **)&p2) == AIMAPPER_ERROR_NONE && p2 && p2[0] == 0x5a;
        if (ok) p2[1] = 0xa5;
        _exit(ok && m->freeBuffer(c2) == AIMAPPER_ERROR_NONE ? 0 : 1);
    }
    int st = -1;
    waitpid(child, &st, 0);
    CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0 && base[1] == 0xa5, "the other process: status %#x", st);

    void *reserved = nullptr;
    uint64_t rsize = 0;
    CHECK(m->getReservedRegion(c, &reserved, &rsize) == AIMAPPER_ERROR_NONE && rsize == 4096 &&
              reserved == base + tarvel_buffer_data_size(b) + TARVEL_TRAILER_SIZE,
          "reserved region");
    // Writes the whole region, so that one mapped too short would fault here.
    if (reserved) memset(reserved, 1, rsize);
    // Starts with a pointer that is not null and a count of 9, so that null and 0 can only come
    // from the call.
    auto *list = reinterpret_cast<const AIMapper_MetadataTypeDescription *>(buf);
    size_t count = 9;
    CHECK(m->listSupportedMetadataTypes(&list, &count) == AIMAPPER_ERROR_NONE && !list && !count, "list");
    CHECK(m->dumpBuffer(c, nullptr, nullptr) == AIMAPPER_ERROR_NONE, "dump");

    CHECK(m->freeBuffer(c) == AIMAPPER_ERROR_NONE, "free");
    CHECK(m->freeBuffer(h0) == AIMAPPER_ERROR_BAD_BUFFER, "a handle never imported");

    // Handles whose sizes do not fit their memory are refused at import, so
    // nothing maps or reads through them.
    struct {
        // index counts from data[0], the descriptor, so 1 is the first int. Each clone has one int
        // changed, which leaves one cause for the refusal. A height of 100000 at 64 * 4 bytes or
        // more a row claims at least 25.6 MB where 32 rows were allocated.
        const char *what;
        int index, value;
    } bad[] = {{"magic", 1, 0x12345678}, {"height beyond the data", 3, 100000}, {"stride below width", 4, 8},
               {"data size beyond the memory", 13, 0x100000}, {"unknown format", 5, 77}};
    for (const auto &x : bad) {
        native_handle_t *h = native_handle_clone(h0);
        h->data[x.index] = x.value;
        buffer_handle_t out = nullptr;
        CHECK(m->importBuffer(h, &out) == AIMAPPER_ERROR_BAD_BUFFER, "%s", x.what);
        // The wrong magic leaves the result open; with one of the other ints wrong, unlock must
        // still return no error although import refused the handle.
        CHECK(m->unlock(h, &fence) == AIMAPPER_ERROR_NONE || x.index == 1, "unlock of %s", x.what);
        native_handle_close(h);
        native_handle_delete(h);
    }
    // One int fewer than the 16 of a full handle. The descriptor is duplicated because
    // native_handle_close below closes it and h0 still needs its own.
    native_handle_t *short_handle = native_handle_create(1, 15);
    short_handle->data[0] = dup(h0->data[0]);
    memcpy(short_handle->data + 1, h0->data + 1, 15 * 4);
    buffer_handle_t out = nullptr;
    CHECK(m->importBuffer(short_handle, &out) == AIMAPPER_ERROR_BAD_BUFFER, "15 ints");
    CHECK(m->getStandardMetadata(short_handle, TARVEL_MD_WIDTH, buf, sizeof buf) == -AIMAPPER_ERROR_BAD_BUFFER,
          "metadata of 15 ints");
    native_handle_close(short_handle);
    native_handle_delete(short_handle);
    native_handle_close(h0);
    native_handle_delete(h0);
}

// cr and cb are byte offsets from the buffer's first byte; cstride and step are in bytes too.
void yuv_buffer(int format, int w, int h, int64_t cr, int64_t cb, int64_t cstride, int64_t step) {
    native_handle_t *h0 = allocate(w, h, format, 0x33);
    CHECK(h0, "no %#x buffer", format);
    if (!h0) return;
    buffer_handle_t c = nullptr;
    uint8_t *base = nullptr;
    CHECK(m->importBuffer(h0, &c) == AIMAPPER_ERROR_NONE, "import %#x", format);
    CHECK(m->lock(c, 0x30, ARect{0, 0, w, h}, -1, (void **)&base) == AIMAPPER_ERROR_NONE, "lock %#x", format);
    ycbcr y = ycbcr_of(c, base);
    // The widths 100 and 99 both round up to 112, the next multiple of 16.
    CHECK(y.y == base && y.ystride == 112, "%#x: y %p stride %ld", format, (void *)y.y, (long)y.ystride);
    CHECK(y.cr == base + cr && y.cb == base + cb, "%#x: cr at %ld, cb at %ld", format, (long)(y.cr - base),
          (long)(y.cb - base));
    CHECK(y.cstride == cstride && y.step == step, "%#x: chroma stride %ld step %ld", format, (long)y.cstride,
          (long)y.step);
    CHECK(get_i32(c, TARVEL_MD_PIXEL_FORMAT_FOURCC) == static_cast<int32_t>(tarvel_md_fourcc(format)), "fourcc");
    int fence;
    CHECK(m->unlock(c, &fence) == AIMAPPER_ERROR_NONE && m->freeBuffer(c) == AIMAPPER_ERROR_NONE, "done %#x", format);
    native_handle_close(h0);
    native_handle_delete(h0);
}

}  // namespace

int main() {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    void *lib = dlopen("mapper.tarvel.so", RTLD_NOW);
    auto load = lib ? reinterpret_cast<AIMapper_Error (*)(AIMapper **)>(dlsym(lib, "AIMapper_loadIMapper")) : nullptr;
    AIMapper *table = nullptr;
    // The version is tested before v5 is used, since it tells which table follows.
    if (!load || load(&table) != AIMAPPER_ERROR_NONE || !table || table->version != AIMAPPER_VERSION_5) {
        printf("FAIL: no mapper (%s)\n", lib ? "no table" : dlerror());
        return 1;
    }
    m = &table->v5;
    rgba_buffer();
    // Luma takes 112 * 100 = 11200 bytes, then comes Cr, and Cb follows after 50 rows of 64 bytes,
    // at 11200 + 3200 = 14400.
    yuv_buffer(TARVEL_FMT_YV12, 100, 100, 11200, 11200 + 64 * 50, 64, 1);
    // With 99 rows the chroma begins at 112 * 99 = 11088. Cr and Cb alternate, Cb one byte on, so
    // the step is 2.
    yuv_buffer(TARVEL_FMT_YCBCR_420_888, 99, 99, 112 * 99, 112 * 99 + 1, 112, 2);
    printf("mapper: %d checks, %d failed\n", g_checks, g_failed);
    return g_failed != 0;
}
