// android.hardware.camera.provider: the provider that lists a process's
// cameras and hands out their devices, its callback, and the concurrency
// types it answers about.
#pragma once
#include <aidl/android/hardware/camera/common/Status.h>
#include <aidl/android/hardware/camera/device/ICameraDevice.h>

#include <string>
#include <vector>

namespace aidl::android::hardware::camera::provider {

// Carries camera provider calls over binder in both directions. A client reaches the service
// through ICameraProvider, whose proxy turns a method into one transaction, and hands over an
// ICameraProviderCallback with setCallback; status changes then come back as calls on that object,
// with the roles of proxy and implementation swapped. Camera names link the steps: getCameraIdList
// gives them and getCameraDeviceInterface takes one to return a device. Concurrent use is asked
// separately: getConcurrentCameraIds gives groups of ids, and
// isConcurrentStreamCombinationSupported judges a concrete choice of streams for several cameras.
struct ConcurrentCameraIdCombination {
    std::vector<std::string> combination;
    // The list repeats the members in declaration order, the order in which AIDL puts a
    // parcelable's fields on the wire. A member added to the struct has to be added here at the
    // same place, or it does not travel.
    TARVEL_PARCELABLE_FIELDS(combination)
};

// Pairs one camera with the streams wanted from it. A question about two cameras running together
// is therefore a vector of two of these, not one object with two ids.
struct CameraIdAndStreamCombination {
    std::string cameraId;
    device::StreamConfiguration streamConfiguration;
    TARVEL_PARCELABLE_FIELDS(cameraId, streamConfiguration)
};

// The client implements this interface and the provider calls it. None of the methods has an out
// parameter, so the status is all that comes back.
class ICameraProviderCallback : public ::ndk::ICInterface {
  public:
    static constexpr char descriptor[] = "android.hardware.camera.provider.ICameraProviderCallback";
    static constexpr int32_t version = 3;
    static constexpr char hash[] = "tarvel-camera-provider-callback-3";
    enum : transaction_code_t {
        // Counting goes on from 1, so the torch call is 2 and the physical camera call is 3. The
        // numbers identify the methods on the wire: a code inserted in the middle would shift the
        // later ones, and a peer using the earlier numbers would reach the wrong method.
        CAMERA_DEVICE_STATUS_CHANGE = 1,
        TORCH_MODE_STATUS_CHANGE,
        PHYSICAL_CAMERA_DEVICE_STATUS_CHANGE
    };

    static const AIBinder_Class *clazz();
    static std::shared_ptr<ICameraProviderCallback> fromBinder(const ::ndk::SpAIBinder &binder);

    virtual ::ndk::ScopedAStatus cameraDeviceStatusChange(const std::string &name,
                                                          common::CameraDeviceStatus s) = 0;
    virtual ::ndk::ScopedAStatus torchModeStatusChange(const std::string &name,
                                                       common::TorchModeStatus s) = 0;
    // The two strings have the same type, so swapping the camera name and the physical id still
    // compiles; the order here is also the order in the parcel.
    virtual ::ndk::ScopedAStatus physicalCameraDeviceStatusChange(const std::string &name,
                                                                  const std::string &physical,
                                                                  common::CameraDeviceStatus s) = 0;
};

class BpCameraProviderCallback : public ::ndk::BpCInterface<ICameraProviderCallback> {
  public:
    using BpCInterface::BpCInterface;
    ::ndk::ScopedAStatus cameraDeviceStatusChange(const std::string &n,
                                                  common::CameraDeviceStatus s) override {
        // Flags of 0 make this a two-way transaction: the provider's thread waits until the
        // client's handler has returned, so a slow handler holds up the caller.
        return ::ndk::aidl::call(asBinder(), CAMERA_DEVICE_STATUS_CHANGE, 0, n, s);
    }
    ::ndk::ScopedAStatus torchModeStatusChange(const std::string &n, common::TorchModeStatus s) override {
        return ::ndk::aidl::call(asBinder(), TORCH_MODE_STATUS_CHANGE, 0, n, s);
    }
    ::ndk::ScopedAStatus physicalCameraDeviceStatusChange(const std::string &n, const std::string &p,
                                                          common::CameraDeviceStatus s) override {
        return ::ndk::aidl::call(asBinder(), PHYSICAL_CAMERA_DEVICE_STATUS_CHANGE, 0, n, p, s);
    }
};

// Base for the client's implementation. It leaves the three status methods pure and only supplies
// createBinder, which ties the binder to the class that clazz() returns.
class BnCameraProviderCallback : public ::ndk::BnCInterface<ICameraProviderCallback> {
  protected:
    ::ndk::SpAIBinder createBinder() override { return newBinder(clazz()); }
};

class ICameraProvider : public ::ndk::ICInterface {
  public:
    static constexpr char descriptor[] = "android.hardware.camera.provider.ICameraProvider";
    static constexpr int32_t version = 3;
    static constexpr char hash[] = "tarvel-camera-provider-3";
    enum : transaction_code_t {
        // These codes are independent of the callback's. Code 1 means setCallback here and
        // cameraDeviceStatusChange there; the binder object that is addressed decides which is
        // meant.
        SET_CALLBACK = 1,
        GET_VENDOR_TAGS,
        GET_CAMERA_ID_LIST,
        GET_CAMERA_DEVICE_INTERFACE,
        NOTIFY_DEVICE_STATE_CHANGE,
        GET_CONCURRENT_CAMERA_IDS,
        IS_CONCURRENT_STREAM_COMBINATION_SUPPORTED,
    };

