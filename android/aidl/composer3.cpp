// The composer interfaces' classes and stubs.
#include <aidl/android/hardware/graphics/composer3/IComposer.h>

namespace aidl::android::hardware::graphics::composer3 {

namespace {
using namespace ::ndk::aidl;

// Serves the composer, its client and its callback: each transact function finds the local object,
// lets serve_meta deal with version and hash queries, then switches on the code to one member
// function. The clazz() functions bind each transact function to its interface's descriptor, and
// fromBinder uses that class to get a typed interface from a binder. The token has been checked
// before any of these functions is entered, and they keep no state of their own between calls.
// Composer and client methods go through serve, callback methods through serve_oneway.
binder_status_t composer_transact(AIBinder *b, transaction_code_t code, const AParcel *in, AParcel *out) {
    IComposer *self = self_of<BnComposer>(b);
    // Has no starting value; serve_meta must set it whether or not it recognises the code.
    bool meta;
    // Runs ahead of the switch, so a code it claims never reaches a case below. A method's code
    // must therefore stay clear of the ones serve_meta answers.
    binder_status_t s = serve_meta(code, IComposer::version, IComposer::hash, out, &meta);
    // Covers two outcomes in one test. If self is null the result is STATUS_DEAD_OBJECT and s is
    // dropped, even for a version query; if self is set and meta is true, s is the finished
    // answer.
    if (meta || !self) return self ? s : STATUS_DEAD_OBJECT;
    switch (code) {
    case IComposer::CREATE_CLIENT:
        return serve(self, &IComposer::createClient, in, out);
    case IComposer::GET_CAPABILITIES:
        return serve(self, &IComposer::getCapabilities, in, out);
    default:
        return STATUS_UNKNOWN_TRANSACTION;
    }
}

// The largest of the three stubs. To add a method, add its code and one case here; two cases with
// the same value do not compile, but a code left out falls quietly to the default.
binder_status_t client_transact(AIBinder *b, transaction_code_t code, const AParcel *in, AParcel *out) {
    IComposerClient *self = self_of<BnComposerClient>(b);
    bool meta;
    // Version and hash come from the client interface itself, so each interface reports its own
    // and they need not agree with the composer's.
    binder_status_t s = serve_meta(code, IComposerClient::version, IComposerClient::hash, out, &meta);
    if (meta || !self) return self ? s : STATUS_DEAD_OBJECT;
    // The member pointer is the one thing that tells serve which arguments to read and which
    // result to write. Pairing GET_COLOR_MODES with getRenderIntents, say, would still compile and
    // would run the wrong method on the caller's data.
    switch (code) {
    case IComposerClient::CREATE_LAYER:
        return serve(self, &IComposerClient::createLayer, in, out);
    case IComposerClient::CREATE_VIRTUAL_DISPLAY:
        return serve(self, &IComposerClient::createVirtualDisplay, in, out);
    case IComposerClient::DESTROY_LAYER:
        return serve(self, &IComposerClient::destroyLayer, in, out);
    case IComposerClient::DESTROY_VIRTUAL_DISPLAY:
        return serve(self, &IComposerClient::destroyVirtualDisplay, in, out);
    // The whole batch of commands arrives as a single transaction, so this stub sees one call and
    // one status, however many commands it carries.
    case IComposerClient::EXECUTE_COMMANDS:
        return serve(self, &IComposerClient::executeCommands, in, out);
    case IComposerClient::GET_ACTIVE_CONFIG:
        return serve(self, &IComposerClient::getActiveConfig, in, out);
    case IComposerClient::GET_COLOR_MODES:
        return serve(self, &IComposerClient::getColorModes, in, out);
    case IComposerClient::GET_DATASPACE_SATURATION_MATRIX:
        return serve(self, &IComposerClient::getDataspaceSaturationMatrix, in, out);
    case IComposerClient::GET_DISPLAY_ATTRIBUTE:
        return serve(self, &IComposerClient::getDisplayAttribute, in, out);
    case IComposerClient::GET_DISPLAY_CAPABILITIES:
        return serve(self, &IComposerClient::getDisplayCapabilities, in, out);
    case IComposerClient::GET_DISPLAY_CONFIGS:
        return serve(self, &IComposerClient::getDisplayConfigs, in, out);
    case IComposerClient::GET_DISPLAY_CONNECTION_TYPE:
        return serve(self, &IComposerClient::getDisplayConnectionType, in, out);
    case IComposerClient::GET_DISPLAY_IDENTIFICATION_DATA:
        return serve(self, &IComposerClient::getDisplayIdentificationData, in, out);
    case IComposerClient::GET_DISPLAY_NAME:
        return serve(self, &IComposerClient::getDisplayName, in, out);
    case IComposerClient::GET_DISPLAY_VSYNC_PERIOD:
        return serve(self, &IComposerClient::getDisplayVsyncPeriod, in, out);
    // Not to be mixed up with the next case: this one fetches the sample, the next the attributes
    // of the sampling, and setDisplayedContentSamplingEnabled has a third code further down.
    case IComposerClient::GET_DISPLAYED_CONTENT_SAMPLE:
        return serve(self, &IComposerClient::getDisplayedContentSample, in, out);
    case IComposerClient::GET_DISPLAYED_CONTENT_SAMPLING_ATTRIBUTES:
        return serve(self, &IComposerClient::getDisplayedContentSamplingAttributes, in, out);
    case IComposerClient::GET_DISPLAY_PHYSICAL_ORIENTATION:
        return serve(self, &IComposerClient::getDisplayPhysicalOrientation, in, out);
    case IComposerClient::GET_HDR_CAPABILITIES:
        return serve(self, &IComposerClient::getHdrCapabilities, in, out);
    case IComposerClient::GET_MAX_VIRTUAL_DISPLAY_COUNT:
        return serve(self, &IComposerClient::getMaxVirtualDisplayCount, in, out);
    case IComposerClient::GET_PER_FRAME_METADATA_KEYS:
        return serve(self, &IComposerClient::getPerFrameMetadataKeys, in, out);
    case IComposerClient::GET_READBACK_BUFFER_ATTRIBUTES:
        return serve(self, &IComposerClient::getReadbackBufferAttributes, in, out);
    case IComposerClient::GET_READBACK_BUFFER_FENCE:
        return serve(self, &IComposerClient::getReadbackBufferFence, in, out);
    case IComposerClient::GET_RENDER_INTENTS:
        return serve(self, &IComposerClient::getRenderIntents, in, out);
    case IComposerClient::GET_SUPPORTED_CONTENT_TYPES:
        return serve(self, &IComposerClient::getSupportedContentTypes, in, out);
    case IComposerClient::GET_DISPLAY_DECORATION_SUPPORT:
        return serve(self, &IComposerClient::getDisplayDecorationSupport, in, out);
    case IComposerClient::REGISTER_CALLBACK:
        return serve(self, &IComposerClient::registerCallback, in, out);
    case IComposerClient::SET_ACTIVE_CONFIG:
        return serve(self, &IComposerClient::setActiveConfig, in, out);
    // A separate method with its own code, not a variant of SET_ACTIVE_CONFIG, which stays served
    // beside it.
    case IComposerClient::SET_ACTIVE_CONFIG_WITH_CONSTRAINTS:
        return serve(self, &IComposerClient::setActiveConfigWithConstraints, in, out);
    case IComposerClient::SET_BOOT_DISPLAY_CONFIG:
        return serve(self, &IComposerClient::setBootDisplayConfig, in, out);
    case IComposerClient::CLEAR_BOOT_DISPLAY_CONFIG:
        return serve(self, &IComposerClient::clearBootDisplayConfig, in, out);
    case IComposerClient::GET_PREFERRED_BOOT_DISPLAY_CONFIG:
        return serve(self, &IComposerClient::getPreferredBootDisplayConfig, in, out);
    case IComposerClient::SET_AUTO_LOW_LATENCY_MODE:
        return serve(self, &IComposerClient::setAutoLowLatencyMode, in, out);
    case IComposerClient::SET_CLIENT_TARGET_SLOT_COUNT:
        return serve(self, &IComposerClient::setClientTargetSlotCount, in, out);
    case IComposerClient::SET_COLOR_MODE:
        return serve(self, &IComposerClient::setColorMode, in, out);
    case IComposerClient::SET_CONTENT_TYPE:
        return serve(self, &IComposerClient::setContentType, in, out);
    case IComposerClient::SET_DISPLAYED_CONTENT_SAMPLING_ENABLED:
        return serve(self, &IComposerClient::setDisplayedContentSamplingEnabled, in, out);
    case IComposerClient::SET_POWER_MODE:
        return serve(self, &IComposerClient::setPowerMode, in, out);
    case IComposerClient::SET_READBACK_BUFFER:
        return serve(self, &IComposerClient::setReadbackBuffer, in, out);
    case IComposerClient::SET_VSYNC_ENABLED:
        return serve(self, &IComposerClient::setVsyncEnabled, in, out);
    case IComposerClient::SET_IDLE_TIMER_ENABLED:
        return serve(self, &IComposerClient::setIdleTimerEnabled, in, out);
    case IComposerClient::GET_OVERLAY_SUPPORT:
        return serve(self, &IComposerClient::getOverlaySupport, in, out);
    case IComposerClient::GET_HDR_CONVERSION_CAPABILITIES:
        return serve(self, &IComposerClient::getHdrConversionCapabilities, in, out);
    case IComposerClient::SET_HDR_CONVERSION_STRATEGY:
        return serve(self, &IComposerClient::setHdrConversionStrategy, in, out);
    case IComposerClient::SET_REFRESH_RATE_CHANGED_CALLBACK_DEBUG_ENABLED:
        return serve(self, &IComposerClient::setRefreshRateChangedCallbackDebugEnabled, in, out);
    // Differs from GET_DISPLAY_CONFIGS by name only slightly, but is a distinct code and method;
    // both must stay for callers of either.
    case IComposerClient::GET_DISPLAY_CONFIGURATIONS:
        return serve(self, &IComposerClient::getDisplayConfigurations, in, out);
    // Goes through serve although it is named as a notification; the name of a method does not
    // decide between serve and serve_oneway.
    case IComposerClient::NOTIFY_EXPECTED_PRESENT:
        return serve(self, &IComposerClient::notifyExpectedPresent, in, out);
    case IComposerClient::START_HDCP_NEGOTIATION:
        return serve(self, &IComposerClient::startHdcpNegotiation, in, out);
    case IComposerClient::GET_MAX_LAYER_PICTURE_PROFILES:
        return serve(self, &IComposerClient::getMaxLayerPictureProfiles, in, out);
    case IComposerClient::GET_LUTS:
        return serve(self, &IComposerClient::getLuts, in, out);
    // Reached for codes inside the call range that neither serve_meta nor a case knows. Codes
    // outside that range are turned away earlier, in the dispatch of binder.cpp.
    default:
        return STATUS_UNKNOWN_TRANSACTION;
    }
}

// Runs in the process that implements the callback, where the composer's events arrive. Other
// files have a function of this name too; the unnamed namespace keeps them apart at link time.
binder_status_t callback_transact(AIBinder *b, transaction_code_t code, const AParcel *in, AParcel *out) {
    IComposerCallback *self = self_of<BnComposerCallback>(b);
    bool meta;
    binder_status_t s = serve_meta(code, IComposerCallback::version, IComposerCallback::hash, out, &meta);
    if (meta || !self) return self ? s : STATUS_DEAD_OBJECT;
    switch (code) {
    // Every event here is one-way, so the sender does not wait for the handler and gets no result
    // from it. A handler's failure thus cannot be reported through a reply.
    case IComposerCallback::ON_HOTPLUG:
        return serve_oneway(self, &IComposerCallback::onHotplug, in, out);
    case IComposerCallback::ON_REFRESH:
        return serve_oneway(self, &IComposerCallback::onRefresh, in, out);
    case IComposerCallback::ON_SEAMLESS_POSSIBLE:
        return serve_oneway(self, &IComposerCallback::onSeamlessPossible, in, out);
    case IComposerCallback::ON_VSYNC:
        return serve_oneway(self, &IComposerCallback::onVsync, in, out);
    case IComposerCallback::ON_VSYNC_PERIOD_TIMING_CHANGED:
        return serve_oneway(self, &IComposerCallback::onVsyncPeriodTimingChanged, in, out);
    case IComposerCallback::ON_VSYNC_IDLE:
        return serve_oneway(self, &IComposerCallback::onVsyncIdle, in, out);
    default:
        return STATUS_UNKNOWN_TRANSACTION;
    }
}
} // namespace

const AIBinder_Class *IComposer::clazz() {
    // A function-local static is initialised once and under a lock, so concurrent first calls
    // still yield one class. Nothing here frees it, and binders keep plain pointers to it.
    static AIBinder_Class *c = ICInterface::defineClass(descriptor, composer_transact);
    return c;
}
std::shared_ptr<IComposer> IComposer::fromBinder(const ::ndk::SpAIBinder &b) {
    // Passes the class along with the proxy type. In AIBinder_associateClass a proxy without a
    // class takes the one offered, while a local object must already have this very pointer.
    return ::ndk::interfaceFromBinder<IComposer, BpComposer>(b, clazz());
}

const AIBinder_Class *IComposerClient::clazz() {
    // Must name client_transact: the descriptor and the function are paired only here, and a wrong
    // pairing would pass the token check and then cast the object to the wrong interface.
    static AIBinder_Class *c = ICInterface::defineClass(descriptor, client_transact);
    return c;
}
std::shared_ptr<IComposerClient> IComposerClient::fromBinder(const ::ndk::SpAIBinder &b) {
    return ::ndk::interfaceFromBinder<IComposerClient, BpComposerClient>(b, clazz());
}

const AIBinder_Class *IComposerCallback::clazz() {
    static AIBinder_Class *c = ICInterface::defineClass(descriptor, callback_transact);
    return c;
}
std::shared_ptr<IComposerCallback> IComposerCallback::fromBinder(const ::ndk::SpAIBinder &b) {
    return ::ndk::interfaceFromBinder<IComposerCallback, BpComposerCallback>(b, clazz());
}

} // namespace aidl::android::hardware::graphics::composer3
