// The provider object: the camera factories collected at start-up, the ids
// of their cameras, and a new camera device from the right factory for each
// request; and the program's entry that registers it.
#pragma once
#include "camera/hw_camera.h"

#include <aidl/android/hardware/camera/provider/ICameraProvider.h>

#include <functional>
#include <memory>
#include <vector>

namespace hw {

using HwCameraFactory = std::function<std::unique_ptr<HwCamera>()>;
using HwCameraFactoryCollector = std::function<void(HwCameraFactory)>;

// Sets the calling thread's scheduling policy and then its nice value;
// false (logged) when either is refused.
bool setThreadPriority(int policy, int priority);

class CameraProvider : public aidl::android::hardware::camera::provider::BnCameraProvider {
  public:
    CameraProvider(int deviceIdBase, const std::vector<HwCameraFactory> &factories);

    using ProviderCallback = aidl::android::hardware::camera::provider::ICameraProviderCallback;
    ndk::ScopedAStatus setCallback(const std::shared_ptr<ProviderCallback> &cb) override;
    ndk::ScopedAStatus
    getVendorTags(std::vector<aidl::android::hardware::camera::common::VendorTagSection> *out) override;
    ndk::ScopedAStatus getCameraIdList(std::vector<std::string> *out) override;
    ndk::ScopedAStatus getCameraDeviceInterface(
        const std::string &name,
        std::shared_ptr<aidl::android::hardware::camera::device::ICameraDevice> *out) override;
    ndk::ScopedAStatus notifyDeviceStateChange(int64_t state) override;
    ndk::ScopedAStatus getConcurrentCameraIds(
        std::vector<aidl::android::hardware::camera::provider::ConcurrentCameraIdCombination> *out) override;
    ndk::ScopedAStatus isConcurrentStreamCombinationSupported(
        const std::vector<aidl::android::hardware::camera::provider::CameraIdAndStreamCombination> &configs,
        bool *out) override;

  private:
    const int mDeviceIdBase;
    const std::vector<HwCameraFactory> &mFactories;
    std::shared_ptr<ProviderCallback> mCallback;
};

int serviceEntry(int deviceIdBase, const std::vector<HwCameraFactory> &factories, int maxThreads);

// The cameras the host lists (one factory each, true when the list was read
// whole) and the rotating test camera when it is enabled.
bool listQemuCameras(const HwCameraFactoryCollector &collect);
bool listFakeRotatingCameras(const HwCameraFactoryCollector &collect);

} // namespace hw
