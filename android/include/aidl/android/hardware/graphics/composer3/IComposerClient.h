// android.hardware.graphics.composer3.IComposerClient: one surface flinger's
// view of the display: its attributes, layers, and the display commands of
// every frame. Operations whose answers this composer never gives carry
// Unsupported in place of their result types, and those whose arguments it
// never reads take only the display.
#pragma once
#include <aidl/android/hardware/graphics/composer3/IComposerCallback.h>
#include <aidl/android/hardware/graphics/composer3/Types.h>
#include <android/binder_aidl.h>

#include <optional>
#include <string>
#include <vector>

namespace aidl::android::hardware::graphics::composer3 {

// Lets one client control its displays over binder. After registerCallback has given the composer
// a way to report events, the client learns what a display can do through the get calls, chooses a
// config, colour mode and power mode through the set calls, and sends its frames as batches
// through executeCommands. Displays, layers and configs are named by plain integers that earlier
// calls or callbacks supplied. BpComposerClient turns each method into one two-way transaction
// with the matching code, and a service derives from BnComposerClient.
class IComposerClient : public ::ndk::ICInterface {
  public:
    static constexpr char descriptor[] = "android.hardware.graphics.composer3.IComposerClient";
    static constexpr int32_t version = 4;
    static constexpr char hash[] = "tarvel-composer3-4";
    // Errors of the composer, as service-specific codes.
    enum : int32_t {
        // These numbers belong in the service-specific part of a status, for example through
        // ScopedAStatus::fromServiceSpecificError, and not in its exception code, although
        // binder's own exception codes also begin with EX_. The values are not consecutive: 5 is
        // not used, so they cannot be treated as a dense range.
        EX_BAD_CONFIG = 1,
        EX_BAD_DISPLAY = 2,
        EX_BAD_LAYER = 3,
        EX_BAD_PARAMETER = 4,
        EX_NO_RESOURCES = 6,
        EX_NOT_VALIDATED = 7,
        EX_UNSUPPORTED = 8
    };
    enum : transaction_code_t {
        // The codes are positional: EXECUTE_COMMANDS is the fifth name and so 5, REGISTER_CALLBACK
        // is 27 and GET_LUTS is 50. A new code goes at the end, since one inserted earlier would
        // renumber those after it. Several methods have the same argument types, so a shifted code
        // could run another operation without any parcel error: SET_ACTIVE_CONFIG (28) and
        // SET_BOOT_DISPLAY_CONFIG (30) both send a display and a config.
        CREATE_LAYER = 1,
        CREATE_VIRTUAL_DISPLAY,
        DESTROY_LAYER,
        DESTROY_VIRTUAL_DISPLAY,
        EXECUTE_COMMANDS,
        GET_ACTIVE_CONFIG,
        GET_COLOR_MODES,
        GET_DATASPACE_SATURATION_MATRIX,
        GET_DISPLAY_ATTRIBUTE,
        GET_DISPLAY_CAPABILITIES,
        GET_DISPLAY_CONFIGS,
        GET_DISPLAY_CONNECTION_TYPE,
        GET_DISPLAY_IDENTIFICATION_DATA,
        GET_DISPLAY_NAME,
        GET_DISPLAY_VSYNC_PERIOD,
        GET_DISPLAYED_CONTENT_SAMPLE,
        GET_DISPLAYED_CONTENT_SAMPLING_ATTRIBUTES,
        GET_DISPLAY_PHYSICAL_ORIENTATION,
        GET_HDR_CAPABILITIES,
        GET_MAX_VIRTUAL_DISPLAY_COUNT,
        GET_PER_FRAME_METADATA_KEYS,
        GET_READBACK_BUFFER_ATTRIBUTES,
        GET_READBACK_BUFFER_FENCE,
        GET_RENDER_INTENTS,
        GET_SUPPORTED_CONTENT_TYPES,
        GET_DISPLAY_DECORATION_SUPPORT,
        REGISTER_CALLBACK,
        SET_ACTIVE_CONFIG,
        SET_ACTIVE_CONFIG_WITH_CONSTRAINTS,
        SET_BOOT_DISPLAY_CONFIG,
        CLEAR_BOOT_DISPLAY_CONFIG,
        GET_PREFERRED_BOOT_DISPLAY_CONFIG,
        SET_AUTO_LOW_LATENCY_MODE,
        SET_CLIENT_TARGET_SLOT_COUNT,
        SET_COLOR_MODE,
        SET_CONTENT_TYPE,
        SET_DISPLAYED_CONTENT_SAMPLING_ENABLED,
        SET_POWER_MODE,
        SET_READBACK_BUFFER,
        SET_VSYNC_ENABLED,
        SET_IDLE_TIMER_ENABLED,
        GET_OVERLAY_SUPPORT,
        GET_HDR_CONVERSION_CAPABILITIES,
        SET_HDR_CONVERSION_STRATEGY,
        SET_REFRESH_RATE_CHANGED_CALLBACK_DEBUG_ENABLED,
        GET_DISPLAY_CONFIGURATIONS,
        NOTIFY_EXPECTED_PRESENT,
        START_HDCP_NEGOTIATION,
        GET_MAX_LAYER_PICTURE_PROFILES,
        GET_LUTS,
    };

