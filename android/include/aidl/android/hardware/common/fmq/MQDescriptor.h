// android.hardware.common.fmq: the descriptor of a fast message queue, which
// names its shared memory (a native handle) and, by grantors, where the read
// counter, the write counter and the data lie in it.
#pragma once
#include <aidl/android/hardware/common/NativeHandle.h>

#include <vector>

namespace aidl::android::hardware::common::fmq {

struct GrantorDescriptor {
    int32_t fdIndex = 0;
    int32_t offset = 0;
    int64_t extent = 0;
    TARVEL_PARCELABLE_FIELDS(fdIndex, offset, extent)
};

enum class SynchronizedReadWrite : int8_t { EMPTY = 0 };
enum class UnsynchronizedWrite : int8_t { EMPTY = 0 };

template <class T, class Flavor> struct MQDescriptor {
    std::vector<GrantorDescriptor> grantors;
    NativeHandle handle;
    int32_t quantum = 0;
    int32_t flags = 0;
    TARVEL_PARCELABLE_FIELDS(grantors, handle, quantum, flags)
};

} // namespace aidl::android::hardware::common::fmq
