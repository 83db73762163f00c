// The composer and the allocator in one process, without a driver: display
// commands of a client straight into the layer state, the scene it
// publishes into a layer list of the test's own, and the frame buffer it
// draws. Buffers are memfds here (no runner, so no surfaces).
#include "common/screen_fb.h"
#include "hal/composer.h"
#include "hal/hal.h"

#include <aidl/android/hardware/graphics/allocator/IAllocator.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace aidl::android::hardware::graphics::composer3;
using namespace aidl::android::hardware::graphics::allocator;
using aidl::android::hardware::graphics::common::BufferUsage;

namespace {

constexpr int W = 32, H = 16;

struct Display : ::testing::Test {
    static tarvel_layer_list *list;
    static const tarvel_fb_header *fb;
    std::shared_ptr<IAllocator> alloc = std::static_pointer_cast<IAllocator>(tarvel_make_allocator());
    std::shared_ptr<Client> client = ndk::SharedRefBase::make<Client>();

    static void SetUpTestSuite() {
        kWidth = W, kHeight = H;
        std::string tmp = getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp";
        // The layer list as the service makes it, mapped as a reader maps it.
        std::string layers = tmp + "/hal-unit-composer.layers";
        unlink(layers.c_str());
        static layer_file file;
        ASSERT_TRUE(layers_open(file, layers.c_str(), W, H));
        g_layers = &file;
        list = (tarvel_layer_list *)mmap(nullptr, sizeof *list, PROT_READ | PROT_WRITE, MAP_SHARED,
                                         file.file.fd, 0);
        ASSERT_NE(list, MAP_FAILED);
        unlink(layers.c_str());
        std::string path = tmp + "/hal-unit-composer.fb";
        ASSERT_EQ(screen_open(path.c_str(), W, H), 0);
        int fd = open(path.c_str(), O_RDONLY);
        fb = (const tarvel_fb_header *)mmap(nullptr, tarvel_fb_size(W, H), PROT_READ, MAP_SHARED, fd, 0);
        close(fd);
        unlink(path.c_str());
    }
    void SetUp() override { list->heartbeat = 0; }

    NativeHandle buffer(int32_t format, int w, int h, const uint8_t *px) {
        BufferDescriptorInfo d;
        d.width = w, d.height = h, d.layerCount = 1;
        d.format = (aidl::android::hardware::graphics::common::PixelFormat)format;
        d.usage = (BufferUsage)0x333;
        AllocationResult r;
        EXPECT_TRUE(alloc->allocate2(d, 1, &r).isOk());
        tarvel_buffer_ints b = tarvel_buffer_from_ints(r.buffers[0].ints.data());
        size_t len = tarvel_buffer_data_size(b) + TARVEL_TRAILER_SIZE;
        auto *m =
            (uint8_t *)mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, r.buffers[0].fds[0].get(), 0);
        for (int i = 0; i < b.stride * h; i++) memcpy(m + 4 * i, px, 4);
        munmap(m, len);
        return std::move(r.buffers[0]);
    }
    static LayerCommand layer(int64_t id, Composition type, Rect frame, int32_t z) {
        LayerCommand c;
        c.layer = id;
        c.composition = ParcelableComposition{type};
        c.displayFrame = frame;
        c.z = ZOrder{z};
        c.planeAlpha = PlaneAlpha{1.0f};
        c.blendMode = ParcelableBlendMode{BlendMode::NONE};
        return c;
    }
    static LayerCommand colour(int64_t id, Rect frame, int32_t z, float r, float g, float b) {
        LayerCommand c = layer(id, Composition::SOLID_COLOR, frame, z);
        c.color = Color{r, g, b, 1};
        return c;
    }
    static void tag(LayerCommand &c, std::vector<std::vector<uint8_t>> blobs) {
        std::vector<std::optional<PerFrameMetadataBlob>> v;
        for (auto &b : blobs) v.push_back(PerFrameMetadataBlob{(PerFrameMetadataKey)0x54415256, b});
        c.perFrameMetadataBlob = std::move(v);
    }
    void present(std::vector<LayerCommand> &&layers, std::optional<ClientTarget> target = {}) {
        DisplayCommand d;
        d.layers = std::move(layers);
        d.clientTarget = std::move(target);
        d.presentDisplay = true;
        std::vector<DisplayCommand> cmds;
        cmds.push_back(std::move(d));
        std::vector<CommandResultPayload> results;
        ASSERT_TRUE(client->executeCommands(cmds, &results).isOk());
        EXPECT_TRUE(results.empty()) << "present alone answers nothing";
    }
    static std::array<int, 4> pixel(int x, int y) {
        const uint8_t *p = tarvel_fb_pixels(fb) + ((size_t)y * W + x) * 4;
        return {p[0], p[1], p[2], p[3]};
    }
    template <class... L> static std::vector<LayerCommand> cmds(L &&...l) {
        std::vector<LayerCommand> v;
        (v.push_back(std::move(l)), ...);
        return v;
    }
};
tarvel_layer_list *Display::list;
const tarvel_fb_header *Display::fb;