    static const AIBinder_Class *clazz();
    static std::shared_ptr<ICameraProvider> fromBinder(const ::ndk::SpAIBinder &binder);

    virtual ::ndk::ScopedAStatus setCallback(const std::shared_ptr<ICameraProviderCallback> &cb) = 0;
    virtual ::ndk::ScopedAStatus getVendorTags(std::vector<common::VendorTagSection> *out) = 0;
    virtual ::ndk::ScopedAStatus getCameraIdList(std::vector<std::string> *out) = 0;
    virtual ::ndk::ScopedAStatus getCameraDeviceInterface(const std::string &name,
                                                          std::shared_ptr<device::ICameraDevice> *out) = 0;
    virtual ::ndk::ScopedAStatus notifyDeviceStateChange(int64_t state) = 0;
    virtual ::ndk::ScopedAStatus getConcurrentCameraIds(std::vector<ConcurrentCameraIdCombination> *out) = 0;
    virtual ::ndk::ScopedAStatus
    isConcurrentStreamCombinationSupported(const std::vector<CameraIdAndStreamCombination> &configs,
                                           bool *out) = 0;
};

class BpCameraProvider : public ::ndk::BpCInterface<ICameraProvider> {
  public:
    using BpCInterface::BpCInterface;
    ::ndk::ScopedAStatus setCallback(const std::shared_ptr<ICameraProviderCallback> &cb) override {
        // The callback travels as a binder object, not as data. Calls on it arrive in the client's
        // process as incoming transactions, so its methods have to expect to run on a binder
        // thread.
        return ::ndk::aidl::call(asBinder(), SET_CALLBACK, 0, cb);
    }
    ::ndk::ScopedAStatus getVendorTags(std::vector<common::VendorTagSection> *o) override {
        return ::ndk::aidl::call(asBinder(), GET_VENDOR_TAGS, 0, o);
    }
    ::ndk::ScopedAStatus getCameraIdList(std::vector<std::string> *o) override {
        return ::ndk::aidl::call(asBinder(), GET_CAMERA_ID_LIST, 0, o);
    }
    ::ndk::ScopedAStatus getCameraDeviceInterface(const std::string &n,
                                                  std::shared_ptr<device::ICameraDevice> *o) override {
        return ::ndk::aidl::call(asBinder(), GET_CAMERA_DEVICE_INTERFACE, 0, n, o);
    }
    ::ndk::ScopedAStatus notifyDeviceStateChange(int64_t s) override {
        return ::ndk::aidl::call(asBinder(), NOTIFY_DEVICE_STATE_CHANGE, 0, s);
    }
    ::ndk::ScopedAStatus getConcurrentCameraIds(std::vector<ConcurrentCameraIdCombination> *o) override {
        return ::ndk::aidl::call(asBinder(), GET_CONCURRENT_CAMERA_IDS, 0, o);
    }
    ::ndk::ScopedAStatus
    isConcurrentStreamCombinationSupported(const std::vector<CameraIdAndStreamCombination> &c,
                                           bool *o) override {
        // The answer and the outcome of the call are separate. False in the result with an ok
        // status means the combination is not supported, while a failed status says nothing about
        // the combination.
        return ::ndk::aidl::call(asBinder(), IS_CONCURRENT_STREAM_COMBINATION_SUPPORTED, 0, c, o);
    }
};

class BnCameraProvider : public ::ndk::BnCInterface<ICameraProvider> {
  protected:
    ::ndk::SpAIBinder createBinder() override { return newBinder(clazz()); }
};

} // namespace aidl::android::hardware::camera::provider
