// The camera provider, device, session and callback interfaces' classes and
// stubs.
#include <aidl/android/hardware/camera/provider/ICameraProvider.h>

namespace {

using namespace ::ndk::aidl;

template <class I, class Bn, class F>
binder_status_t dispatch(AIBinder *b, transaction_code_t code, AParcel *out, F serve_code) {
    I *self = self_of<Bn>(b);
    // Left unset here, so serve_meta has to write it on every path before the test below reads it.
    bool meta;
    binder_status_t s = serve_meta(code, I::version, I::hash, out, &meta);
    // With no object the answer is STATUS_DEAD_OBJECT whatever the code; with an object and meta
    // set it is the status of serve_meta. What is left, an object and an ordinary code, goes on to
    // the lambda, which may therefore use self without a check.
    if (meta || !self) return self ? s : STATUS_DEAD_OBJECT;
    return serve_code(self);
}

} // namespace

namespace aidl::android::hardware::camera::device {

namespace {
binder_status_t device_transact(AIBinder *b, transaction_code_t code, const AParcel *in, AParcel *out) {
    using I = ICameraDevice;
    // The lambda may capture the parcels by reference because dispatch runs it before returning
    // and keeps no copy. The return type is spelled out since the STATUS_ enumerators are not of
    // type binder_status_t, so the returns could not agree on a deduced one.
    return dispatch<I, BnCameraDevice>(b, code, out, [&](I *self) -> binder_status_t {
        switch (code) {
        case I::GET_CAMERA_CHARACTERISTICS:
            return serve(self, &I::getCameraCharacteristics, in, out);
        case I::GET_PHYSICAL_CAMERA_CHARACTERISTICS:
            return serve(self, &I::getPhysicalCameraCharacteristics, in, out);
        case I::GET_RESOURCE_COST:
            return serve(self, &I::getResourceCost, in, out);
        case I::IS_STREAM_COMBINATION_SUPPORTED:
            return serve(self, &I::isStreamCombinationSupported, in, out);
        case I::OPEN:
            return serve(self, &I::open, in, out);
        case I::OPEN_INJECTION_SESSION:
            return serve(self, &I::openInjectionSession, in, out);
        case I::SET_TORCH_MODE:
            return serve(self, &I::setTorchMode, in, out);
        case I::TURN_ON_TORCH_WITH_STRENGTH_LEVEL:
            return serve(self, &I::turnOnTorchWithStrengthLevel, in, out);
        case I::GET_TORCH_STRENGTH_LEVEL:
            return serve(self, &I::getTorchStrengthLevel, in, out);
        case I::CONSTRUCT_DEFAULT_REQUEST_SETTINGS:
            return serve(self, &I::constructDefaultRequestSettings, in, out);
        case I::IS_STREAM_COMBINATION_WITH_SETTINGS_SUPPORTED:
            return serve(self, &I::isStreamCombinationWithSettingsSupported, in, out);
        case I::GET_SESSION_CHARACTERISTICS:
            return serve(self, &I::getSessionCharacteristics, in, out);
        // A caller built against a later interface gets this status for a method added since,
        // rather than a call of the wrong one.
        default:
            return STATUS_UNKNOWN_TRANSACTION;
        }
    });
}

binder_status_t session_transact(AIBinder *b, transaction_code_t code, const AParcel *in, AParcel *out) {
    using I = ICameraDeviceSession;
    return dispatch<I, BnCameraDeviceSession>(b, code, out, [&](I *self) -> binder_status_t {
        switch (code) {
        // The qualified name takes the interface's member, so the C library's close is not in
        // play; the same holds for open in the device switch.
        case I::CLOSE:
            return serve(self, &I::close, in, out);
        case I::CONFIGURE_STREAMS:
            return serve(self, &I::configureStreams, in, out);
        case I::CONSTRUCT_DEFAULT_REQUEST_SETTINGS:
            return serve(self, &I::constructDefaultRequestSettings, in, out);
        case I::FLUSH:
            return serve(self, &I::flush, in, out);
        case I::GET_CAPTURE_REQUEST_METADATA_QUEUE:
            return serve(self, &I::getCaptureRequestMetadataQueue, in, out);
        case I::GET_CAPTURE_RESULT_METADATA_QUEUE:
            return serve(self, &I::getCaptureResultMetadataQueue, in, out);
        case I::IS_RECONFIGURATION_REQUIRED:
            return serve(self, &I::isReconfigurationRequired, in, out);
        case I::PROCESS_CAPTURE_REQUEST:
            return serve(self, &I::processCaptureRequest, in, out);
        // This call and repeatingRequestEnd use serve_oneway, the others serve. A one-way call
        // hands no reply back to its caller, so the choice here has to match how the method is
        // declared and sent.
        case I::SIGNAL_STREAM_FLUSH:
            return serve_oneway(self, &I::signalStreamFlush, in, out);
        case I::SWITCH_TO_OFFLINE:
            return serve(self, &I::switchToOffline, in, out);
        case I::REPEATING_REQUEST_END:
            return serve_oneway(self, &I::repeatingRequestEnd, in, out);
        // The V2 method has a code of its own beside CONFIGURE_STREAMS, so callers of either form
        // are served.
        case I::CONFIGURE_STREAMS_V2:
            return serve(self, &I::configureStreamsV2, in, out);
        default:
            return STATUS_UNKNOWN_TRANSACTION;
        }
    });
}

// Here the roles turn round: the object called is the one that receives camera events, so this
// runs in the process that implements the callback. Both methods go through serve, not
// serve_oneway.
binder_status_t callback_transact(AIBinder *b, transaction_code_t code, const AParcel *in, AParcel *out) {
    using I = ICameraDeviceCallback;
    return dispatch<I, BnCameraDeviceCallback>(b, code, out, [&](I *self) -> binder_status_t {
        switch (code) {
        case I::NOTIFY:
            return serve(self, &I::notify, in, out);
        case I::PROCESS_CAPTURE_RESULT:
            return serve(self, &I::processCaptureResult, in, out);
        default:
            return STATUS_UNKNOWN_TRANSACTION;
        }
    });
}
} // namespace

const AIBinder_Class *ICameraDevice::clazz() {
    // The static is set up once, even when threads race to the first call, so every caller gets
    // the same class pointer. That identity counts: AIBinder_associateClass accepts a local object
    // only if the pointers are equal, and a second class with the same descriptor would be
    // refused.
    static AIBinder_Class *c = ICInterface::defineClass(descriptor, device_transact);
    return c;
}
std::shared_ptr<ICameraDevice> ICameraDevice::fromBinder(const ::ndk::SpAIBinder &b) {
    // Calling clazz() here defines the class on first use, also in a process that merely calls the
    // interface and never implements it.
    return ::ndk::interfaceFromBinder<ICameraDevice, BpCameraDevice>(b, clazz());
}
const AIBinder_Class *ICameraDeviceSession::clazz() {
    static AIBinder_Class *c = ICInterface::defineClass(descriptor, session_transact);
    return c;
}
std::shared_ptr<ICameraDeviceSession> ICameraDeviceSession::fromBinder(const ::ndk::SpAIBinder &b) {
    return ::ndk::interfaceFromBinder<ICameraDeviceSession, BpCameraDeviceSession>(b, clazz());
}
const AIBinder_Class *ICameraDeviceCallback::clazz() {
    static AIBinder_Class *c = ICInterface::defineClass(descriptor, callback_transact);
    return c;
}
std::shared_ptr<ICameraDeviceCallback> ICameraDeviceCallback::fromBinder(const ::ndk::SpAIBinder &b) {
    return ::ndk::interfaceFromBinder<ICameraDeviceCallback, BpCameraDeviceCallback>(b, clazz());
}

} // namespace aidl::android::hardware::camera::device