    static const AIBinder_Class *clazz();
    static std::shared_ptr<IComposerClient> fromBinder(const ::ndk::SpAIBinder &binder);

    // The result is the id of the new layer, which destroyLayer later takes together with the same
    // display.
    virtual ::ndk::ScopedAStatus createLayer(int64_t display, int32_t bufferSlotCount,
                                             int64_t *_aidl_return) = 0;
    // The formats and sizes are still sent although the result type is Unsupported, so the request
    // keeps its full argument list.
    virtual ::ndk::ScopedAStatus createVirtualDisplay(int32_t width, int32_t height, PixelFormat formatHint,
                                                      int32_t outputBufferSlotCount,
                                                      Unsupported *_aidl_return) = 0;
    virtual ::ndk::ScopedAStatus destroyLayer(int64_t display, int64_t layer) = 0;
    virtual ::ndk::ScopedAStatus destroyVirtualDisplay(int64_t display) = 0;
    // One transaction carries a whole vector of commands, so the changes of a frame cross the
    // process boundary together. What the commands produce comes back in the payload vector, apart
    // from the status of the call itself.
    virtual ::ndk::ScopedAStatus executeCommands(const std::vector<DisplayCommand> &commands,
                                                 std::vector<CommandResultPayload> *_aidl_return) = 0;
    virtual ::ndk::ScopedAStatus getActiveConfig(int64_t display, int32_t *_aidl_return) = 0;
    virtual ::ndk::ScopedAStatus getColorModes(int64_t display, std::vector<ColorMode> *_aidl_return) = 0;
    // This takes a dataspace and no display, so the answer does not depend on one. The vector type
    // does not fix the number of floats, so a reader has to check the size before indexing it as a
    // matrix.
    virtual ::ndk::ScopedAStatus getDataspaceSaturationMatrix(Dataspace dataspace,
                                                              std::vector<float> *_aidl_return) = 0;
    // Gives one number for one attribute of one config. Describing three configs with four
    // attributes takes twelve calls; getDisplayConfigurations gets its list in one.
    virtual ::ndk::ScopedAStatus getDisplayAttribute(int64_t display, int32_t config,
                                                     DisplayAttribute attribute, int32_t *_aidl_return) = 0;
    virtual ::ndk::ScopedAStatus getDisplayCapabilities(int64_t display,
                                                        std::vector<DisplayCapability> *_aidl_return) = 0;
    // Lists the config ids that getDisplayAttribute and setActiveConfig take. An id is a name and
    // not an index, so do not assume that the ids start at 0 or have no gaps.
    virtual ::ndk::ScopedAStatus getDisplayConfigs(int64_t display, std::vector<int32_t> *_aidl_return) = 0;
    virtual ::ndk::ScopedAStatus getDisplayConnectionType(int64_t display,
                                                          DisplayConnectionType *_aidl_return) = 0;
    virtual ::ndk::ScopedAStatus getDisplayIdentificationData(int64_t display, Unsupported *_aidl_return) = 0;
    virtual ::ndk::ScopedAStatus getDisplayName(int64_t display, std::string *_aidl_return) = 0;
    virtual ::ndk::ScopedAStatus getDisplayVsyncPeriod(int64_t display, int32_t *_aidl_return) = 0;
    virtual ::ndk::ScopedAStatus getDisplayedContentSample(int64_t display, int64_t maxFrames,
                                                           int64_t timestamp, Unsupported *_aidl_return) = 0;
    virtual ::ndk::ScopedAStatus getDisplayedContentSamplingAttributes(int64_t display,
                                                                       Unsupported *_aidl_return) = 0;
    virtual ::ndk::ScopedAStatus getDisplayPhysicalOrientation(int64_t display, Transform *_aidl_return) = 0;
    virtual ::ndk::ScopedAStatus getHdrCapabilities(int64_t display, HdrCapabilities *_aidl_return) = 0;
    // The count is for the composer as a whole, which is why no display is passed.
    virtual ::ndk::ScopedAStatus getMaxVirtualDisplayCount(int32_t *_aidl_return) = 0;
    virtual ::ndk::ScopedAStatus getPerFrameMetadataKeys(int64_t display,
                                                         std::vector<PerFrameMetadataKey> *_aidl_return) = 0;
    virtual ::ndk::ScopedAStatus getReadbackBufferAttributes(int64_t display, Unsupported *_aidl_return) = 0;
    // The caller's ScopedFileDescriptor becomes the owner of the received descriptor and closes it
    // when it is destroyed, so a fence needed for longer has to be moved out or duplicated.
    virtual ::ndk::ScopedAStatus getReadbackBufferFence(int64_t display,
                                                        ::ndk::ScopedFileDescriptor *_aidl_return) = 0;
    // The intents belong to a colour mode, so the mode is picked first: getColorModes gives the
    // modes, this gives the intents for one of them, and setColorMode takes the pair.
    virtual ::ndk::ScopedAStatus getRenderIntents(int64_t display, ColorMode mode,
                                                  std::vector<RenderIntent> *_aidl_return) = 0;
    virtual ::ndk::ScopedAStatus getSupportedContentTypes(int64_t display,
                                                          std::vector<ContentType> *_aidl_return) = 0;
    // The optional separates two outcomes: an ok status with an empty optional says that there is
    // no decoration support, while a failed status says that the question was not answered.
    virtual ::ndk::ScopedAStatus
    getDisplayDecorationSupport(int64_t display, std::optional<DisplayDecorationSupport> *_aidl_return) = 0;
    // Takes the object on which the composer reports hotplug, refresh and vsync. It should be
    // ready to receive calls before it is passed in, since events may arrive on another thread
    // before this call has returned.
    virtual ::ndk::ScopedAStatus registerCallback(const std::shared_ptr<IComposerCallback> &callback) = 0;
    virtual ::ndk::ScopedAStatus setActiveConfig(int64_t display, int32_t config) = 0;
    // Unlike setActiveConfig, this passes timing constraints for the switch and returns a timeline
    // for it. The timeline can be revised afterwards through
    // IComposerCallback::onVsyncPeriodTimingChanged.
    virtual ::ndk::ScopedAStatus
    setActiveConfigWithConstraints(int64_t display, int32_t config,
                                   const VsyncPeriodChangeConstraints &constraints,
                                   VsyncPeriodChangeTimeline *_aidl_return) = 0;
    // This concerns the config used at boot and is separate from setActiveConfig, which deals with
    // the current one. clearBootDisplayConfig takes the choice back.
    virtual ::ndk::ScopedAStatus setBootDisplayConfig(int64_t display, int32_t config) = 0;
    virtual ::ndk::ScopedAStatus clearBootDisplayConfig(int64_t display) = 0;
    virtual ::ndk::ScopedAStatus getPreferredBootDisplayConfig(int64_t display, int32_t *_aidl_return) = 0;
    virtual ::ndk::ScopedAStatus setAutoLowLatencyMode(int64_t display, bool on) = 0;
    virtual ::ndk::ScopedAStatus setClientTargetSlotCount(int64_t display, int32_t clientTargetSlotCount) = 0;
    // Mode and intent are set in one call, so there is no moment at which a new mode is paired
    // with the intent of the old one.
    virtual ::ndk::ScopedAStatus setColorMode(int64_t display, ColorMode mode, RenderIntent intent) = 0;
    virtual ::ndk::ScopedAStatus setContentType(int64_t display, ContentType type) = 0;
    virtual ::ndk::ScopedAStatus setDisplayedContentSamplingEnabled(int64_t display, bool enable,
                                                                    FormatColorComponent componentMask,
                                                                    int64_t maxFrames) = 0;
    virtual ::ndk::ScopedAStatus setPowerMode(int64_t display, PowerMode mode) = 0;
    // Both the buffer and the fence are passed by const reference and stay owned by the caller. An
    // implementation that needs them after returning has to duplicate the descriptors, with
    // NativeHandle::dup() for the buffer and dup() for the fence.
    virtual ::ndk::ScopedAStatus setReadbackBuffer(int64_t display, const NativeHandle &buffer,
                                                   const ::ndk::ScopedFileDescriptor &releaseFence) = 0;
    // Switches the stream of onVsync events for a display. The calls are one-way, so an event
    // already sent may still arrive after vsync has been disabled.
    virtual ::ndk::ScopedAStatus setVsyncEnabled(int64_t display, bool enabled) = 0;
    // The timeout is in milliseconds, whereas the frame intervals of getDisplayConfigurations and
    // notifyExpectedPresent are in nanoseconds: 100 ms here would be 100,000,000 there.
    virtual ::ndk::ScopedAStatus setIdleTimerEnabled(int64_t display, int32_t timeoutMs) = 0;
    virtual ::ndk::ScopedAStatus getOverlaySupport(Unsupported *_aidl_return) = 0;
    // The vector can be empty, so this can succeed with a plain list of no capabilities, without
    // an Unsupported value in the reply.
    virtual ::ndk::ScopedAStatus getHdrConversionCapabilities(std::vector<Unsupported> *_aidl_return) = 0;
    // Despite its name this has no input: neither a display nor a strategy is sent, and the one
    // parameter is the Hdr type that comes back.
    virtual ::ndk::ScopedAStatus setHdrConversionStrategy(common::Hdr *_aidl_return) = 0;
    virtual ::ndk::ScopedAStatus setRefreshRateChangedCallbackDebugEnabled(int64_t display, bool enabled) = 0;
    virtual ::ndk::ScopedAStatus
    getDisplayConfigurations(int64_t display, int32_t maxFrameIntervalNs,
                             std::vector<DisplayConfiguration> *_aidl_return) = 0;
    // The time is an absolute point on the monotonic clock and the interval is a length in
    // nanoseconds, so the two cannot be exchanged or compared directly.
    virtual ::ndk::ScopedAStatus notifyExpectedPresent(int64_t display,
                                                       const ClockMonotonicTimestamp &expectedPresentTime,
                                                       int32_t frameIntervalNs) = 0;
    virtual ::ndk::ScopedAStatus startHdcpNegotiation(int64_t display) = 0;
    virtual ::ndk::ScopedAStatus getMaxLayerPictureProfiles(int64_t display, int32_t *_aidl_return) = 0;
    // Only a status comes back, since there is no out parameter.
    virtual ::ndk::ScopedAStatus getLuts(int64_t display) = 0;
};

// Client side of the interface. The methods keep no state of their own and differ only in code and
// arguments. The compiler does not check that a method passes its own code, so a new method needs
// its code, its argument order and its declaration compared by hand.
class BpComposerClient : public ::ndk::BpCInterface<IComposerClient> {
  public:
    using BpCInterface::BpCInterface;
    ::ndk::ScopedAStatus createLayer(int64_t display, int32_t bufferSlotCount,
                                     int64_t *_aidl_return) override {
        // Flags of 0 make the caller wait for the reply, which is needed here because the layer id
        // is in it. Inputs come first in the declared order and the result pointer is last; the
        // other proxy methods that return a value follow the same pattern.
        return ::ndk::aidl::call(asBinder(), CREATE_LAYER, 0, display, bufferSlotCount, _aidl_return);
    }
    ::ndk::ScopedAStatus createVirtualDisplay(int32_t width, int32_t height, PixelFormat formatHint,
                                              int32_t outputBufferSlotCount,
                                              Unsupported *_aidl_return) override {
        return ::ndk::aidl::call(asBinder(), CREATE_VIRTUAL_DISPLAY, 0, width, height, formatHint,
                                 outputBufferSlotCount, _aidl_return);
    }
    ::ndk::ScopedAStatus destroyLayer(int64_t display, int64_t layer) override {
        // Two 64-bit ids go out one after the other, so exchanging display and layer would compile
        // and still make a well-formed parcel.
        return ::ndk::aidl::call(asBinder(), DESTROY_LAYER, 0, display, layer);
    }
    ::ndk::ScopedAStatus destroyVirtualDisplay(int64_t display) override {
        return ::ndk::aidl::call(asBinder(), DESTROY_VIRTUAL_DISPLAY, 0, display);
    }
    ::ndk::ScopedAStatus executeCommands(const std::vector<DisplayCommand> &commands,
                                         std::vector<CommandResultPayload> *_aidl_return) override {
        // The wait for the reply is part of the time of a frame, so the caller's thread is held
        // for as long as the composer works on the batch.
        return ::ndk::aidl::call(asBinder(), EXECUTE_COMMANDS, 0, commands, _aidl_return);
    }
    ::ndk::ScopedAStatus getActiveConfig(int64_t display, int32_t *_aidl_return) override {
        return ::ndk::aidl::call(asBinder(), GET_ACTIVE_CONFIG, 0, display, _aidl_return);
    }
    ::ndk::ScopedAStatus getColorModes(int64_t display, std::vector<ColorMode> *_aidl_return) override {
        return ::ndk::aidl::call(asBinder(), GET_COLOR_MODES, 0, display, _aidl_return);
    }
    ::ndk::ScopedAStatus getDataspaceSaturationMatrix(Dataspace dataspace,
                                                      std::vector<float> *_aidl_return) override {
        return ::ndk::aidl::call(asBinder(), GET_DATASPACE_SATURATION_MATRIX, 0, dataspace, _aidl_return);
    }
    ::ndk::ScopedAStatus getDisplayAttribute(int64_t display, int32_t config, DisplayAttribute attribute,
                                             int32_t *_aidl_return) override {
        // The attribute is an enum and follows the config, which matches the parameter order of
        // the interface; the service reads the values back in that order.
        return ::ndk::aidl::call(asBinder(), GET_DISPLAY_ATTRIBUTE, 0, display, config, attribute,
                                 _aidl_return);
    }
    ::ndk::ScopedAStatus getDisplayCapabilities(int64_t display,
                                                std::vector<DisplayCapability> *_aidl_return) override {
        return ::ndk::aidl::call(asBinder(), GET_DISPLAY_CAPABILITIES, 0, display, _aidl_return);
    }
    ::ndk::ScopedAStatus getDisplayConfigs(int64_t display, std::vector<int32_t> *_aidl_return) override {
        return ::ndk::aidl::call(asBinder(), GET_DISPLAY_CONFIGS, 0, display, _aidl_return);
    }
    ::ndk::ScopedAStatus getDisplayConnectionType(int64_t display,
                                                  DisplayConnectionType *_aidl_return) override {
        return ::ndk::aidl::call(asBinder(), GET_DISPLAY_CONNECTION_TYPE, 0, display, _aidl_return);
    }
    ::ndk::ScopedAStatus getDisplayIdentificationData(int64_t display, Unsupported *_aidl_return) override {
        return ::ndk::aidl::call(asBinder(), GET_DISPLAY_IDENTIFICATION_DATA, 0, display, _aidl_return);
    }
    ::ndk::ScopedAStatus getDisplayName(int64_t display, std::string *_aidl_return) override {
        return ::ndk::aidl::call(asBinder(), GET_DISPLAY_NAME, 0, display, _aidl_return);
    }
    ::ndk::ScopedAStatus getDisplayVsyncPeriod(int64_t display, int32_t *_aidl_return) override {
        return ::ndk::aidl::call(asBinder(), GET_DISPLAY_VSYNC_PERIOD, 0, display, _aidl_return);
    }
    ::ndk::ScopedAStatus getDisplayedContentSample(int64_t display, int64_t maxFrames, int64_t timestamp,
                                                   Unsupported *_aidl_return) override {
        return ::ndk::aidl::call(asBinder(), GET_DISPLAYED_CONTENT_SAMPLE, 0, display, maxFrames, timestamp,
                                 _aidl_return);
    }
    ::ndk::ScopedAStatus getDisplayedContentSamplingAttributes(int64_t display,
                                                               Unsupported *_aidl_return) override {
        return ::ndk::aidl::call(asBinder(), GET_DISPLAYED_CONTENT_SAMPLING_ATTRIBUTES, 0, display,
                                 _aidl_return);
    }
    ::ndk::ScopedAStatus getDisplayPhysicalOrientation(int64_t display, Transform *_aidl_return) override {
        return ::ndk::aidl::call(asBinder(), GET_DISPLAY_PHYSICAL_ORIENTATION, 0, display, _aidl_return);
    }
    ::ndk::ScopedAStatus getHdrCapabilities(int64_t display, HdrCapabilities *_aidl_return) override {
        return ::ndk::aidl::call(asBinder(), GET_HDR_CAPABILITIES, 0, display, _aidl_return);
    }
    ::ndk::ScopedAStatus getMaxVirtualDisplayCount(int32_t *_aidl_return) override {
        return ::ndk::aidl::call(asBinder(), GET_MAX_VIRTUAL_DISPLAY_COUNT, 0, _aidl_return);
    }
    ::ndk::ScopedAStatus getPerFrameMetadataKeys(int64_t display,
                                                 std::vector<PerFrameMetadataKey> *_aidl_return) override {
        return ::ndk::aidl::call(asBinder(), GET_PER_FRAME_METADATA_KEYS, 0, display, _aidl_return);
    }
    ::ndk::ScopedAStatus getReadbackBufferAttributes(int64_t display, Unsupported *_aidl_return) override {
        return ::ndk::aidl::call(asBinder(), GET_READBACK_BUFFER_ATTRIBUTES, 0, display, _aidl_return);
    }
    ::ndk::ScopedAStatus getReadbackBufferFence(int64_t display,
                                                ::ndk::ScopedFileDescriptor *_aidl_return) override {
        return ::ndk::aidl::call(asBinder(), GET_READBACK_BUFFER_FENCE, 0, display, _aidl_return);
    }
    ::ndk::ScopedAStatus getRenderIntents(int64_t display, ColorMode mode,
                                          std::vector<RenderIntent> *_aidl_return) override {
        return ::ndk::aidl::call(asBinder(), GET_RENDER_INTENTS, 0, display, mode, _aidl_return);
    }
    ::ndk::ScopedAStatus getSupportedContentTypes(int64_t display,
                                                  std::vector<ContentType> *_aidl_return) override {
        return ::ndk::aidl::call(asBinder(), GET_SUPPORTED_CONTENT_TYPES, 0, display, _aidl_return);
    }
    ::ndk::ScopedAStatus
    getDisplayDecorationSupport(int64_t display,
                                std::optional<DisplayDecorationSupport> *_aidl_return) override {
        return ::ndk::aidl::call(asBinder(), GET_DISPLAY_DECORATION_SUPPORT, 0, display, _aidl_return);
    }
    ::ndk::ScopedAStatus registerCallback(const std::shared_ptr<IComposerCallback> &callback) override {
        // The shared_ptr itself is the input, unlike in BpComposer::createClient, where a pointer
        // to a shared_ptr marks an output.
        return ::ndk::aidl::call(asBinder(), REGISTER_CALLBACK, 0, callback);
    }
    ::ndk::ScopedAStatus setActiveConfig(int64_t display, int32_t config) override {
        return ::ndk::aidl::call(asBinder(), SET_ACTIVE_CONFIG, 0, display, config);
    }
    ::ndk::ScopedAStatus setActiveConfigWithConstraints(int64_t display, int32_t config,
                                                        const VsyncPeriodChangeConstraints &constraints,
                                                        VsyncPeriodChangeTimeline *_aidl_return) override {
        // The constraints are an input and the timeline an output, though both are parcelables:
        // the first goes by const reference and the second by pointer.
        return ::ndk::aidl::call(asBinder(), SET_ACTIVE_CONFIG_WITH_CONSTRAINTS, 0, display, config,
                                 constraints, _aidl_return);
    }
    ::ndk::ScopedAStatus setBootDisplayConfig(int64_t display, int32_t config) override {
        return ::ndk::aidl::call(asBinder(), SET_BOOT_DISPLAY_CONFIG, 0, display, config);
    }
    ::ndk::ScopedAStatus clearBootDisplayConfig(int64_t display) override {
        return ::ndk::aidl::call(asBinder(), CLEAR_BOOT_DISPLAY_CONFIG, 0, display);
    }
    ::ndk::ScopedAStatus getPreferredBootDisplayConfig(int64_t display, int32_t *_aidl_return) override {
        return ::ndk::aidl::call(asBinder(), GET_PREFERRED_BOOT_DISPLAY_CONFIG, 0, display, _aidl_return);
    }
    ::ndk::ScopedAStatus setAutoLowLatencyMode(int64_t display, bool on) override {
        return ::ndk::aidl::call(asBinder(), SET_AUTO_LOW_LATENCY_MODE, 0, display, on);
    }
    ::ndk::ScopedAStatus setClientTargetSlotCount(int64_t display, int32_t clientTargetSlotCount) override {
        return ::ndk::aidl::call(asBinder(), SET_CLIENT_TARGET_SLOT_COUNT, 0, display, clientTargetSlotCount);
    }
    ::ndk::ScopedAStatus setColorMode(int64_t display, ColorMode mode, RenderIntent intent) override {
        // Mode and intent are separate enum types, so the signature rejects exchanged values,
        // which plain integers would let through.
        return ::ndk::aidl::call(asBinder(), SET_COLOR_MODE, 0, display, mode, intent);
    }
    ::ndk::ScopedAStatus setContentType(int64_t display, ContentType type) override {
        return ::ndk::aidl::call(asBinder(), SET_CONTENT_TYPE, 0, display, type);
    }
    ::ndk::ScopedAStatus setDisplayedContentSamplingEnabled(int64_t display, bool enable,
                                                            FormatColorComponent componentMask,
                                                            int64_t maxFrames) override {
        // The switch, the component mask and the frame limit go out together even when sampling is
        // being turned off, so the parcel has the same layout in both cases.
        return ::ndk::aidl::call(asBinder(), SET_DISPLAYED_CONTENT_SAMPLING_ENABLED, 0, display, enable,
                                 componentMask, maxFrames);
    }
    ::ndk::ScopedAStatus setPowerMode(int64_t display, PowerMode mode) override {
        return ::ndk::aidl::call(asBinder(), SET_POWER_MODE, 0, display, mode);
    }
    ::ndk::ScopedAStatus setReadbackBuffer(int64_t display, const NativeHandle &buffer,
                                           const ::ndk::ScopedFileDescriptor &releaseFence) override {
        // The descriptors are duplicated into the receiving process by binder, so the caller's own
        // copies remain open and remain its to close.
        return ::ndk::aidl::call(asBinder(), SET_READBACK_BUFFER, 0, display, buffer, releaseFence);
    }
    ::ndk::ScopedAStatus setVsyncEnabled(int64_t display, bool enabled) override {
        return ::ndk::aidl::call(asBinder(), SET_VSYNC_ENABLED, 0, display, enabled);
    }
    ::ndk::ScopedAStatus setIdleTimerEnabled(int64_t display, int32_t timeoutMs) override {
        return ::ndk::aidl::call(asBinder(), SET_IDLE_TIMER_ENABLED, 0, display, timeoutMs);
    }
    ::ndk::ScopedAStatus getOverlaySupport(Unsupported *_aidl_return) override {
        return ::ndk::aidl::call(asBinder(), GET_OVERLAY_SUPPORT, 0, _aidl_return);
    }
    ::ndk::ScopedAStatus getHdrConversionCapabilities(std::vector<Unsupported> *_aidl_return) override {
        return ::ndk::aidl::call(asBinder(), GET_HDR_CONVERSION_CAPABILITIES, 0, _aidl_return);
    }
    ::ndk::ScopedAStatus setHdrConversionStrategy(common::Hdr *_aidl_return) override {
        // With no inputs, the result pointer is the only argument after the flags.
        return ::ndk::aidl::call(asBinder(), SET_HDR_CONVERSION_STRATEGY, 0, _aidl_return);
    }
    ::ndk::ScopedAStatus setRefreshRateChangedCallbackDebugEnabled(int64_t display, bool enabled) override {
        return ::ndk::aidl::call(asBinder(), SET_REFRESH_RATE_CHANGED_CALLBACK_DEBUG_ENABLED, 0, display,
                                 enabled);
    }
    ::ndk::ScopedAStatus getDisplayConfigurations(int64_t display, int32_t maxFrameIntervalNs,
                                                  std::vector<DisplayConfiguration> *_aidl_return) override {
        return ::ndk::aidl::call(asBinder(), GET_DISPLAY_CONFIGURATIONS, 0, display, maxFrameIntervalNs,
                                 _aidl_return);
    }
    ::ndk::ScopedAStatus notifyExpectedPresent(int64_t display,
                                               const ClockMonotonicTimestamp &expectedPresentTime,
                                               int32_t frameIntervalNs) override {
        return ::ndk::aidl::call(asBinder(), NOTIFY_EXPECTED_PRESENT, 0, display, expectedPresentTime,
                                 frameIntervalNs);
    }
    ::ndk::ScopedAStatus startHdcpNegotiation(int64_t display) override {
        return ::ndk::aidl::call(asBinder(), START_HDCP_NEGOTIATION, 0, display);
    }
    ::ndk::ScopedAStatus getMaxLayerPictureProfiles(int64_t display, int32_t *_aidl_return) override {
        return ::ndk::aidl::call(asBinder(), GET_MAX_LAYER_PICTURE_PROFILES, 0, display, _aidl_return);
    }
    ::ndk::ScopedAStatus getLuts(int64_t display) override {
        // The display is the only argument, as it also is for destroyVirtualDisplay,
        // clearBootDisplayConfig and startHdcpNegotiation, so only the transaction code tells
        // these four requests apart.
        return ::ndk::aidl::call(asBinder(), GET_LUTS, 0, display);
    }
};

// Base for the service's implementation. The interface methods stay pure, so a derived class that
// leaves one out cannot be instantiated, and an operation that is not offered still needs a body
// that returns a status.
class BnComposerClient : public ::ndk::BnCInterface<IComposerClient> {
  protected:
    ::ndk::SpAIBinder createBinder() override { return newBinder(clazz()); }
};

} // namespace aidl::android::hardware::graphics::composer3
