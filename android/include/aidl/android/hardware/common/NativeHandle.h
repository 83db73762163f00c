// android.hardware.common.NativeHandle: a native handle in a parcel, its
// descriptors as parcel file descriptors and its ints.
#pragma once
#include <android/binder_parcel_utils.h>

#include <vector>

namespace aidl::android::hardware::common {

struct NativeHandle {
    std::vector<::ndk::ScopedFileDescriptor> fds;
    std::vector<int32_t> ints;
    TARVEL_PARCELABLE_FIELDS(fds, ints)

    NativeHandle dup() const {
        NativeHandle h;
        for (const auto &fd : fds) h.fds.push_back(fd.dup());
        h.ints = ints;
        return h;
    }
};

} // namespace aidl::android::hardware::common
