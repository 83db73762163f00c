/*
 * Publishes the cameras to Android as a binder service. serviceEntry starts the thread pool,
 * registers one CameraProvider and then serves calls until the pool ends. A camera's id is a fixed
 * prefix plus its factory's index offset by the base: getCameraIdList builds the names and
 * getCameraDeviceInterface takes them apart, so the two must agree on the form. Each successful
 * lookup runs the factory anew, and the provider keeps no camera itself.
 */
#include "camera/provider.h"

#include "camera/core/log.h"
#include "camera/device.h"

#include <android/binder_manager.h>
#include <android/binder_process.h>

#include <errno.h>
#include <sched.h>
#include <sys/resource.h>

#include <cstdlib>
#include <cstring>

namespace hw {

namespace {
constexpr char kIdPrefix[] = "device@1.1/internal/";
using aidl::android::hardware::camera::common::Status;
} // namespace

bool setThreadPriority(int policy, int priority) {
    // Android's foreground policy is the ordinary time-sharing class here.
    sched_param p{};
    // Policy 1 maps to the ordinary class and any other value to batch. Both classes require a
    // static priority of 0, which p{} supplies.
    int linuxPolicy = policy == 1 ? SCHED_OTHER : SCHED_BATCH;
    if (sched_setscheduler(0, linuxPolicy, &p) != 0) {
        // Saved first, since the log call may change errno.
        int e = errno;
        ::provider::log_print(::provider::LOG_ERROR,
                              "%s:%d failure: set_sched_policy(%d) failed with %s (%d)", __func__, __LINE__,
                              policy, strerror(e), e);
        return false;
    }
    // An id of 0 means the calling thread on Linux. A failure here leaves the policy set above in
    // force.
    if (setpriority(PRIO_PROCESS, 0, priority) != 0) {
        int e = errno;
        ::provider::log_print(::provider::LOG_ERROR, "%s:%d failure: setpriority(%d) failed with %s (%d)",
                              __func__, __LINE__, priority, strerror(e), e);
        return false;
    }
    return true;
}

// Keeps a reference to factories, not a copy, so the vector must outlive the provider.
CameraProvider::CameraProvider(int deviceIdBase, const std::vector<HwCameraFactory> &factories)
    : mDeviceIdBase(deviceIdBase), mFactories(factories) {}

ndk::ScopedAStatus CameraProvider::setCallback(const std::shared_ptr<ProviderCallback> &cb) {
    mCallback = cb;
    return ndk::ScopedAStatus::ok();
}

ndk::ScopedAStatus
CameraProvider::getVendorTags(std::vector<aidl::android::hardware::camera::common::VendorTagSection> *out) {
    out->clear();
    return ndk::ScopedAStatus::ok();
}

ndk::ScopedAStatus CameraProvider::getCameraIdList(std::vector<std::string> *out) {
    out->clear();
    // With a base of 10 and three factories the ids end in 10, 11 and 12.
    for (size_t i = 0; i < mFactories.size(); i++)
        out->push_back(kIdPrefix + std::to_string(mDeviceIdBase + (int)i));
    return ndk::ScopedAStatus::ok();
}

ndk::ScopedAStatus CameraProvider::getCameraDeviceInterface(
    const std::string &name, std::shared_ptr<aidl::android::hardware::camera::device::ICameraDevice> *out) {
    const size_t plen = sizeof kIdPrefix - 1;
    long long id = 0;
    // A name that is just the prefix has no number and is refused.
    bool ok = name.compare(0, plen, kIdPrefix) == 0 && name.size() > plen;
    if (ok) {
        const char *s = name.c_str() + plen, *d = *s == '-' ? s + 1 : s;
        char *end = nullptr;
        // strtoll alone would also take leading blanks or a plus sign, so the first character
        // after an optional minus must be a digit.
        ok = *d >= '0' && *d <= '9';
        if (ok) {
            // Leading zeros are digits like any other; a number past the
            // range names no camera.
            errno = 0;
            id = strtoll(s, &end, 10);
            // Trailing characters, as in 11x, leave end short of the terminator and fail the name.
            ok = *end == 0 && errno != ERANGE;
        }
    }
    if (!ok) {
        ::provider::log_print(::provider::LOG_ERROR, "%s:%d failure: failed to parse '%s'", __func__,
                              __LINE__, name.c_str());
        return toScopedAStatus(Status::ILLEGAL_ARGUMENT);
    }
    // With a base of 10, id 11 is index 1, while id 9 gives -1 and is refused below.
    long long index = id - mDeviceIdBase;
    if (index < 0 || index >= (long long)mFactories.size()) {
        ::provider::log_print(::provider::LOG_ERROR, "%s:%d failure: index=%lld is out of range [0, %zu)",
                              __func__, __LINE__, index, mFactories.size());
        return toScopedAStatus(Status::ILLEGAL_ARGUMENT);
    }
    std::unique_ptr<HwCamera> cam = mFactories[(size_t)index]();
    if (!cam) return toScopedAStatus(FAILURE_TEXT("Status::INTERNAL_ERROR", Status::INTERNAL_ERROR));
    *out = CameraDevice::make(std::move(cam));
    return ndk::ScopedAStatus::ok();
}

ndk::ScopedAStatus CameraProvider::notifyDeviceStateChange(int64_t) {
    return ndk::ScopedAStatus::ok();
}

ndk::ScopedAStatus CameraProvider::getConcurrentCameraIds(
    std::vector<aidl::android::hardware::camera::provider::ConcurrentCameraIdCombination> *out) {
    out->clear();
    return ndk::ScopedAStatus::ok();
}

ndk::ScopedAStatus CameraProvider::isConcurrentStreamCombinationSupported(
    const std::vector<aidl::android::hardware::camera::provider::CameraIdAndStreamCombination> &, bool *out) {
    *out = false;
    return ndk::ScopedAStatus::ok();
}

int serviceEntry(int deviceIdBase, const std::vector<HwCameraFactory> &factories, int maxThreads) {
    ABinderProcess_setThreadPoolMaxThreadCount((uint32_t)maxThreads);
    ABinderProcess_startThreadPool();
    auto cameraProvider = ndk::SharedRefBase::make<CameraProvider>(deviceIdBase, factories);
    const std::string instance =
        std::string(aidl::android::hardware::camera::provider::ICameraProvider::descriptor) + "/internal/1";
    if (AServiceManager_addService(cameraProvider->asBinder().get(), instance.c_str()) != EX_NONE) {
        ::provider::log_print(::provider::LOG_ERROR, "Failed to register '%s'", instance.c_str());
        return -19;
    }
    ::provider::log_print(::provider::LOG_INFO, "registered '%s' with %zu cameras", instance.c_str(),
                          factories.size());
    // Blocks here and lends the calling thread to the pool; cameraProvider stays alive meanwhile,
    // as it is still in scope.
    ABinderProcess_joinThreadPool();
    return 1;
}

} // namespace hw
