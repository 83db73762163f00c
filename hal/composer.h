// The composer: the service object, and one client per surface flinger with
// its display, layer state, display commands, vsync thread and the scene it
// publishes on every present.
#pragma once
#include "common/gfx_buffer.h"
#include "hal/screen.h"
#include "hal/vsync.h"

#include <aidl/android/hardware/graphics/composer3/IComposer.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace composer3 = aidl::android::hardware::graphics::composer3;

// Declares the service object, which only makes clients, and the client that does the work.
// Display commands enter through executeCommands, change the LayerState entries in mLayers and, on
// a present, go on to compose. mMutex guards the layers, the callback and the scene state, since
// binder calls and the vsync thread both reach into the client; the atomics are used without it.
// Mapped and Copy are plain records that own memory without freeing it, so whoever drops one must
// release it first.
class Composer : public composer3::BnComposer {
  public:
    ndk::ScopedAStatus createClient(std::shared_ptr<composer3::IComposerClient> *client) override;
    ndk::ScopedAStatus getCapabilities(std::vector<composer3::Capability> *caps) override;
};

class Client : public composer3::BnComposerClient {
  public:
    // Key of the client target in mLayers. createLayer counts up from 1, so it never hands this
    // number out. Code that walks mLayers meets this entry among the real layers.
    static constexpr int64_t kClientTarget = -1;

    // A slot's buffer, mapped read-only: its pixels and trailer.
    struct Mapped {
        // Null for a slot whose buffer was refused or could not be mapped; the other fields then
        // hold their defaults.
        const uint8_t *addr = nullptr;
        // Length given to mmap, pixels and trailer together, and needed again for munmap.
        size_t len = 0;
        // The handle's ints as they were when checked. Offsets into the mapping are worked out
        // from this copy, so they fit the length that was mapped.
        tarvel_buffer_ints ints{};
        uint32_t surface = 0; // 0: not a surface

        // The trailer starts where the pixel data ends: with 4096 bytes of pixels it is at addr +
        // 4096. Call it only when addr is set.
        const uint8_t *trailer() const { return addr + tarvel_buffer_data_size(ints); }
    };

    // A surface the composer made and writes: a converted layer or a copy of
    // the client target.
    struct Copy {
        // A default Copy has no surface and no mapping, and tarvel_copy_release is called on such
        // ones too.
        uint32_t surface = 0;
        // Copying a Copy duplicates this pointer and not the memory, so only one of the two may be
        // released.
        uint8_t *map = nullptr;
        size_t len = 0;
        // Elements are 4 bytes, so a row of 1088 pixels takes 4352 bytes of the map. The row can
        // be longer than the width, so step between lines by row.
        int32_t width = 0, height = 0, row = 0; // row in pixels
        uint32_t format = 0;
        int32_t box[4] = {};
    };

    // What a layer looks like between commands. A command carries only what changed, so these
    // values last until overwritten, and the defaults stand until the client first sets them.
    struct LayerState {
        // Filled by mapBuffer and emptied by bufferSlotsToClear. Several slots stay mapped at
        // once, so a client can go back to an earlier buffer by its number alone.
        std::map<int32_t, Mapped> slots;
        // Slot named by the latest buffer command, even if that buffer was refused. -1 until the
        // first one arrives.
        int32_t current = -1;
        int32_t task = 0;
        int32_t type = 0; // Android composition value, 0 invalid
        // Left, top, right, bottom, as are the crop's four values; the frame is in whole pixels
        // and the crop in fractions of them.
        int32_t frame[4] = {};
        float crop[4] = {};
        int32_t z = 0;
        // 1 is the composer's BlendMode NONE: the layer's pixels are taken as opaque.
        int32_t blend = 1;
        float alpha = 1.0f;
        // Red, green, blue, alpha: opaque black until a command sets a colour.
        float color[4] = {0, 0, 0, 1.0f};
        int32_t transform = 0;
        bool logged = false;
        // Surfaces owned by this layer. destroyLayer and the client's destructor release both,
        // whether or not they were ever made.
        Copy converted[2];
        int next_converted = 0;
        bool conv_ok = false;
        uint64_t conv_buffer = 0;
        uint32_t conv_generation = 0, conv_surface = 0;

        // Null both when the current slot has no entry and when its entry has no mapping, so
        // callers need a single test. The pointer is good only while mMutex is held: another
        // command may unmap the slot or erase the layer.
        const Mapped *shown() const {
            auto it = slots.find(current);
            return it == slots.end() || !it->second.addr ? nullptr : &it->second;
        }
    };

    // Starts no thread; that waits for registerCallback.
    Client();
    ~Client() override;