TEST_F(Display, ScenesInCompositionOrderUnderTheSeqlock) {
    uint32_t seq = list->seq;
    uint64_t scenes = list->scenes;
    LayerCommand a = colour(7, {0, 0, 8, 8}, 2, 1, 0, 0), b = colour(5, {4, 4, 12, 12}, 2, 0, 1, 0),
                 c = colour(9, {1, 2, 3, 4}, -1, 0, 0, 1);
    tag(a, {{1, 0, 0}});                     // three bytes: no tag
    tag(b, {{3, 0, 0, 0}, {4, 1, 0, 0, 9}}); // the last one holds
    present(cmds(std::move(a), std::move(b), std::move(c)));
    EXPECT_EQ(list->seq, seq + 2);
    EXPECT_EQ(list->scenes, scenes + 1);
    ASSERT_EQ(list->count, 3u);
    EXPECT_EQ(list->layers[0].id, 9);
    EXPECT_EQ(list->layers[1].id, 5) << "equal z: ascending id";
    EXPECT_EQ(list->layers[2].id, 7);
    EXPECT_EQ(list->layers[1].task, 0x104);
    EXPECT_EQ(list->layers[2].task, 0);
    const tarvel_scene_layer &r = list->layers[0];
    EXPECT_EQ(r.surface, 0u);
    EXPECT_EQ(r.frame[0], 1);
    EXPECT_EQ(r.frame[3], 4);
    EXPECT_EQ(r.color[2], 1.0f);
    EXPECT_EQ(r.blend, 1);
    EXPECT_EQ(r.width, 0) << "colour layers carry no buffer fields";
    // No reader: the same scene in the frame buffer, the top layer last.
    EXPECT_EQ(pixel(6, 6), (std::array<int, 4>{255, 0, 0, 255}));
    EXPECT_EQ(pixel(10, 10), (std::array<int, 4>{0, 255, 0, 255}));
    EXPECT_EQ(pixel(20, 10), (std::array<int, 4>{0, 0, 0, 255}));
}

TEST_F(Display, AtMost64RecordsTheLowestFirst) {
    std::vector<LayerCommand> l;
    for (int i = 0; i < 70; i++) l.push_back(colour(100 + i, {0, 0, 1, 1}, 70 - i, 0, 0, 0));
    present(std::move(l));
    ASSERT_EQ(list->count, 64u);
    EXPECT_EQ(list->layers[0].id, 169);
    EXPECT_EQ(list->layers[63].id, 106);
}

TEST_F(Display, SlotsKeepTheirBuffers) {
    const uint8_t red[4] = {255, 0, 0, 255};
    LayerCommand l = layer(1, Composition::DEVICE, {0, 0, W, H}, 0);
    l.buffer = Buffer{0, buffer(1, 4, 4, red), {}};
    l.sourceCrop = FRect{0, 0, 4, 4};
    present(cmds(std::move(l)));
    EXPECT_EQ(pixel(3, 3), (std::array<int, 4>{255, 0, 0, 255}));
    // A slot that was never given a handle: no buffer, nothing drawn.
    LayerCommand empty = layer(1, Composition::DEVICE, {0, 0, W, H}, 0);
    empty.buffer = Buffer{};
    empty.buffer->slot = 2;
    present(cmds(std::move(empty)));
    EXPECT_EQ(pixel(3, 3), (std::array<int, 4>{0, 0, 0, 255}));
    // Back to slot 0 without a handle: the buffer it holds.
    LayerCommand back = layer(1, Composition::DEVICE, {0, 0, W, H}, 0);
    back.buffer = Buffer{};
    present(cmds(std::move(back)));
    EXPECT_EQ(pixel(3, 3), (std::array<int, 4>{255, 0, 0, 255}));
    // Cleared slots are empty again.
    LayerCommand clear = layer(1, Composition::DEVICE, {0, 0, W, H}, 0);
    clear.bufferSlotsToClear = std::vector<int32_t>{0};
    present(cmds(std::move(clear)));
    EXPECT_EQ(pixel(3, 3), (std::array<int, 4>{0, 0, 0, 255}));
}

