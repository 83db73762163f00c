// The composer: one display with one configuration, the layer state that the
// surface flinger's display commands set, the buffers of every slot mapped
// read-only once they are known to lie inside their descriptors, and the
// vsync thread of each client.
#include "hal/composer.h"

#include "common/vsync.h"
#include "hal/hal.h"
#include "hal/runner_calls.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

using namespace composer3;
using ndk::ScopedAStatus;

namespace {

// Serves one display, number 0, to the surface flinger. Most queries give fixed answers or refuse;
// the work is in executeCommands, which for each command applies the layer changes through
// updateLayer, maps new buffers through mapBuffer and then calls compose, all in one hold of
// mMutex. registerCallback announces the display and starts vsyncLoop, which reports refreshes
// through the same callback until the destructor wakes it. Mappings and converted surfaces are
// freed by hand wherever a slot, a layer or the client goes away.
constexpr int32_t kConfig = 1;
// The DPI attributes are counted in dots per thousand inches, so 160 dpi is 160000 here, while
// getDisplayConfigurations gives the same density as 160.0.
constexpr int32_t kDpi = 160000;
constexpr uint32_t kTaskKey = 0x54415256; // "TARV"

ScopedAStatus composer_error(int32_t e) {
    return ScopedAStatus::fromServiceSpecificError(e);
}
ScopedAStatus bad_display() {
    return composer_error(IComposerClient::EX_BAD_DISPLAY);
}
ScopedAStatus unsupported() {
    return composer_error(IComposerClient::EX_UNSUPPORTED);
}

// Buffers a client sends that this composer cannot take: logged the first
// times only, since a client may send them with every frame.
std::atomic<int> g_refusals{0};
// Shared by every refusal in mapBuffer and by all clients: after 20 messages of whichever kind,
// further refusals are silent, though the buffers are still refused.
constexpr int REFUSALS_LOGGED = 20;

} // namespace

// ---- Composer ----

ScopedAStatus Composer::createClient(std::shared_ptr<IComposerClient> *client) {
    *client = ndk::SharedRefBase::make<Client>();
    COMPOSER_LOG("client created\n");
    return ScopedAStatus::ok();
}

ScopedAStatus Composer::getCapabilities(std::vector<Capability> *caps) {
    // An empty list promises no optional behaviour, so the caller may not count on any.
    caps->clear();
    return ScopedAStatus::ok();
}

std::shared_ptr<ndk::ICInterface> tarvel_make_composer() {
    return ndk::SharedRefBase::make<Composer>();
}

const char *tarvel_composer_descriptor() {
    return IComposer::descriptor;
}

// ---- Client: display queries ----

