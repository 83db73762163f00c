// The built-in guest's app, standing in for an Android app and the surface
// flinger that composes it: it draws an animated picture from the CPU into
// two graphics buffers of the HAL service's allocator, in turn, and presents
// each with a colour layer below it through the composer, one frame per
// vsync callback. Before it draws into a buffer it waits on the buffer's
// hold deadline as the GL driver does, so the display's picture never
// tears.
//   demo_app [SECONDS]    runs for SECONDS (0 or none: until killed)
//
// The picture: a header band, a vertical gradient and an orange disc that
// goes round once every 4 s, 360x580 pixels drawn twice as large above a
// dark navigation bar at the foot of the display.
#include "common/gfx_buffer.h"

#include <aidl/android/hardware/graphics/allocator/IAllocator.h>
#include <aidl/android/hardware/graphics/composer3/IComposer.h>
#include <android/binder_manager.h>
#include <android/binder_process.h>

#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

using namespace aidl::android::hardware::graphics::composer3;
using aidl::android::hardware::common::NativeHandle;
using aidl::android::hardware::graphics::allocator::AllocationResult;
using aidl::android::hardware::graphics::allocator::BufferDescriptorInfo;
using aidl::android::hardware::graphics::allocator::IAllocator;
using aidl::android::hardware::graphics::common::BufferUsage;
using ndk::ScopedAStatus;

namespace {

constexpr int kW = 360, kH = 580, kScale = 2;
constexpr int kHeader = 60;   // rows of the header band
constexpr int kNavBar = 120;  // display rows of the navigation bar
constexpr double kTurn = 4.0; // seconds for one round of the disc

int64_t now_ns() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

template <class I> std::shared_ptr<I> service(const char *descriptor) {
    std::string name = std::string(descriptor) + "/default";
    return I::fromBinder(ndk::SpAIBinder(AServiceManager_waitForService(name.c_str())));
}

struct Picture {
    NativeHandle handle;
    tarvel_buffer_ints ints{};
    uint8_t *map = nullptr;
    bool sent = false; // the composer holds its handle in the slot
    uint8_t *trailer() { return map + tarvel_buffer_data_size(ints); }
};

bool allocate(IAllocator &a, Picture &p) {
    BufferDescriptorInfo d;
    memcpy(d.name.data(), "demo_app", 8);
    d.width = kW, d.height = kH, d.layerCount = 1;
    d.format = aidl::android::hardware::graphics::common::PixelFormat::RGBA_8888;
    d.usage = (BufferUsage)0x333; // CPU read and write often, GPU texture and render target, composer overlay
    AllocationResult r;
    ScopedAStatus s = a.allocate2(d, 1, &r);
    if (!s.isOk() || r.buffers.size() != 1) return false;
    p.handle = std::move(r.buffers[0]);
    p.ints = tarvel_buffer_from_ints(p.handle.ints.data());
    size_t len = (size_t)(tarvel_buffer_data_size(p.ints) + TARVEL_TRAILER_SIZE);
    void *m = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, p.handle.fds[0].get(), 0);
    if (m == MAP_FAILED) return false;
    p.map = (uint8_t *)m;
    return true;
}

// The still part of the picture, row after row: the header band, then the
// gradient from a deep blue at the top to a darker one at the foot.
std::vector<uint32_t> background() {
    std::vector<uint32_t> bg((size_t)kW * kH);
    auto rgba = [](int r, int g, int b) { return (uint32_t)r | (uint32_t)g << 8 | (uint32_t)b << 16 | 0xffu << 24; };
    for (int y = 0; y < kH; y++) {
        uint32_t c = rgba(0, 150, 136);
        if (y >= kHeader) {
            int t = (y - kHeader) * 255 / (kH - kHeader - 1);
            c = rgba(30 - 20 * t / 255, 60 - 40 * t / 255, 140 - 90 * t / 255);
        }
        for (int x = 0; x < kW; x++) bg[(size_t)y * kW + x] = c;
    }
    return bg;
}

// Waits while the display still shows the buffer or holds it, as the GL
// driver does: naps of 2 ms, 50 ms at most.
void wait_hold(Picture &p) {
    for (int waited = 0; waited < 50; waited += 2) {
        if ((uint64_t)now_ns() >= tarvel_trailer_hold(p.trailer())) return;
        usleep(2000);
    }
}