// A buffer that could be cut short while the composer holds it is never
// mapped: the allocator's buffers are sealed so that their owner cannot
// shrink them, a memfd that can still shrink is refused, and so is a
// handle whose ints claim more than its descriptor holds.
TEST_F(Display, ABufferThatCanBeCutShortIsNotMapped) {
    const uint8_t green[4] = {0, 255, 0, 255};
    NativeHandle h = buffer(1, 16, 16, green);
    errno = 0;
    EXPECT_NE(ftruncate(h.fds[0].get(), 100), 0) << "the allocator's buffer shrank";
    EXPECT_EQ(errno, EPERM);
    tarvel_buffer_ints b = tarvel_buffer_from_ints(h.ints.data());
    uint64_t total = tarvel_buffer_data_size(b) + TARVEL_TRAILER_SIZE;
    int fd = memfd_create("unsealed", MFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, (off_t)total), 0);
    std::vector<uint8_t> px(total);
    ASSERT_EQ(pread(h.fds[0].get(), px.data(), total, 0), (ssize_t)total);
    ASSERT_EQ(pwrite(fd, px.data(), total, 0), (ssize_t)total);
    NativeHandle unsealed;
    unsealed.fds.emplace_back(fd);
    unsealed.ints = h.ints;
    NativeHandle longer = h.dup();
    tarvel_put_u64(b.data_size_lo, b.data_size_hi, tarvel_buffer_data_size(b) + TARVEL_BUFFER_ALIGN);
    tarvel_buffer_to_ints(b, longer.ints.data());
    auto show = [&](NativeHandle &&buffer) {
        LayerCommand l = layer(2, Composition::DEVICE, {0, 0, W, H}, 0);
        l.buffer = Buffer{0, std::move(buffer), {}};
        l.sourceCrop = FRect{0, 0, 16, 16};
        present(cmds(std::move(l)));
        return pixel(5, 5);
    };
    EXPECT_EQ(show(std::move(unsealed)), (std::array<int, 4>{0, 0, 0, 255})) << "an unsealed memfd";
    EXPECT_EQ(show(std::move(longer)), (std::array<int, 4>{0, 0, 0, 255})) << "ints beyond the descriptor";
    EXPECT_EQ(show(std::move(h)), (std::array<int, 4>{0, 255, 0, 255})) << "the allocator's buffer";
}

TEST_F(Display, AFreshHeartbeatStopsTheCompositing) {
    present(cmds(colour(3, {0, 0, W, H}, 0, 0, 0, 1)));
    uint32_t counter = fb->counter;
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    uint64_t now = (uint64_t)t.tv_sec * 1000000000 + (uint64_t)t.tv_nsec;
    list->heartbeat = now;
    present(cmds(colour(3, {0, 0, W, H}, 0, 1, 0, 0)));
    EXPECT_EQ(fb->counter, counter) << "the Mac side draws";
    EXPECT_EQ(list->layers[0].color[0], 1.0f) << "and is given the scene";
    for (uint64_t beat : {now - 1500000000ull, now + 1500000000ull}) {
        list->heartbeat = beat;
        present(cmds(colour(3, {0, 0, W, H}, 0, 0, 1, 0)));
        EXPECT_EQ(fb->counter, ++counter) << "a heartbeat 1.5 s off is nobody";
    }
}

// Client composition: the client target stands in for the client-composed
// layers, at their lowest z, over the whole display.
TEST_F(Display, TheClientTargetShowsClientComposition) {
    const uint8_t grey[4] = {100, 100, 100, 255};
    LayerCommand below = colour(10, {0, 0, W, H}, 0, 1, 0, 0);
    LayerCommand a = layer(11, Composition::CLIENT, {2, 2, 6, 6}, 3),
                 b = layer(12, Composition::CLIENT, {8, 1, 9, 9}, 5);
    LayerCommand above = colour(13, {0, 0, 1, 1}, 4, 0, 0, 1);
    ClientTarget target;
    target.buffer = Buffer{0, buffer(1, W, H, grey), {}};
    present(cmds(std::move(below), std::move(a), std::move(b), std::move(above)), std::move(target));
    EXPECT_EQ(pixel(20, 12), (std::array<int, 4>{100, 100, 100, 255})) << "the target covers the display";
    EXPECT_EQ(pixel(0, 0), (std::array<int, 4>{0, 0, 255, 255})) << "a layer above the target";
    // Without client layers the target is left out.
    present(cmds(layer(11, Composition::DEVICE, {2, 2, 6, 6}, 3),
                 layer(12, Composition::DEVICE, {8, 1, 9, 9}, 5)));
    EXPECT_EQ(pixel(20, 12), (std::array<int, 4>{255, 0, 0, 255}));
}

} // namespace