    ndk::ScopedAStatus createLayer(int64_t display, int32_t bufferSlotCount, int64_t *layer) override;
    ndk::ScopedAStatus createVirtualDisplay(int32_t, int32_t, composer3::PixelFormat, int32_t,
                                            composer3::Unsupported *) override;
    ndk::ScopedAStatus destroyLayer(int64_t display, int64_t layer) override;
    ndk::ScopedAStatus destroyVirtualDisplay(int64_t display) override;
    // The one way in for layer state and presents. It does not hold mMutex on entry, as it takes
    // the lock for each command.
    ndk::ScopedAStatus executeCommands(const std::vector<composer3::DisplayCommand> &commands,
                                       std::vector<composer3::CommandResultPayload> *results) override;
    ndk::ScopedAStatus getActiveConfig(int64_t display, int32_t *config) override;
    ndk::ScopedAStatus getColorModes(int64_t display, std::vector<composer3::ColorMode> *modes) override;
    ndk::ScopedAStatus getDataspaceSaturationMatrix(composer3::Dataspace,
                                                    std::vector<float> *matrix) override;
    ndk::ScopedAStatus getDisplayAttribute(int64_t display, int32_t config,
                                           composer3::DisplayAttribute attribute, int32_t *value) override;
    ndk::ScopedAStatus getDisplayCapabilities(int64_t display,
                                              std::vector<composer3::DisplayCapability> *) override;
    ndk::ScopedAStatus getDisplayConfigs(int64_t display, std::vector<int32_t> *configs) override;
    ndk::ScopedAStatus getDisplayConnectionType(int64_t display,
                                                composer3::DisplayConnectionType *type) override;
    ndk::ScopedAStatus getDisplayIdentificationData(int64_t display, composer3::Unsupported *) override;
    ndk::ScopedAStatus getDisplayName(int64_t display, std::string *name) override;
    ndk::ScopedAStatus getDisplayVsyncPeriod(int64_t display, int32_t *period) override;
    ndk::ScopedAStatus getDisplayedContentSample(int64_t, int64_t, int64_t,
                                                 composer3::Unsupported *) override;
    ndk::ScopedAStatus getDisplayedContentSamplingAttributes(int64_t, composer3::Unsupported *) override;
    ndk::ScopedAStatus getDisplayPhysicalOrientation(int64_t display,
                                                     composer3::Transform *orientation) override;
    ndk::ScopedAStatus getHdrCapabilities(int64_t display, composer3::HdrCapabilities *caps) override;
    ndk::ScopedAStatus getMaxVirtualDisplayCount(int32_t *count) override;
    ndk::ScopedAStatus getPerFrameMetadataKeys(int64_t display,
                                               std::vector<composer3::PerFrameMetadataKey> *) override;
    ndk::ScopedAStatus getReadbackBufferAttributes(int64_t, composer3::Unsupported *) override;
    ndk::ScopedAStatus getReadbackBufferFence(int64_t, ndk::ScopedFileDescriptor *) override;
    ndk::ScopedAStatus getRenderIntents(int64_t display, composer3::ColorMode,
                                        std::vector<composer3::RenderIntent> *intents) override;
    ndk::ScopedAStatus getSupportedContentTypes(int64_t display,
                                                std::vector<composer3::ContentType> *) override;
    ndk::ScopedAStatus
    getDisplayDecorationSupport(int64_t display,
                                std::optional<composer3::DisplayDecorationSupport> *) override;
    ndk::ScopedAStatus
    registerCallback(const std::shared_ptr<composer3::IComposerCallback> &callback) override;
    ndk::ScopedAStatus setActiveConfig(int64_t display, int32_t config) override;
    ndk::ScopedAStatus
    setActiveConfigWithConstraints(int64_t display, int32_t config,
                                   const composer3::VsyncPeriodChangeConstraints &,
                                   composer3::VsyncPeriodChangeTimeline *timeline) override;
    ndk::ScopedAStatus setBootDisplayConfig(int64_t display, int32_t) override;
    ndk::ScopedAStatus clearBootDisplayConfig(int64_t display) override;
    ndk::ScopedAStatus getPreferredBootDisplayConfig(int64_t display, int32_t *) override;
    ndk::ScopedAStatus setAutoLowLatencyMode(int64_t display, bool) override;
    ndk::ScopedAStatus setClientTargetSlotCount(int64_t display, int32_t) override;
    ndk::ScopedAStatus setColorMode(int64_t display, composer3::ColorMode, composer3::RenderIntent) override;
    ndk::ScopedAStatus setContentType(int64_t display, composer3::ContentType) override;
    ndk::ScopedAStatus setDisplayedContentSamplingEnabled(int64_t, bool, composer3::FormatColorComponent,
                                                          int64_t) override;
    ndk::ScopedAStatus setPowerMode(int64_t display, composer3::PowerMode mode) override;
    ndk::ScopedAStatus setReadbackBuffer(int64_t, const composer3::NativeHandle &,
                                         const ndk::ScopedFileDescriptor &) override;
    // Has no visible effect until a callback is registered, since that is what starts the thread.
    ndk::ScopedAStatus setVsyncEnabled(int64_t display, bool enabled) override;
    ndk::ScopedAStatus setIdleTimerEnabled(int64_t display, int32_t) override;
    ndk::ScopedAStatus getOverlaySupport(composer3::Unsupported *) override;
    ndk::ScopedAStatus getHdrConversionCapabilities(std::vector<composer3::Unsupported> *) override;
    ndk::ScopedAStatus setHdrConversionStrategy(aidl::android::hardware::graphics::common::Hdr *) override;
    ndk::ScopedAStatus setRefreshRateChangedCallbackDebugEnabled(int64_t display, bool) override;
    ndk::ScopedAStatus
    getDisplayConfigurations(int64_t display, int32_t,
                             std::vector<composer3::DisplayConfiguration> *configs) override;
    ndk::ScopedAStatus notifyExpectedPresent(int64_t, const composer3::ClockMonotonicTimestamp &,
                                             int32_t) override;
    ndk::ScopedAStatus startHdcpNegotiation(int64_t) override;
    ndk::ScopedAStatus getMaxLayerPictureProfiles(int64_t, int32_t *) override;
    ndk::ScopedAStatus getLuts(int64_t) override;