namespace aidl::android::hardware::camera::provider {

namespace {
// This namespace has its own unnamed part, but the dispatch template sits in the global one and so
// serves both camera namespaces.
binder_status_t provider_transact(AIBinder *b, transaction_code_t code, const AParcel *in, AParcel *out) {
    using I = ICameraProvider;
    return dispatch<I, BnCameraProvider>(b, code, out, [&](I *self) -> binder_status_t {
        switch (code) {
        case I::SET_CALLBACK:
            return serve(self, &I::setCallback, in, out);
        case I::GET_VENDOR_TAGS:
            return serve(self, &I::getVendorTags, in, out);
        case I::GET_CAMERA_ID_LIST:
            return serve(self, &I::getCameraIdList, in, out);
        case I::GET_CAMERA_DEVICE_INTERFACE:
            return serve(self, &I::getCameraDeviceInterface, in, out);
        case I::NOTIFY_DEVICE_STATE_CHANGE:
            return serve(self, &I::notifyDeviceStateChange, in, out);
        case I::GET_CONCURRENT_CAMERA_IDS:
            return serve(self, &I::getConcurrentCameraIds, in, out);
        case I::IS_CONCURRENT_STREAM_COMBINATION_SUPPORTED:
            return serve(self, &I::isConcurrentStreamCombinationSupported, in, out);
        default:
            return STATUS_UNKNOWN_TRANSACTION;
        }
    });
}

// Serves the reports that travel from a provider to whoever registered for them; like the
// provider's own methods, all three use serve.
binder_status_t provider_callback_transact(AIBinder *b, transaction_code_t code, const AParcel *in,
                                           AParcel *out) {
    using I = ICameraProviderCallback;
    return dispatch<I, BnCameraProviderCallback>(b, code, out, [&](I *self) -> binder_status_t {
        switch (code) {
        case I::CAMERA_DEVICE_STATUS_CHANGE:
            return serve(self, &I::cameraDeviceStatusChange, in, out);
        case I::TORCH_MODE_STATUS_CHANGE:
            return serve(self, &I::torchModeStatusChange, in, out);
        case I::PHYSICAL_CAMERA_DEVICE_STATUS_CHANGE:
            return serve(self, &I::physicalCameraDeviceStatusChange, in, out);
        default:
            return STATUS_UNKNOWN_TRANSACTION;
        }
    });
}
} // namespace

const AIBinder_Class *ICameraProvider::clazz() {
    static AIBinder_Class *c = ICInterface::defineClass(descriptor, provider_transact);
    return c;
}
std::shared_ptr<ICameraProvider> ICameraProvider::fromBinder(const ::ndk::SpAIBinder &b) {
    return ::ndk::interfaceFromBinder<ICameraProvider, BpCameraProvider>(b, clazz());
}
const AIBinder_Class *ICameraProviderCallback::clazz() {
    // The class carries the descriptor of the callback, not of the provider, so a token written
    // for one interface does not fit the other.
    static AIBinder_Class *c = ICInterface::defineClass(descriptor, provider_callback_transact);
    return c;
}
std::shared_ptr<ICameraProviderCallback> ICameraProviderCallback::fromBinder(const ::ndk::SpAIBinder &b) {
    return ::ndk::interfaceFromBinder<ICameraProviderCallback, BpCameraProviderCallback>(b, clazz());
}

} // namespace aidl::android::hardware::camera::provider