Client::Client() {
    // Non-blocking, so the destructor's write cannot hang. The descriptor is made before any
    // thread exists and is polled by vsyncLoop.
    mWake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

// The vsync thread holds no reference to its client: it is told to end and
// joined before the client goes away.
Client::~Client() {
    // The thread is joinable only if registerCallback has started it. The join has to come before
    // everything below, because the loop polls mWake and logBuffers walks mLayers.
    if (mVsync.joinable()) {
        // An eventfd takes writes of exactly eight bytes, and any non-zero value makes it
        // readable, which ends the loop's ppoll.
        uint64_t one = 1;
        (void)!write(mWake, &one, sizeof one);
        mVsync.join();
    }
    if (mWake >= 0) close(mWake);
    // Neither Mapped nor Copy frees anything when destroyed, so each mapping and surface is
    // released here by hand. The client target's slots are covered too, as its state is an entry
    // of mLayers.
    for (auto &e : mLayers) {
        for (auto &s : e.second.slots)
            if (s.second.addr) munmap((void *)s.second.addr, s.second.len);
        for (auto &c : e.second.converted) tarvel_copy_release(c);
    }
    for (auto &c : mTargetCopies) tarvel_copy_release(c);
}

// Only hands out a number, which needs no lock. The state appears in mLayers when the first
// command names the layer, and the slot count is ignored because slots are a map that grows with
// use.
ScopedAStatus Client::createLayer(int64_t display, int32_t, int64_t *layer) {
    if (display != 0) return bad_display();
    *layer = (int64_t)mNextLayer.fetch_add(1);
    COMPOSER_LOG("layer %ld created\n", (long)*layer);
    return ScopedAStatus::ok();
}

// Agrees with getMaxVirtualDisplayCount, which reports 0. Since no virtual display can exist,
// destroyVirtualDisplay calls every number a bad display.
ScopedAStatus Client::createVirtualDisplay(int32_t, int32_t, PixelFormat, int32_t, Unsupported *) {
    return composer_error(IComposerClient::EX_NO_RESOURCES);
}

ScopedAStatus Client::destroyLayer(int64_t display, int64_t layer) {
    if (display != 0) return bad_display();
    std::lock_guard<std::mutex> l(mMutex);
    auto it = mLayers.find(layer);
    // A layer that was created but never named in a command has no state, so an unknown id counts
    // as success.
    if (it == mLayers.end()) return ScopedAStatus::ok();
    // Unmapping comes before the erase: the map entry holds the only record of the addresses.
    for (auto &s : it->second.slots)
        if (s.second.addr) munmap((void *)s.second.addr, s.second.len);
    for (auto &c : it->second.converted) tarvel_copy_release(c);
    mLayers.erase(it);
    COMPOSER_LOG("layer %lld destroyed\n", (long long)layer);
    return ScopedAStatus::ok();
}

ScopedAStatus Client::destroyVirtualDisplay(int64_t) {
    return bad_display();
}

ScopedAStatus Client::getActiveConfig(int64_t display, int32_t *config) {
    if (display != 0) return bad_display();
    *config = kConfig;
    return ScopedAStatus::ok();
}

ScopedAStatus Client::getColorModes(int64_t display, std::vector<ColorMode> *modes) {
    if (display != 0) return bad_display();
    *modes = {ColorMode::NATIVE};
    return ScopedAStatus::ok();
}

ScopedAStatus Client::getDataspaceSaturationMatrix(Dataspace, std::vector<float> *m) {
    m->assign(16, 0.0f);
    // Steps of 5 walk the diagonal of a 4x4 matrix, elements 0, 5, 10 and 15, which gives the
    // identity: no saturation change for any dataspace.
    for (int i = 0; i < 4; i++) (*m)[i * 5] = 1.0f;
    return ScopedAStatus::ok();
}

ScopedAStatus Client::getDisplayAttribute(int64_t display, int32_t config, DisplayAttribute attribute,
                                          int32_t *value) {
    if (display != 0) return bad_display();
    if (config != kConfig) return composer_error(IComposerClient::EX_BAD_CONFIG);
    switch (attribute) {
    case DisplayAttribute::WIDTH:
        *value = kWidth;
        break;
    case DisplayAttribute::HEIGHT:
        *value = kHeight;
        break;
    case DisplayAttribute::VSYNC_PERIOD:
        *value = (int32_t)TARVEL_VSYNC_PERIOD_NS;
        break;
    case DisplayAttribute::DPI_X:
    case DisplayAttribute::DPI_Y:
        *value = kDpi;
        break;
    case DisplayAttribute::CONFIG_GROUP:
        *value = 0;
        break;
    // An attribute not known here still succeeds, with -1 as its value.
    default:
        *value = -1;
    }
    return ScopedAStatus::ok();
}

ScopedAStatus Client::getDisplayCapabilities(int64_t display, std::vector<DisplayCapability> *caps) {
    if (display != 0) return bad_display();
    caps->clear();
    return ScopedAStatus::ok();
}

ScopedAStatus Client::getDisplayConfigs(int64_t display, std::vector<int32_t> *configs) {
    if (display != 0) return bad_display();
    *configs = {kConfig};
    return ScopedAStatus::ok();
}

ScopedAStatus Client::getDisplayConnectionType(int64_t display, DisplayConnectionType *type) {
    if (display != 0) return bad_display();
    *type = DisplayConnectionType::INTERNAL;
    return ScopedAStatus::ok();
}

ScopedAStatus Client::getDisplayIdentificationData(int64_t display, Unsupported *) {
    return display != 0 ? bad_display() : unsupported();
}

ScopedAStatus Client::getDisplayName(int64_t display, std::string *name) {
    if (display != 0) return bad_display();
    *name = "Tarvel";
    return ScopedAStatus::ok();
}

ScopedAStatus Client::getDisplayVsyncPeriod(int64_t display, int32_t *period) {
    if (display != 0) return bad_display();
    *period = (int32_t)TARVEL_VSYNC_PERIOD_NS;
    return ScopedAStatus::ok();
}

ScopedAStatus Client::getDisplayedContentSample(int64_t, int64_t, int64_t, Unsupported *) {
    return unsupported();
}

ScopedAStatus Client::getDisplayedContentSamplingAttributes(int64_t, Unsupported *) {
    return unsupported();
}

ScopedAStatus Client::getDisplayPhysicalOrientation(int64_t display, Transform *orientation) {
    if (display != 0) return bad_display();
    *orientation = Transform::NONE;
    return ScopedAStatus::ok();
}

ScopedAStatus Client::getHdrCapabilities(int64_t display, HdrCapabilities *caps) {
    if (display != 0) return bad_display();
    *caps = HdrCapabilities{};
    return ScopedAStatus::ok();
}

ScopedAStatus Client::getMaxVirtualDisplayCount(int32_t *count) {
    *count = 0;
    return ScopedAStatus::ok();
}

// The TARV key is taken without being listed.
ScopedAStatus Client::getPerFrameMetadataKeys(int64_t display, std::vector<PerFrameMetadataKey> *keys) {
    if (display != 0) return bad_display();
    keys->clear();
    return ScopedAStatus::ok();
}

ScopedAStatus Client::getReadbackBufferAttributes(int64_t, Unsupported *) {
    return unsupported();
}

ScopedAStatus Client::getReadbackBufferFence(int64_t, ndk::ScopedFileDescriptor *) {
    return unsupported();
}

ScopedAStatus Client::getRenderIntents(int64_t display, ColorMode, std::vector<RenderIntent> *intents) {
    if (display != 0) return bad_display();
    *intents = {RenderIntent::COLORIMETRIC};
    return ScopedAStatus::ok();
}

ScopedAStatus Client::getSupportedContentTypes(int64_t display, std::vector<ContentType> *types) {
    if (display != 0) return bad_display();
    types->clear();
    return ScopedAStatus::ok();
}

ScopedAStatus Client::getDisplayDecorationSupport(int64_t display,
                                                  std::optional<DisplayDecorationSupport> *s) {
    if (display != 0) return bad_display();
    // An empty optional says that there is no decoration support; the call itself succeeds.
    s->reset();
    return ScopedAStatus::ok();
}

ScopedAStatus Client::setActiveConfig(int64_t display, int32_t config) {
    if (display != 0) return bad_display();
    // Choosing the one configuration changes nothing, so there is no state to store; any other
    // number is refused.
    return config == kConfig ? ScopedAStatus::ok() : composer_error(IComposerClient::EX_BAD_CONFIG);
}

ScopedAStatus Client::setActiveConfigWithConstraints(int64_t display, int32_t config,
                                                     const VsyncPeriodChangeConstraints &,
                                                     VsyncPeriodChangeTimeline *timeline) {
    if (display != 0) return bad_display();
    // The timeline set below says that the change has applied as of now and that no extra frame is
    // needed, which holds because the configuration is already the active one.
    if (config != kConfig) return composer_error(IComposerClient::EX_BAD_CONFIG);
    *timeline = {tarvel_now_ns(), false, 0};
    return ScopedAStatus::ok();
}

ScopedAStatus Client::setBootDisplayConfig(int64_t display, int32_t) {
    return display != 0 ? bad_display() : unsupported();
}
ScopedAStatus Client::clearBootDisplayConfig(int64_t display) {
    return display != 0 ? bad_display() : unsupported();
}
ScopedAStatus Client::getPreferredBootDisplayConfig(int64_t display, int32_t *) {
    return display != 0 ? bad_display() : unsupported();
}
ScopedAStatus Client::setAutoLowLatencyMode(int64_t display, bool) {
    return display != 0 ? bad_display() : unsupported();
}
ScopedAStatus Client::setClientTargetSlotCount(int64_t display, int32_t) {
    // Accepted and ignored: the client target's slots live in the same kind of growing map as a
    // layer's.
    return display != 0 ? bad_display() : ScopedAStatus::ok();
}
ScopedAStatus Client::setColorMode(int64_t display, ColorMode, RenderIntent) {
    return display != 0 ? bad_display() : ScopedAStatus::ok();
}
ScopedAStatus Client::setContentType(int64_t display, ContentType) {
    return display != 0 ? bad_display() : ScopedAStatus::ok();
}
ScopedAStatus Client::setDisplayedContentSamplingEnabled(int64_t, bool, FormatColorComponent, int64_t) {
    return unsupported();
}

ScopedAStatus Client::setPowerMode(int64_t display, PowerMode mode) {
    if (display != 0) return bad_display();
    // The mode is logged and not kept, so it does not stop the vsync thread or the presents.
    COMPOSER_LOG("power mode %d\n", (int)mode);
    return ScopedAStatus::ok();
}

ScopedAStatus Client::setReadbackBuffer(int64_t, const NativeHandle &, const ndk::ScopedFileDescriptor &) {
    return unsupported();
}

ScopedAStatus Client::setVsyncEnabled(int64_t display, bool enabled) {
    if (display != 0) return bad_display();
    // Only opens or shuts the gate that vsyncLoop tests before its callback. The loop goes on
    // keeping time while this is off.
    mVsyncEnabled.store(enabled);
    return ScopedAStatus::ok();
}

ScopedAStatus Client::setIdleTimerEnabled(int64_t display, int32_t) {
    return display != 0 ? bad_display() : unsupported();
}
ScopedAStatus Client::getOverlaySupport(Unsupported *) {
    return unsupported();
}
ScopedAStatus Client::getHdrConversionCapabilities(std::vector<Unsupported> *) {
    return unsupported();
}
ScopedAStatus Client::setHdrConversionStrategy(aidl::android::hardware::graphics::common::Hdr *) {
    return unsupported();
}
ScopedAStatus Client::setRefreshRateChangedCallbackDebugEnabled(int64_t display, bool) {
    return display != 0 ? bad_display() : ScopedAStatus::ok();
}

ScopedAStatus Client::getDisplayConfigurations(int64_t display, int32_t,
                                               std::vector<DisplayConfiguration> *c) {
    if (display != 0) return bad_display();
    // Must agree with getDisplayAttribute: the same id, size, period and group, with the density
    // in plain dpi.
    DisplayConfiguration d;
    d.configId = kConfig;
    d.width = kWidth;
    d.height = kHeight;
    d.dpi = Dpi{160.0f, 160.0f};
    d.configGroup = 0;
    d.vsyncPeriod = (int32_t)TARVEL_VSYNC_PERIOD_NS;
    *c = {d};
    return ScopedAStatus::ok();
}

ScopedAStatus Client::notifyExpectedPresent(int64_t, const ClockMonotonicTimestamp &, int32_t) {
    return ScopedAStatus::ok();
}
ScopedAStatus Client::startHdcpNegotiation(int64_t) {
    return ScopedAStatus::ok();
}
ScopedAStatus Client::getMaxLayerPictureProfiles(int64_t, int32_t *) {
    return unsupported();
}
ScopedAStatus Client::getLuts(int64_t) {
    return unsupported();
}

// ---- Client: display commands ----

ScopedAStatus Client::executeCommands(const std::vector<DisplayCommand> &commands,
                                      std::vector<CommandResultPayload> *results) {
    results->clear();
    for (const DisplayCommand &cmd : commands) {
        // Both kinds of request present at once. The second is answered with PRESENTED below, so
        // its caller has no separate validate step to make.
        bool present = cmd.presentDisplay || cmd.presentOrValidateDisplay;
        {
            // Held from the first layer update through compose, so no other thread sees a
            // half-applied command. It is let go between commands.
            std::lock_guard<std::mutex> l(mMutex);
            // Layer updates and the client target go in before compose, which therefore works on
            // the state as this command leaves it.
            for (const LayerCommand &lc : cmd.layers) updateLayer(lc);
            if (cmd.clientTarget) {
                // The client target is kept as one more layer under its reserved id, so it shares
                // mapBuffer and the slot handling. The brackets create the entry the first time.
                mapBuffer(mLayers[kClientTarget], cmd.clientTarget->buffer, kClientTarget);
                mClientTargets++;
            }
            if (present) compose();
        }
        if (cmd.presentOrValidateDisplay)
            results->push_back({PresentOrValidate{cmd.display, PresentOrValidate::Result::PRESENTED}});
        if (present) {
            // Counted outside the lock, which is fine for an atomic. The log takes the first 3
            // frames, each 600th, and any frame that brought layer updates.
            uint64_t n = ++mFrames;
            if (n <= 3 || n % 600 == 0 || !cmd.layers.empty())
                COMPOSER_LOG("frame %ld presented (%zu layer updates in this command)\n", (long)n,
                             cmd.layers.size());
        }
    }
    return ScopedAStatus::ok();
}

void Client::updateLayer(const LayerCommand &cmd) {
    // Creates the state on a layer's first command. After that only the fields present in a
    // command are written, so an absent one keeps its earlier value. The caller holds mMutex.
    LayerState &s = mLayers[cmd.layer];
    // Clearing runs before the new buffer is mapped, so a command that clears a slot and fills it
    // again ends with the new buffer in place.
    if (cmd.bufferSlotsToClear)
        for (int32_t slot : *cmd.bufferSlotsToClear) {
            auto it = s.slots.find(slot);
            if (it == s.slots.end()) continue;
            // A refused buffer leaves an entry with no address, so there may be nothing to unmap.
            if (it->second.addr) munmap((void *)it->second.addr, it->second.len);
            // If the cleared slot was the current one, shown() finds nothing until a buffer
            // arrives.
            s.slots.erase(it);
        }
    if (cmd.buffer) mapBuffer(s, *cmd.buffer, cmd.layer);
    if (cmd.composition) s.type = (int32_t)cmd.composition->composition;
    if (cmd.displayFrame) {
        const Rect &r = *cmd.displayFrame;
        s.frame[0] = r.left, s.frame[1] = r.top, s.frame[2] = r.right, s.frame[3] = r.bottom;
    }
    if (cmd.sourceCrop) {
        const FRect &r = *cmd.sourceCrop;
        s.crop[0] = r.left, s.crop[1] = r.top, s.crop[2] = r.right, s.crop[3] = r.bottom;
    }
    // Blob entries are optional, so null ones are passed over below, as are other keys and blobs
    // under 4 bytes. The task number is read low byte first: bytes 01 02 00 00 give 0x0201, or
    // 513.
    if (cmd.z) s.z = cmd.z->z;
    if (cmd.perFrameMetadataBlob)
        for (const auto &blob : *cmd.perFrameMetadataBlob)
            if (blob && (uint32_t)blob->key == kTaskKey && blob->blob.size() >= 4)
                s.task = (int32_t)((uint32_t)blob->blob[0] | (uint32_t)blob->blob[1] << 8 |
                                   (uint32_t)blob->blob[2] << 16 | (uint32_t)blob->blob[3] << 24);
    if (cmd.blendMode) s.blend = (int32_t)cmd.blendMode->blendMode;
    if (cmd.planeAlpha) s.alpha = cmd.planeAlpha->alpha;
    if (cmd.transform) s.transform = (int32_t)cmd.transform->transform;
    if (cmd.color) {
        const Color &c = *cmd.color;
        s.color[0] = c.r, s.color[1] = c.g, s.color[2] = c.b, s.color[3] = c.a;
    }
}

// A buffer is mapped only once its ints are known to describe memory that
// lies inside its descriptor, so that nothing read later can fall outside.
void Client::mapBuffer(LayerState &s, const Buffer &buffer, int64_t layer) {
    // Set before the handle is looked at: a buffer without a handle means the one already mapped
    // in that slot, so switching slots costs no new mapping.
    s.current = buffer.slot;
    if (!buffer.handle) return;
    Mapped &m = s.slots[buffer.slot];
    // The slot's old mapping goes first, and the reset below clears its address. Every early
    // return after this leaves the slot empty, so shown() gives null and not a stale pointer.
    if (m.addr) munmap((void *)m.addr, m.len);
    m = Mapped{};
    const NativeHandle &h = *buffer.handle;
    // The tests run in this order because fds[0] and ints[0] may be read only once the lists are
    // known to be long enough.
    bool ours = !h.fds.empty() && h.ints.size() >= TARVEL_BUFFER_NUM_INTS &&
                (uint32_t)h.ints[0] == TARVEL_BUFFER_MAGIC && h.fds[0].get() >= 0;
    if (!ours) {
        if (g_refusals.fetch_add(1) < REFUSALS_LOGGED)
            COMPOSER_LOG("layer %lld: a buffer that is not ours\n", (long long)layer);
        return;
    }
    tarvel_buffer_ints b = tarvel_buffer_from_ints(h.ints.data());
    int fd = h.fds[0].get();
    // A surface's memory is the runner's and keeps its size; any other
    // descriptor is read through the mapping for as long as the slot holds
    // it, so its owner must not be able to cut it short (a read past the end
    // would end this process): the allocator seals its memfds. The seal is
    // looked at before the size, which it then keeps.
    uint32_t surface = tarvel_call_surface_id(fd);
    // 0 means that the descriptor is not a surface, and only then is a seal required. A descriptor
    // that cannot carry seals makes fcntl return -1 and is refused like an unsealed one.
    if (!surface) {
        int seals = fcntl(fd, F_GET_SEALS);
        if (seals < 0 || !(seals & F_SEAL_SHRINK)) {
            if (g_refusals.fetch_add(1) < REFUSALS_LOGGED)
                COMPOSER_LOG("layer %lld: a buffer whose memory can shrink (not sealed)\n", (long long)layer);
            return;
        }
    }
    struct stat st;
    // A failed fstat counts as a file that is too short, so an unknown size is never taken for
    // enough.
    tarvel_buffer_fault f =
        fstat(fd, &st) == 0 ? tarvel_buffer_check(b, (uint64_t)st.st_size) : TARVEL_BUFFER_SHORT_FILE;
    if (f != TARVEL_BUFFER_OK) {
        if (g_refusals.fetch_add(1) < REFUSALS_LOGGED)
            COMPOSER_LOG("layer %lld: a buffer with %s\n", (long long)layer, tarvel_buffer_fault_text(f));
        return;
    }
    // The length comes from the ints just checked: the pixel data with the trailer right behind
    // it, both in one mapping.
    size_t len = (size_t)(tarvel_buffer_data_size(b) + TARVEL_TRAILER_SIZE);
    // Shared, so later writes by the buffer's owner show through without mapping again. The
    // mapping outlives the caller's descriptor, so the handle need not be kept.
    void *addr = mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, 0);
    if (addr == MAP_FAILED) {
        COMPOSER_LOG("layer %lld: cannot map its buffer\n", (long long)layer);
        return;
    }
    // The slot is filled only at the end, once every check and the mapping have succeeded; a
    // non-null address is what marks it usable.
    m.addr = (const uint8_t *)addr;
    m.len = len;
    m.ints = b;
    m.surface = surface;
}

