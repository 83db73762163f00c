// CameraDevice: one camera of the provider, owning its back-end; it builds
// the characteristics and default requests from the back-end's getters and
// opens capture sessions.
#pragma once
#include "camera/hw_camera.h"
#include "camera/metadata.h"

#include <aidl/android/hardware/camera/device/ICameraDevice.h>

#include <memory>

namespace hw {

using namespace aidl::android::hardware::camera;

// The AIDL calls report their outcome as the returned ScopedAStatus and hand any result back
// through the out pointer. The two public Impl-style helpers return maps directly and carry no
// status.
class CameraDevice : public device::BnCameraDevice {
  public:
    // Takes over the back-end. A weak reference to the object cannot be formed here, because no
    // shared_ptr owns it yet during construction; that is why make() exists.
    explicit CameraDevice(std::unique_ptr<HwCamera> camera);
    // Made shared, with the weak reference to itself that sessions promote.
    static std::shared_ptr<CameraDevice> make(std::unique_ptr<HwCamera> camera);

    ndk::ScopedAStatus getCameraCharacteristics(CameraMetadata *out) override;
    ndk::ScopedAStatus getPhysicalCameraCharacteristics(const std::string &id, CameraMetadata *out) override;
    ndk::ScopedAStatus getResourceCost(common::CameraResourceCost *out) override;
    ndk::ScopedAStatus isStreamCombinationSupported(const device::StreamConfiguration &cfg,
                                                    bool *out) override;
    ndk::ScopedAStatus open(const std::shared_ptr<device::ICameraDeviceCallback> &cb,
                            std::shared_ptr<device::ICameraDeviceSession> *out) override;
    ndk::ScopedAStatus openInjectionSession(const std::shared_ptr<device::ICameraDeviceCallback> &cb,
                                            ndk::SpAIBinder *out) override;
    ndk::ScopedAStatus setTorchMode(bool on) override;
    ndk::ScopedAStatus turnOnTorchWithStrengthLevel(int32_t level) override;
    ndk::ScopedAStatus getTorchStrengthLevel(int32_t *out) override;
    ndk::ScopedAStatus constructDefaultRequestSettings(RequestTemplate t, CameraMetadata *out) override;
    ndk::ScopedAStatus isStreamCombinationWithSettingsSupported(const device::StreamConfiguration &cfg,
                                                                bool *out) override;
    ndk::ScopedAStatus getSessionCharacteristics(const device::StreamConfiguration &cfg,
                                                 CameraMetadata *out) override;

    // Const and without a binder status, so it can be used inside the process without going
    // through the AIDL signature.
    CameraMetadataMap constructDefaultRequestSettingsImpl(RequestTemplate t) const;
    CameraMetadataMap characteristics() const;

  private:
    // Sole owner: the back-end is destroyed with this device, so a raw pointer to it must not
    // outlive the device.
    std::unique_ptr<HwCamera> mHwCamera;
    // Weak on purpose: a shared_ptr to itself would keep the count above zero and the device would
    // never be destroyed.
    std::weak_ptr<CameraDevice> mSelf;
};

// Bridges the HAL's status enum to the type that the binder methods have to return.
ndk::ScopedAStatus toScopedAStatus(common::Status s);

} // namespace hw