void draw(Picture &p, const std::vector<uint32_t> &bg, double t) {
    for (int y = 0; y < kH; y++) memcpy(p.map + (size_t)y * p.ints.stride * 4, &bg[(size_t)y * kW], kW * 4);
    const double a = 2 * M_PI * fmod(t, kTurn) / kTurn;
    const int cx = 180 + (int)lround(100 * cos(a)), cy = 320 + (int)lround(100 * sin(a)), r = 50;
    const uint8_t orange[4] = {255, 152, 0, 255};
    for (int y = cy - r; y <= cy + r; y++)
        for (int x = cx - r; x <= cx + r; x++)
            if ((x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r)
                memcpy(p.map + ((size_t)y * p.ints.stride + x) * 4, orange, 4);
    tarvel_trailer_bump_generation(p.trailer());
}

class Callback : public BnComposerCallback {
  public:
    ScopedAStatus onHotplug(int64_t, bool) override { return ScopedAStatus::ok(); }
    ScopedAStatus onRefresh(int64_t) override { return ScopedAStatus::ok(); }
    ScopedAStatus onSeamlessPossible(int64_t) override { return ScopedAStatus::ok(); }
    ScopedAStatus onVsync(int64_t, int64_t, int32_t) override {
        std::lock_guard<std::mutex> l(mMutex);
        mCount++;
        mCond.notify_one();
        return ScopedAStatus::ok();
    }
    ScopedAStatus onVsyncPeriodTimingChanged(int64_t, const VsyncPeriodChangeTimeline &) override {
        return ScopedAStatus::ok();
    }
    ScopedAStatus onVsyncIdle(int64_t) override { return ScopedAStatus::ok(); }

    // Waits for the next vsync after `seen`, 100 ms at most, so that frames
    // still come when no vsync does.
    uint64_t next(uint64_t seen) {
        std::unique_lock<std::mutex> l(mMutex);
        mCond.wait_for(l, std::chrono::milliseconds(100), [&] { return mCount > seen; });
        return mCount;
    }

  private:
    std::mutex mMutex;
    std::condition_variable mCond;
    uint64_t mCount = 0;
};

LayerCommand layer(int64_t id, Composition type, Rect frame, int32_t z) {
    LayerCommand c;
    c.layer = id;
    c.composition = ParcelableComposition{type};
    c.displayFrame = frame;
    c.z = ZOrder{z};
    return c;
}

} // namespace

int main(int argc, char **argv) {
    double seconds = argc > 1 ? atof(argv[1]) : 0;
    ABinderProcess_setThreadPoolMaxThreadCount(2);
    ABinderProcess_startThreadPool();
    auto allocator = service<IAllocator>(IAllocator::descriptor);
    auto composer = service<IComposer>(IComposer::descriptor);
    std::shared_ptr<IComposerClient> client;
    if (!allocator || !composer || !composer->createClient(&client).isOk() || !client) {
        fprintf(stderr, "demo_app: no composer or allocator\n");
        return 1;
    }
    auto cb = ndk::SharedRefBase::make<Callback>();
    client->registerCallback(cb);
    int32_t config = 0, dw = 0, dh = 0;
    client->getActiveConfig(0, &config);
    client->getDisplayAttribute(0, config, DisplayAttribute::WIDTH, &dw);
    client->getDisplayAttribute(0, config, DisplayAttribute::HEIGHT, &dh);
    if (dw <= 0 || dh <= kNavBar) {
        fprintf(stderr, "demo_app: a display of %dx%d\n", dw, dh);
        return 1;
    }
    Picture pics[2];
    for (Picture &p : pics)
        if (!allocate(*allocator, p)) {
            fprintf(stderr, "demo_app: cannot allocate a picture\n");
            return 1;
        }
    int64_t bar, pic;
    client->createLayer(0, 2, &bar);
    client->createLayer(0, 2, &pic);
    client->setVsyncEnabled(0, true);
    const std::vector<uint32_t> bg = background();
    printf("demo_app: drawing %dx%d on a display of %dx%d\n", kW, kH, dw, dh);
    fflush(stdout);

    const int64_t start = now_ns();
    uint64_t seen = 0;
    for (long frame = 0;; frame++) {
        double t = (double)(now_ns() - start) / 1e9;
        if (seconds > 0 && t >= seconds) break;
        Picture &p = pics[frame % 2];
        wait_hold(p);
        draw(p, bg, t);

        std::vector<LayerCommand> layers;
        LayerCommand nav = layer(bar, Composition::SOLID_COLOR, {0, dh - kNavBar, dw, dh}, 0);
        nav.color = Color{0.1f, 0.1f, 0.1f, 1};
        layers.push_back(std::move(nav));
        LayerCommand l = layer(pic, Composition::DEVICE, {0, 0, kW * kScale, kH * kScale}, 1);
        l.buffer = Buffer{};
        l.buffer->slot = (int32_t)(frame % 2);
        if (!p.sent) l.buffer->handle = p.handle.dup();
        p.sent = true;
        l.sourceCrop = FRect{0, 0, (float)kW, (float)kH};
        l.blendMode = ParcelableBlendMode{BlendMode::NONE};
        l.planeAlpha = PlaneAlpha{1.0f};
        layers.push_back(std::move(l));

        DisplayCommand d;
        d.display = 0;
        d.layers = std::move(layers);
        d.presentOrValidateDisplay = true;
        std::vector<DisplayCommand> list;
        list.push_back(std::move(d));
        std::vector<CommandResultPayload> results;
        if (!client->executeCommands(list, &results).isOk()) {
            fprintf(stderr, "demo_app: the composer refused frame %ld\n", frame);
            return 1;
        }
        if (frame == 0) {
            printf("demo_app: first frame presented\n");
            fflush(stdout);
        }
        seen = cb->next(seen);
    }
    client->setVsyncEnabled(0, false);
    printf("demo_app: done\n");
    fflush(stdout);
    _exit(0);
}