// ---- Client: callback and vsync ----

ScopedAStatus Client::registerCallback(const std::shared_ptr<IComposerCallback> &callback) {
    {
        std::lock_guard<std::mutex> l(mMutex);
        mCallback = callback;
    }
    COMPOSER_LOG("callback registered; announcing display %lld\n", 0ll);
    // Called without the lock: the mutex is not recursive, so a callback that led back into this
    // client on the same thread would deadlock. On the first registration it also runs before the
    // thread starts, so the hotplug precedes any vsync.
    if (callback) callback->onHotplug(0, true);
    std::lock_guard<std::mutex> l(mMutex);
    // A second registration replaces the callback and keeps the running thread. The test is made
    // under the lock so that two calls cannot both start one.
    if (!mVsync.joinable()) mVsync = std::thread(&Client::vsyncLoop, this);
    return ScopedAStatus::ok();
}

void Client::logBuffers() {
    long layers, slots = 0, idle = 0;
    uint64_t bytes = 0;
    {
        // Takes the lock itself, so it must not be called with mMutex held.
        std::lock_guard<std::mutex> l(mMutex);
        // Includes the client target's entry once it exists.
        layers = (long)mLayers.size();
        for (auto &e : mLayers)
            for (auto &s : e.second.slots) {
                if (!s.second.addr) continue;
                slots++;
                bytes += s.second.len;
                // Adds 1 for a mapped buffer whose slot is not the layer's current one: with slots
                // 0, 1 and 2 mapped and 1 current, the layer adds 2.
                idle += s.first != e.second.current;
            }
    }
    // The shift by 20 divides by 1048576 and rounds down, so 33554432 bytes print as 32 MB.
    COMPOSER_LOG("buffers: %ld layers, %ld buffers mapped (%ld MB), %ld of them in a slot not shown now\n",
                 layers, slots, (long)(bytes >> 20), idle);
}

