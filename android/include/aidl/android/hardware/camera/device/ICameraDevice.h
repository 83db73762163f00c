// android.hardware.camera.device.ICameraDevice: one camera of a provider,
// its characteristics and default requests, and the sessions opened on it.
#pragma once
#include <aidl/android/hardware/camera/common/Status.h>
#include <aidl/android/hardware/camera/device/ICameraDeviceCallback.h>
#include <aidl/android/hardware/camera/device/ICameraDeviceSession.h>

#include <string>

namespace aidl::android::hardware::camera::device {

// Defines the binder contract of one camera device in three parts: the abstract interface, a proxy
// that turns each method into a transaction, and a base class for the serving side. A caller's
// method goes through BpCameraDevice with the matching code, and the result comes back through the
// trailing out pointer, while the returned status tells whether the call worked. Opening the
// device with a callback yields the session on which streams are configured and captures are
// requested.
class ICameraDevice : public ::ndk::ICInterface {
  public:
    // Names the interface to binder; both processes must use the same string, or the class
    // association of a remote binder fails.
    static constexpr char descriptor[] = "android.hardware.camera.device.ICameraDevice";
    static constexpr int32_t version = 3;
    static constexpr char hash[] = "tarvel-camera-device-3";
    // The codes count up from 1 in this order, so OPEN is 5 and GET_SESSION_CHARACTERISTICS is 12.
    // They are the wire format: inserting or moving an entry renumbers those after it and breaks
    // peers built with the old numbers, so a new method goes at the end.
    enum : transaction_code_t {
        GET_CAMERA_CHARACTERISTICS = 1,
        GET_PHYSICAL_CAMERA_CHARACTERISTICS,
        GET_RESOURCE_COST,
        IS_STREAM_COMBINATION_SUPPORTED,
        OPEN,
        OPEN_INJECTION_SESSION,
        SET_TORCH_MODE,
        TURN_ON_TORCH_WITH_STRENGTH_LEVEL,
        GET_TORCH_STRENGTH_LEVEL,
        CONSTRUCT_DEFAULT_REQUEST_SETTINGS,
        IS_STREAM_COMBINATION_WITH_SETTINGS_SUPPORTED,
        GET_SESSION_CHARACTERISTICS,
    };

    // The one binder class of this interface; BnCameraDevice creates its binders with it.
    static const AIBinder_Class *clazz();
    // Gets the typed interface for a binder that arrived untyped.
    static std::shared_ptr<ICameraDevice> fromBinder(const ::ndk::SpAIBinder &binder);