    // Scene publication, under the client mutex.
    void compose();
    void placeClientTarget();
    bool publishScene(const std::vector<std::pair<int32_t, int64_t>> &order,
                      const std::vector<screen_layer> &drawn, const std::vector<int64_t> &drawn_ids);
    uint32_t copyClientTarget(const Mapped &target, bool bgra);
    // The state is passed for writing while the source buffer is read-only: a buffer is mapped
    // without write access, so converted pixels need a surface of their own.
    uint32_t convert(LayerState &state, const Mapped &buffer, const screen_layer &layer);

  private:
    // This and mapBuffer expect the caller to hold mMutex.
    void updateLayer(const composer3::LayerCommand &cmd);
    void mapBuffer(LayerState &state, const composer3::Buffer &buffer, int64_t layer);
    // Runs on mVsync with a bare pointer to the client, so the client must outlive it; the
    // destructor sees to that by joining.
    void vsyncLoop();
    void logBuffers();

    std::mutex mMutex;
    // May be null, before registration or if a null one is registered. The vsync thread copies it
    // under the lock before use.
    std::shared_ptr<composer3::IComposerCallback> mCallback;
    // Atomic so that setVsyncEnabled need not wait for a command that holds the mutex.
    std::atomic<bool> mVsyncEnabled{false};
    std::atomic<uint64_t> mNextLayer{1}, mFrames{0};
    // Started at most once. A std::thread destroyed while joinable ends the process, so the
    // destructor has to join it.
    std::thread mVsync;
    int mWake = -1; // tells the vsync thread to end
    // Erasing an entry unmaps nothing: its slots and converted surfaces must be released
    // beforehand, as destroyLayer does.
    std::map<int64_t, LayerState> mLayers;
    std::string mLastStack;
    // What the last stack text was made of: the text is made again only
    // when one of these changed.
    struct StackEntry {
        // The defaulted comparison covers every field, so one added here takes part in the test
        // without more code.
        int64_t id;
        int32_t type, z, slot;
        uint32_t px;
        bool operator==(const StackEntry &) const = default;
    };
    // Two vectors are equal only with the same length and the same entries in the same order, so
    // layers that swap places count as a change.
    std::vector<StackEntry> mLastStackKey, mStackKey;
    // The scene of one present, kept to save the allocations.
    std::vector<std::pair<int32_t, int64_t>> mOrder;
    // These outlive the present, so the previous scene's entries are still in them until they are
    // cleared.
    std::vector<screen_layer> mDrawn;
    std::vector<int64_t> mDrawnIds;

    // Scene publication.
    bool mMacPresent = false;
    // Raised for each client target a command brings, after mapBuffer and before compose, and even
    // when the buffer was refused. Not atomic, so it relies on the mutex.
    int32_t mClientTargets = 0;
    uint64_t mClientFrames = 0;
    bool mClientActive = false;
    int64_t mClientEnded = 0;
    int32_t mClientBox[4] = {};
    // Owned by the client and not by a layer, so destroying layers leaves them alone; the
    // destructor releases all three.
    Copy mTargetCopies[3];
    int mTargetIndex = 0;
    std::vector<uint32_t> mLastSurfaces;
    uint32_t mLastSeq = 0;
    uint64_t mStatScenes = 0, mStatDrawing = 0, mStatRaces = 0, mStatLeft = 0;
};

// Makes a surface of width x height, 4 bytes an element, pixel format fmt,
// maps it read-write and zeroes it (the descriptor is closed; the mapping
// keeps the surface). False when it cannot be made or mapped.
bool tarvel_copy_surface(Client::Copy &c, int32_t width, int32_t height, uint32_t fmt);
// Must cope with a Copy that was never made: the destructor and destroyLayer call it on every
// element without looking.
void tarvel_copy_release(Client::Copy &c);