void Client::vsyncLoop() {
    // Opened for reading first: a non-blocking open for writing fails on a FIFO that has no
    // reader, so the writer below depends on this order.
    int fifo = open(TARVEL_VSYNC_PATH, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fifo < 0) {
        COMPOSER_LOG("vsync: %s\n", "a timer");
    } else {
        // A writer of our own, kept for the process's life, so that the FIFO
        // never reports its end when the display app goes away.
        static int keep = open(TARVEL_VSYNC_PATH, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        (void)keep;
        COMPOSER_LOG("vsync: %s\n",
                     "the Mac display's refreshes when they come (/dev/tarvel_vsync), else a timer");
    }
    tarvel_vsync v;
    vsync_init(&v, tarvel_now_ns());
    for (;;) {
        int64_t wait = vsync_wait(&v, tarvel_now_ns());
        // The wake descriptor comes first so that it can be polled alone when there is no FIFO.
        pollfd p[2] = {{mWake, POLLIN, 0}, {fifo, POLLIN, 0}};
        // Splits nanoseconds into whole seconds and the rest: 16666667 becomes 0 s and 16666667
        // ns.
        timespec ts{wait / 1000000000, wait % 1000000000};
        int n = ppoll(p, fifo >= 0 ? 2 : 1, &ts, nullptr);
        // Only the destructor writes to mWake. Leaving at once keeps its join short.
        if (n > 0 && p[0].revents) break;
        bool have = false;
        uint64_t stamp = 0;
        if (n > 0 && fifo >= 0 && (p[1].revents & POLLIN)) {
            uint8_t buf[128];
            ssize_t r;
            // Reads until the pipe is empty, when read returns -1, or gives fewer than 8 bytes.
            // Stamps that piled up thus cause one round and not one each, and a later read
            // replaces what an earlier one found.
            while ((r = read(fifo, buf, sizeof buf)) >= 8)
                have = tarvel_vsync_last_stamp(buf, (size_t)r, &stamp);
        }
        int64_t now = tarvel_now_ns(), t;
        // False means that nothing is due yet: go back and work out a new wait. Otherwise t is the
        // time to report.
        if (!vsync_round(&v, now, have, stamp, &t)) continue;
        if (vsync_stats_due(&v, now)) {
            char line[512];
            vsync_stats_line(&v, now, line, sizeof line);
            COMPOSER_LOG("%s\n", line);
            // Safe to lock in there, as this thread holds no lock at this point.
            logBuffers();
        }
        if (mVsyncEnabled.load()) {
            std::shared_ptr<IComposerCallback> cb;
            {
                std::lock_guard<std::mutex> l(mMutex);
                // The copy keeps the callback alive if another is registered meanwhile, and lets
                // the call below run without the lock, so a slow receiver does not hold up
                // commands.
                cb = mCallback;
            }
            if (cb) cb->onVsync(0, t, (int32_t)v.period);
        }
    }
    if (fifo >= 0) close(fifo);
}