    virtual ::ndk::ScopedAStatus getCameraCharacteristics(CameraMetadata *out) = 0;
    virtual ::ndk::ScopedAStatus getPhysicalCameraCharacteristics(const std::string &id,
                                                                  CameraMetadata *out) = 0;
    virtual ::ndk::ScopedAStatus getResourceCost(common::CameraResourceCost *out) = 0;
    // The answer is in out and the status only reports whether the query itself ran, so an
    // unsupported combination and a failed call are different outcomes.
    virtual ::ndk::ScopedAStatus isStreamCombinationSupported(const StreamConfiguration &cfg, bool *out) = 0;
    // The two directions are set up together: the callback carries notifications and results out
    // of the device, and the returned session takes requests in.
    virtual ::ndk::ScopedAStatus open(const std::shared_ptr<ICameraDeviceCallback> &cb,
                                      std::shared_ptr<ICameraDeviceSession> *out) = 0;
    // The injection session is never offered, so only the refusal travels.
    virtual ::ndk::ScopedAStatus openInjectionSession(const std::shared_ptr<ICameraDeviceCallback> &cb,
                                                      ::ndk::SpAIBinder *out) = 0;
    virtual ::ndk::ScopedAStatus setTorchMode(bool on) = 0;
    virtual ::ndk::ScopedAStatus turnOnTorchWithStrengthLevel(int32_t level) = 0;
    virtual ::ndk::ScopedAStatus getTorchStrengthLevel(int32_t *out) = 0;
    virtual ::ndk::ScopedAStatus constructDefaultRequestSettings(RequestTemplate type,
                                                                 CameraMetadata *out) = 0;
    // Has the same parameters as isStreamCombinationSupported but its own code, 11 instead of 4,
    // so swapping the two constants would still compile.
    virtual ::ndk::ScopedAStatus isStreamCombinationWithSettingsSupported(const StreamConfiguration &cfg,
                                                                          bool *out) = 0;
    virtual ::ndk::ScopedAStatus getSessionCharacteristics(const StreamConfiguration &cfg,
                                                           CameraMetadata *out) = 0;
};

// The caller's side. Each method passes its own code, no flags, then the inputs in declared order
// and the out pointer last. With flags 0 the calls are two-way: the caller blocks until the other
// side replies.
class BpCameraDevice : public ::ndk::BpCInterface<ICameraDevice> {
  public:
    using BpCInterface::BpCInterface;
    ::ndk::ScopedAStatus getCameraCharacteristics(CameraMetadata *o) override {
        return ::ndk::aidl::call(asBinder(), GET_CAMERA_CHARACTERISTICS, 0, o);
    }
    ::ndk::ScopedAStatus getPhysicalCameraCharacteristics(const std::string &id, CameraMetadata *o) override {
        return ::ndk::aidl::call(asBinder(), GET_PHYSICAL_CAMERA_CHARACTERISTICS, 0, id, o);
    }
    ::ndk::ScopedAStatus getResourceCost(common::CameraResourceCost *o) override {
        return ::ndk::aidl::call(asBinder(), GET_RESOURCE_COST, 0, o);
    }
    ::ndk::ScopedAStatus isStreamCombinationSupported(const StreamConfiguration &c, bool *o) override {
        return ::ndk::aidl::call(asBinder(), IS_STREAM_COMBINATION_SUPPORTED, 0, c, o);
    }
    ::ndk::ScopedAStatus open(const std::shared_ptr<ICameraDeviceCallback> &cb,
                              std::shared_ptr<ICameraDeviceSession> *o) override {
        return ::ndk::aidl::call(asBinder(), OPEN, 0, cb, o);
    }
    ::ndk::ScopedAStatus openInjectionSession(const std::shared_ptr<ICameraDeviceCallback> &cb,
                                              ::ndk::SpAIBinder *o) override {
        return ::ndk::aidl::call(asBinder(), OPEN_INJECTION_SESSION, 0, cb, o);
    }
    ::ndk::ScopedAStatus setTorchMode(bool on) override {
        // There is no out argument, so the status is the whole reply.
        return ::ndk::aidl::call(asBinder(), SET_TORCH_MODE, 0, on);
    }
    ::ndk::ScopedAStatus turnOnTorchWithStrengthLevel(int32_t l) override {
        return ::ndk::aidl::call(asBinder(), TURN_ON_TORCH_WITH_STRENGTH_LEVEL, 0, l);
    }
    ::ndk::ScopedAStatus getTorchStrengthLevel(int32_t *o) override {
        return ::ndk::aidl::call(asBinder(), GET_TORCH_STRENGTH_LEVEL, 0, o);
    }
    ::ndk::ScopedAStatus constructDefaultRequestSettings(RequestTemplate t, CameraMetadata *o) override {
        return ::ndk::aidl::call(asBinder(), CONSTRUCT_DEFAULT_REQUEST_SETTINGS, 0, t, o);
    }
    ::ndk::ScopedAStatus isStreamCombinationWithSettingsSupported(const StreamConfiguration &c,
                                                                  bool *o) override {
        return ::ndk::aidl::call(asBinder(), IS_STREAM_COMBINATION_WITH_SETTINGS_SUPPORTED, 0, c, o);
    }
    ::ndk::ScopedAStatus getSessionCharacteristics(const StreamConfiguration &c, CameraMetadata *o) override {
        return ::ndk::aidl::call(asBinder(), GET_SESSION_CHARACTERISTICS, 0, c, o);
    }
};

// The serving side: an implementation derives from this and fills in the pure virtual methods. The
// binder is made with clazz(), which ties incoming transactions to this interface.
class BnCameraDevice : public ::ndk::BnCInterface<ICameraDevice> {
  protected:
    ::ndk::SpAIBinder createBinder() override { return newBinder(clazz()); }
};

} // namespace aidl::android::hardware::camera::device
