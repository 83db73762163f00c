// android.hardware.camera.device.ICameraDeviceCallback: how a session hands
// its notifications and capture results to the camera service.
#pragma once
#include <aidl/android/hardware/camera/device/Types.h>
#include <android/binder_aidl.h>

#include <memory>
#include <vector>

namespace aidl::android::hardware::camera::device {

// Carries notifications and capture results from a camera session back to whoever opened the
// device. The receiver derives from BnCameraDeviceCallback and passes the object to
// ICameraDevice::open; the session's side then calls it through BpCameraDeviceCallback. Both
// methods take vectors, so several messages or results can share one transaction.
class ICameraDeviceCallback : public ::ndk::ICInterface {
  public:
    static constexpr char descriptor[] = "android.hardware.camera.device.ICameraDeviceCallback";
    static constexpr int32_t version = 3;
    static constexpr char hash[] = "tarvel-camera-device-callback-3";
    // NOTIFY is 1 and PROCESS_CAPTURE_RESULT 2; both processes must agree on these numbers.
    enum : transaction_code_t { NOTIFY = 1, PROCESS_CAPTURE_RESULT };

    static const AIBinder_Class *clazz();
    static std::shared_ptr<ICameraDeviceCallback> fromBinder(const ::ndk::SpAIBinder &binder);

    virtual ::ndk::ScopedAStatus notify(const std::vector<NotifyMsg> &msgs) = 0;
    virtual ::ndk::ScopedAStatus processCaptureResult(const std::vector<CaptureResult> &results) = 0;
};

class BpCameraDeviceCallback : public ::ndk::BpCInterface<ICameraDeviceCallback> {
  public:
    using BpCInterface::BpCInterface;
    ::ndk::ScopedAStatus notify(const std::vector<NotifyMsg> &m) override {
        // Flags 0 make this a two-way call, so the sender waits until the receiver has handled the
        // batch, and a slow receiver holds it up.
        return ::ndk::aidl::call(asBinder(), NOTIFY, 0, m);
    }
    ::ndk::ScopedAStatus processCaptureResult(const std::vector<CaptureResult> &r) override {
        return ::ndk::aidl::call(asBinder(), PROCESS_CAPTURE_RESULT, 0, r);
    }
};

class BnCameraDeviceCallback : public ::ndk::BnCInterface<ICameraDeviceCallback> {
  protected:
    ::ndk::SpAIBinder createBinder() override { return newBinder(clazz()); }
};

} // namespace aidl::android::hardware::camera::device
