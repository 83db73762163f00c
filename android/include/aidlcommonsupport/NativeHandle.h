// Conversions between native handles and their parcel form.
#pragma once
#include <aidl/android/hardware/common/NativeHandle.h>
#include <cutils/native_handle.h>

namespace android {

// A new native handle with duplicated descriptors; null when they cannot be had.
native_handle_t *dupFromAidl(const aidl::android::hardware::common::NativeHandle &h);
// The parcel form with duplicated descriptors.
aidl::android::hardware::common::NativeHandle dupToAidl(const native_handle_t *h);
// The parcel form, taking over the handle's descriptors (the handle itself is deleted).
aidl::android::hardware::common::NativeHandle makeToAidl(native_handle_t *h);

} // namespace android