namespace {

std::string scratch_path(const char *name) {
    return std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/" + name;
}

uint64_t file_size(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 ? (uint64_t)st.st_size : 0;
}

// A layer list that was there (a reader may have it mapped and may have
// taken scenes) is emptied in place under its sequence word at the next
// start, never cut; the reader's words stay.
TEST(LayerFile, AListThatWasThereIsResetInPlace) {
    std::string path = scratch_path("hal-unit-reset.layers");
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, TARVEL_LAYERS_SIZE + 100), 0);
    auto *l = (tarvel_layer_list *)mmap(nullptr, TARVEL_LAYERS_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(l, MAP_FAILED);
    tarvel_layers_init(l, 640, 480);
    l->seq = 0x1ff, l->count = 3, l->scenes = 9, l->heartbeat = 1234;
    l->layers[2].id = 77;
    l->reader_taken = 0x1fe, l->reader_done = 0x1fc;
    layer_file f;
    ASSERT_TRUE(layers_open(f, path.c_str(), W, H));
    EXPECT_EQ(file_size(fd), TARVEL_LAYERS_SIZE + 100) << "never shrunk";
    EXPECT_EQ(l->seq, 0x200u) << "a scene of no layers after the odd word it was left with";
    EXPECT_EQ(l->count, 0u);
    EXPECT_EQ(l->scenes, 0u);
    EXPECT_EQ(l->layers[2].id, 0);
    EXPECT_EQ(l->width, (uint32_t)W);
    EXPECT_EQ(l->magic, TARVEL_LAYERS_MAGIC);
    EXPECT_EQ(l->heartbeat, 1234u);
    EXPECT_EQ(l->reader_taken, 0x1feu);
    uint32_t s = layers_begin(f);
    EXPECT_EQ(s, 0x201u);
    EXPECT_EQ(layers_end(f, s, 0), 0x202u);
    EXPECT_EQ(l->seq, 0x202u);
    EXPECT_EQ(l->scenes, 1u);
    close(f.file.fd);
    // A new list starts at 0 and takes its first scene at 2.
    ASSERT_EQ(ftruncate(fd, 0), 0);
    munmap(l, TARVEL_LAYERS_SIZE);
    layer_file g;
    ASSERT_TRUE(layers_open(g, path.c_str(), W, H));
    l = (tarvel_layer_list *)mmap(nullptr, TARVEL_LAYERS_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    EXPECT_EQ(l->seq, 0u);
    EXPECT_EQ(layers_end(g, layers_begin(g), 0), 2u);
    EXPECT_EQ(l->scenes, 1u);
    munmap(l, TARVEL_LAYERS_SIZE);
    close(g.file.fd);
    close(fd);
    unlink(path.c_str());
}

// A list that another process cut short, to nothing or to nothing and back,
// is whole again with its header at the next scene; nothing of it is mapped
// here, so the cut costs the service nothing.
TEST(LayerFile, ACutListIsWholeAgainAtTheNextScene) {
    std::string path = scratch_path("hal-unit-cut.layers");
    unlink(path.c_str());
    layer_file f;
    ASSERT_TRUE(layers_open(f, path.c_str(), W, H));
    for (bool back : {false, true}) {
        uint32_t s = layers_begin(f);
        f.mine.layers[0].id = 5;
        uint32_t even = layers_end(f, s, 1);
        ASSERT_EQ(ftruncate(f.file.fd, 0), 0);
        if (back) {
            ASSERT_EQ(ftruncate(f.file.fd, TARVEL_LAYERS_SIZE), 0);
        }
        EXPECT_EQ(layers_heartbeat(f), 0u) << "what is cut reads as zero";
        s = layers_begin(f);
        EXPECT_EQ(s, even + 1);
        layers_end(f, s, 1);
        EXPECT_EQ(file_size(f.file.fd), TARVEL_LAYERS_SIZE);
        tarvel_layer_list copy;
        ASSERT_EQ(pread(f.file.fd, &copy, sizeof copy, 0), (ssize_t)sizeof copy);
        EXPECT_EQ(copy.magic, TARVEL_LAYERS_MAGIC);
        EXPECT_EQ(copy.width, (uint32_t)W);
        EXPECT_EQ(copy.seq, even + 2);
        EXPECT_EQ(copy.count, 1u);
        EXPECT_EQ(copy.layers[0].id, 5);
    }
    close(f.file.fd);
    unlink(path.c_str());
}

} // namespace
